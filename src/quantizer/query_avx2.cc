#include <immintrin.h>

#include <cstring>

#include "common/platform.h"
#include "quantizer/query_kernels.h"

namespace mivo::detail {

// Eight values at a time on their bit patterns, as the portable loop does:
// the sign cleared, NaN patterns (above that of infinity) counted and
// replaced by 0, and the integer maximum kept, which orders non-negative
// floats as their values.
MIVO_TARGET_AVX2 float max_abs_skipping_nan_avx2(const float* v, size_t count, bool* any_nan) {
  const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
  const __m256i infinity = _mm256_set1_epi32(0x7f800000);
  __m256i top0 = _mm256_setzero_si256(), top1 = _mm256_setzero_si256();
  __m256i nan = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i a = _mm256_and_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)), magnitude);
    const __m256i b = _mm256_and_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 8)), magnitude);
    const __m256i na = _mm256_cmpgt_epi32(a, infinity);
    const __m256i nb = _mm256_cmpgt_epi32(b, infinity);
    nan = _mm256_or_si256(nan, _mm256_or_si256(na, nb));
    top0 = _mm256_max_epi32(top0, _mm256_andnot_si256(na, a));
    top1 = _mm256_max_epi32(top1, _mm256_andnot_si256(nb, b));
  }
  alignas(32) int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_max_epi32(top0, top1));
  int32_t top = 0;
  for (int32_t lane : lanes) top = top > lane ? top : lane;
  bool tail_nan = false;
  const float tail = max_abs_skipping_nan_portable(v + i, count - i, &tail_nan);
  int32_t tail_bits;
  std::memcpy(&tail_bits, &tail, 4);
  top = top > tail_bits ? top : tail_bits;
  *any_nan = tail_nan || !_mm256_testz_si256(nan, nan);
  float out;
  std::memcpy(&out, &top, 4);
  return out;
}

// Sixteen values at a time with the portable loop's operations: the product,
// its truncation, the exact fraction, one step away from zero when the
// fraction is at least one half; the packing cannot saturate here.
MIVO_TARGET_AVX2 void scale_round_i16_avx2(const float* v, size_t count, float inv,
                                           int16_t* out) {
  const __m256 scale = _mm256_set1_ps(inv);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 minus_half = _mm256_set1_ps(-0.5f);
  auto round8 = [&](const float* src) MIVO_TARGET_AVX2 {
    const __m256 y = _mm256_mul_ps(_mm256_loadu_ps(src), scale);
    const __m256i t = _mm256_cvttps_epi32(y);
    const __m256 frac = _mm256_sub_ps(y, _mm256_cvtepi32_ps(t));
    const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(frac, half, _CMP_GE_OQ));
    const __m256i down = _mm256_castps_si256(_mm256_cmp_ps(frac, minus_half, _CMP_LE_OQ));
    return _mm256_add_epi32(_mm256_sub_epi32(t, up), down);
  };
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i packed = _mm256_packs_epi32(round8(v + i), round8(v + i + 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(packed, 0xd8));
  }
  scale_round_i16_portable(v + i, count - i, inv, out + i);
}

}  // namespace mivo::detail
