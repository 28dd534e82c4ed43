#include "quantizer/half_float.h"

#include <cstring>

#include "common/coding.h"
#include "common/cpu_features.h"

namespace mivo {

uint16_t f32_to_f16(float value) {
  uint32_t x;
  std::memcpy(&x, &value, 4);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t a = x & 0x7fffffffu;
  if (a > 0x7f800000u) {
    // NaN: quiet bit forced, the top ten mantissa bits kept.
    return static_cast<uint16_t>(sign | 0x7e00u | ((a >> 13) & 0x3ffu));
  }
  if (a >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // >= 65520: infinity
  if (a >= 0x38800000u) {
    // Normal half (>= 2^-14): rebias the exponent by 127 - 15 and round the 13
    // dropped mantissa bits to nearest even; a carry moves into the exponent,
    // which is the right result.
    uint32_t m = a - 0x38000000u;
    m += 0x0fffu + ((m >> 13) & 1u);
    return static_cast<uint16_t>(sign | (m >> 13));
  }
  if (a <= 0x33000000u) return sign;  // <= 2^-25: the tie at 2^-25 goes to even zero
  // Subnormal half: units of 2^-24. value = mant * 2^(e - 150), so the half is
  // mant >> (126 - e), rounded to nearest even; 14 <= shift <= 24.
  const uint32_t e = a >> 23;
  const uint32_t mant = (a & 0x7fffffu) | 0x800000u;
  const uint32_t shift = 126 - e;
  uint32_t h = mant >> shift;
  const uint32_t rest = mant & ((1u << shift) - 1);
  const uint32_t half = 1u << (shift - 1);
  if (rest > half || (rest == half && (h & 1u))) ++h;
  return static_cast<uint16_t>(sign | h);
}

float f16_to_f32(uint16_t half) {
  const uint32_t sign = uint32_t{half & 0x8000u} << 16;
  const uint32_t e = (half >> 10) & 0x1fu;
  uint32_t m = half & 0x3ffu;
  uint32_t x;
  if (e == 0x1f) {
    x = sign | 0x7f800000u | (m << 13);
    if (m != 0) x |= 0x00400000u;  // NaN comes back quiet
  } else if (e != 0) {
    x = sign | ((e + 112) << 23) | (m << 13);
  } else if (m == 0) {
    x = sign;
  } else {
    // Subnormal half m * 2^-24: normalise so the leading bit becomes implicit.
    uint32_t exp = 113;  // exponent field of 2^-14
    while ((m & 0x400u) == 0) {
      m <<= 1;
      --exp;
    }
    x = sign | (exp << 23) | ((m & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

void encode_f16(std::span<const float> values, uint8_t* out) {
  if (use_avx2()) {
    detail::encode_f16_f16c(values.data(), values.size(), out);
    return;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const uint16_t h = f32_to_f16(values[i]);
    out[2 * i] = static_cast<uint8_t>(h & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>(h >> 8);
  }
}

void decode_f16(const uint8_t* in, size_t count, float* out) {
  if (use_avx2()) {
    detail::decode_f16_f16c(in, count, out);
    return;
  }
  for (size_t i = 0; i < count; ++i) out[i] = f16_to_f32(load_u16(in + 2 * i));
}

}  // namespace mivo
