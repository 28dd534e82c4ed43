// AVX2+FMA body of exact_distance. One accumulator register per sum: the lanes
// take elements 4i + t in block order, which fixes the rounding.
#include <immintrin.h>

#include <cmath>

#include "common/platform.h"
#include "quantizer/exact_distance.h"

namespace mivo::detail {
namespace {

// (lane 0 + lane 2) + (lane 1 + lane 3).
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE double reduce(__m256d v) {
  // Adding the high 128 bits to the low gives (lane 0 + lane 2, lane 1 + lane 3); the two halves
  // are then added.
  const __m128d pairs = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(pairs) + _mm_cvtsd_f64(_mm_unpackhi_pd(pairs, pairs));
}

}  // namespace

MIVO_TARGET_AVX2 double exact_distance_avx2(Metric metric, const double* a, const double* b,
                                            size_t len) {
  // This is the largest multiple of four not above len. For len = 10, blocks = 8, and elements 8
  // and 9 go to the tail.
  const size_t blocks = len / 4 * 4;
  switch (metric) {
    case Metric::ip: {
      __m256d acc = _mm256_setzero_pd();
      for (size_t i = 0; i < blocks; i += 4) {
        acc = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), acc);
      }
      // Lanes are reduced before the tail, so the tail terms are added last, in index order.
      double dot = reduce(acc);
      for (size_t i = blocks; i < len; ++i) dot = dot + a[i] * b[i];
      return dot;
    }
    case Metric::cosine: {
      __m256d ab = _mm256_setzero_pd(), aa = _mm256_setzero_pd(), bb = _mm256_setzero_pd();
      for (size_t i = 0; i < blocks; i += 4) {
        const __m256d va = _mm256_loadu_pd(a + i);
        const __m256d vb = _mm256_loadu_pd(b + i);
        ab = _mm256_fmadd_pd(va, vb, ab);
        aa = _mm256_fmadd_pd(va, va, aa);
        bb = _mm256_fmadd_pd(vb, vb, bb);
      }
      // Each of the three sums is reduced and tail-finished exactly as in the ip case.
      double dot = reduce(ab), sa = reduce(aa), sb = reduce(bb);
      for (size_t i = blocks; i < len; ++i) {
        dot = dot + a[i] * b[i];
        sa = sa + a[i] * a[i];
        sb = sb + b[i] * b[i];
      }
      const double p = std::sqrt(sa) * std::sqrt(sb);
      // A zero product of the roots, as for a zero-length vector, gives +0.0 instead of dividing
      // by zero.
      if (p == 0.0) return 0.0;
      return dot / p;
    }
    default: {
      __m256d acc = _mm256_setzero_pd();
      for (size_t i = 0; i < blocks; i += 4) {
        // The difference is formed first, then squared into the accumulator by one fused
        // multiply-add.
        const __m256d diff = _mm256_sub_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i));
        acc = _mm256_fmadd_pd(diff, diff, acc);
      }
      double sum = reduce(acc);
      for (size_t i = blocks; i < len; ++i) {
        const double diff = a[i] - b[i];
        sum = sum + diff * diff;
      }
      // Negated so that nearer vectors score higher.
      return -std::sqrt(sum);
    }
  }
}

}  // namespace mivo::detail
