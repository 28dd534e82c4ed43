// F16C conversions, eight values per instruction; the remainder goes through a
// zero-padded register so every value takes the same instruction.
#include <immintrin.h>

#include <cstring>

#include "common/platform.h"
#include "quantizer/half_float.h"

namespace mivo::detail {

// Each pass turns eight floats into eight halves, sixteen bytes stored unaligned at out + 2i. The
// immediate sets round to nearest, so the result does not depend on the MXCSR rounding mode.
MIVO_TARGET_AVX2 void encode_f16_f16c(const float* values, size_t count, uint8_t* out) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(values + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), h);
  }
  if (i < count) {
    // Lanes past the data convert zeros, and only the live halves are copied out: count 11 writes
    // 3 halves (6 bytes) here and nothing beyond out.
    float tail[8] = {};
    std::memcpy(tail, values + i, (count - i) * sizeof(float));
    alignas(16) uint8_t halves[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(halves),
                    _mm256_cvtps_ph(_mm256_loadu_ps(tail), _MM_FROUND_TO_NEAREST_INT));
    std::memcpy(out + 2 * i, halves, 2 * (count - i));
  }
}

MIVO_TARGET_AVX2 void decode_f16_f16c(const uint8_t* in, size_t count, float* out) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  if (i < count) {
    // Zeroed so the aligned load reads only defined bytes; just 2 * (count - i) bytes come from
    // in, so in is never read past its end.
    alignas(16) uint8_t halves[16] = {};
    std::memcpy(halves, in + 2 * i, 2 * (count - i));
    alignas(32) float tail[8];
    const __m128i h = _mm_load_si128(reinterpret_cast<const __m128i*>(halves));
    _mm256_store_ps(tail, _mm256_cvtph_ps(h));
    std::memcpy(out + i, tail, (count - i) * sizeof(float));
  }
}

}  // namespace mivo::detail
