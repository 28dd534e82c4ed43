// Letter case of texts that are compared or shown as ASCII words while their
// other bytes (UTF-8 included) must stay exactly as they are.
#pragma once

#include <string>
#include <string_view>

namespace mivo::server {

// A to Z become a to z; every other byte is kept.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace mivo::server
