#include "common/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace mivo {

uint32_t crc32_extend(uint32_t crc, const void* data, size_t len) {
  uLong c = crc;
  const auto* p = static_cast<const Bytef*>(data);
  // zlib takes a uInt length; feed larger buffers in pieces.
  while (len > 0) {
    const size_t step = std::min<size_t>(len, UINT_MAX / 2);
    c = ::crc32(c, p, static_cast<uInt>(step));
    p += step;
    len -= step;
  }
  return static_cast<uint32_t>(c);
}

uint32_t crc32_ieee(const void* data, size_t len) { return crc32_extend(0, data, len); }

}  // namespace mivo
