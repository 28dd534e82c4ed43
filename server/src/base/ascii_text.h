// Letter case of texts that are compared or shown as ASCII words while their
// other bytes (UTF-8 included) must stay exactly as they are.
#pragma once

#include <string>
#include <string_view>

namespace mivo::server {

// A to Z become a to z; every other byte is kept.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal once A to Z are read as a to z.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace mivo::server
