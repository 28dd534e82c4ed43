// AVX2 twin of the Walsh-Hadamard transform. Each butterfly is one addition and
// one subtraction of the same operands as in the portable loop, so the results
// are bit-identical; only the grouping of butterflies within a stage changes.
#include <immintrin.h>

#include "common/platform.h"
#include "linalg/hadamard.h"

namespace mivo::detail {

namespace {

// Stages h = 1, 2, 4 inside one register of eight values. For lane j the
// partner is j ^ h; the lower lane of a pair takes a + b, the upper a - b,
// which is partner - self when seen from the upper lane.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256 stages_within_8(__m256 v) {
  __m256 s = _mm256_permute_ps(v, 0xB1);  // swap neighbours
  v = _mm256_blend_ps(_mm256_add_ps(v, s), _mm256_sub_ps(s, v), 0xAA);
  s = _mm256_permute_ps(v, 0x4E);  // swap pairs
  v = _mm256_blend_ps(_mm256_add_ps(v, s), _mm256_sub_ps(s, v), 0xCC);
  s = _mm256_permute2f128_ps(v, v, 0x01);  // swap halves
  v = _mm256_blend_ps(_mm256_add_ps(v, s), _mm256_sub_ps(s, v), 0xF0);
  return v;
}

}  // namespace

MIVO_TARGET_AVX2 void fwht_avx2(float* v, size_t n) {
  for (size_t i = 0; i < n; i += 8) _mm256_storeu_ps(v + i, stages_within_8(_mm256_loadu_ps(v + i)));
  for (size_t h = 8; h < n; h <<= 1) {
    for (size_t i = 0; i < n; i += 2 * h) {
      for (size_t j = i; j < i + h; j += 8) {
        const __m256 a = _mm256_loadu_ps(v + j);
        const __m256 b = _mm256_loadu_ps(v + j + h);
        _mm256_storeu_ps(v + j, _mm256_add_ps(a, b));
        _mm256_storeu_ps(v + j + h, _mm256_sub_ps(a, b));
      }
    }
  }
}

MIVO_TARGET_AVX2 void scale_avx2(float* v, size_t n, float s) {
  const __m256 f = _mm256_set1_ps(s);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(v + i, _mm256_mul_ps(_mm256_loadu_ps(v + i), f));
  for (; i < n; ++i) v[i] *= s;
}

}  // namespace mivo::detail
