// CRC-32 with the IEEE polynomial (the zlib / PNG / Ethernet CRC).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mivo {

uint32_t crc32_ieee(const void* data, size_t len);
// Continues a running CRC: crc32_extend(crc32_ieee(a), b) == crc32_ieee(a + b).
uint32_t crc32_extend(uint32_t crc, const void* data, size_t len);
inline uint32_t crc32_ieee(std::string_view s) { return crc32_ieee(s.data(), s.size()); }

}  // namespace mivo
