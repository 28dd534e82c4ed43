// Terms are indexed by a 64-bit FNV-1a hash of their UTF-8 bytes, never by
// their text; two terms with the same hash are the same term to the index.
#pragma once

#include <cstdint>
#include <string_view>

namespace mivo {

inline constexpr uint64_t kFnv1aOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv1aPrime = 0x100000001b3ull;

constexpr uint64_t term_hash(std::string_view term) {
  uint64_t h = kFnv1aOffsetBasis;
  for (char c : term) {
    h ^= static_cast<uint8_t>(c);
    h *= kFnv1aPrime;
  }
  return h;
}

}  // namespace mivo
