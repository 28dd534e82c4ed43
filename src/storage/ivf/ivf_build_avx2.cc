// The AVX2 body of the IVF centre scoring (assignment and probe). Lanes hold
// different centres, so each centre still adds its products in coordinate
// order; with contraction off the products and sums round exactly as in the
// portable body. Centres go 64 at a time with their sums in registers over
// every coordinate (one load of the centres' values per product, no
// reload or store of the sums), then 8 at a time, then one by one.
#include <immintrin.h>

#include "common/platform.h"
#include "storage/ivf/ivf_build.h"

namespace mivo::detail {

MIVO_TARGET_AVX2 void ivf_accumulate_avx2(const float* v, const float* by_coord, size_t n, uint64_t k,
                                          float* acc) {
  uint64_t c = 0;
  for (; c + 64 <= k; c += 64) {
    __m256 s[8];
    for (int i = 0; i < 8; ++i) s[i] = _mm256_loadu_ps(acc + c + 8 * i);
    const float* col = by_coord + c;
    for (size_t j = 0; j < n; ++j, col += k) {
      const __m256 vj = _mm256_set1_ps(v[j]);
      for (int i = 0; i < 8; ++i) s[i] = _mm256_add_ps(s[i], _mm256_mul_ps(vj, _mm256_loadu_ps(col + 8 * i)));
    }
    for (int i = 0; i < 8; ++i) _mm256_storeu_ps(acc + c + 8 * i, s[i]);
  }
  for (; c + 8 <= k; c += 8) {
    __m256 s = _mm256_loadu_ps(acc + c);
    const float* col = by_coord + c;
    for (size_t j = 0; j < n; ++j, col += k) s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(v[j]), _mm256_loadu_ps(col)));
    _mm256_storeu_ps(acc + c, s);
  }
  for (; c < k; ++c) {
    float s = acc[c];
    for (size_t j = 0; j < n; ++j) s += v[j] * by_coord[j * k + c];
    acc[c] = s;
  }
}

}  // namespace mivo::detail
