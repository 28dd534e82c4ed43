#include "storage/bm25/utf8.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace mivo {

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t n = static_cast<int32_t>(bytes.size());
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    // ICU's iteration macros index with int32_t; check huge inputs in pieces
    // cut at code-point boundaries.
    size_t cut = INT32_MAX;
    while (cut > 0 && (s[cut] & 0xC0) == 0x80) --cut;
    return is_valid_utf8(bytes.substr(0, cut)) && is_valid_utf8(bytes.substr(cut));
  }
  int32_t i = 0;
  while (i < n) {
    // Runs of ASCII dominate real text; test eight bytes at a time.
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t base = 0;
  // Walk in chunks that fit ICU's int32_t indices; a sequence cut by a chunk
  // boundary is impossible because chunks end at lead bytes.
  while (base < bytes.size()) {
    size_t len = std::min<size_t>(bytes.size() - base, INT32_MAX);
    if (base + len < bytes.size()) {
      while (len > 0 && (s[base + len] & 0xC0) == 0x80) --len;
      if (len == 0) len = 1;
    }
    const int32_t n = static_cast<int32_t>(len);
    int32_t i = 0;
    while (i < n) {
      const int32_t start = i;
      UChar32 c;
      U8_NEXT(s + base, i, n, c);
      if (c < 0) {
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(bytes.data() + base + start, static_cast<size_t>(i - start));
      }
    }
    base += len;
  }
  return out;
}

}  // namespace mivo
