// bfloat16: the upper 16 bits of an f32, rounded to nearest with ties to
// even. quantizer.bin and the JSON form of an embedded quantizer store the
// dense rotation matrix this way, halving its size.
#pragma once

#include <cstdint>
#include <cstring>

namespace mivo {

inline uint16_t f32_to_bf16(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

inline float bf16_to_f32(uint16_t h) {
  const uint32_t bits = static_cast<uint32_t>(h) << 16;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

}  // namespace mivo
