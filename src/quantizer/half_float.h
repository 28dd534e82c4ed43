// IEEE binary16 ("half") conversions for raw vectors stored in f16.
//
// f32 -> f16 rounds to nearest, ties to even: magnitudes from 65520 up become
// infinity, magnitudes up to 2^-25 (the tie included) a signed zero, and NaN a
// quiet NaN keeping the top ten mantissa bits. f16 -> f32 is exact, a NaN
// coming back quiet. The F16C instructions and the software conversion give
// the same bits for every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mivo {

// Software conversions of one value.
uint16_t f32_to_f16(float value);
float f16_to_f32(uint16_t half);

// Bulk conversions between floats and little-endian halves at out[2i] /
// in[2i]; F16C when use_avx2() allows it, the software conversion otherwise.
void encode_f16(std::span<const float> values, uint8_t* out);
void decode_f16(const uint8_t* in, size_t count, float* out);

namespace detail {
// Only call when use_avx2() is true.
void encode_f16_f16c(const float* values, size_t count, uint8_t* out);
void decode_f16_f16c(const uint8_t* in, size_t count, float* out);
}  // namespace detail

}  // namespace mivo
