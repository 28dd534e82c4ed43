#include <immintrin.h>

#include "common/platform.h"
#include "quantizer/matvec.h"

namespace mivo::detail {

namespace {

// Transposes the 8x8 tile held in r[0..7] (row t in r[t]) in place.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// B blocks of eight rows at a time: an 8x8 tile of the matrix is transposed
// so that lane t of column j holds m[i+t][j], and each lane then adds its
// products in the order j = 0, 1, ... with a separate multiply and add (no
// fused step), which matches the portable loop bit for bit. Several blocks
// give the adder independent chains to overlap.
template <int B>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void matvec_blocks(const float* base, size_t cols,
                                                      size_t stride, const float* x, float* out) {
  __m256 acc[B];
  for (int b = 0; b < B; ++b) acc[b] = _mm256_setzero_ps();
  size_t j = 0;
  for (; j + 8 <= cols; j += 8) {
    __m256 tile[B][8];
    for (int b = 0; b < B; ++b) {
      for (int t = 0; t < 8; ++t) {
        tile[b][t] = _mm256_loadu_ps(base + (8 * b + t) * stride + j);
      }
      transpose8(tile[b]);
    }
    for (int c = 0; c < 8; ++c) {
      const __m256 xc = _mm256_set1_ps(x[j + c]);
      for (int b = 0; b < B; ++b) acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(tile[b][c], xc));
    }
  }
  for (; j < cols; ++j) {
    const __m256 xj = _mm256_set1_ps(x[j]);
    for (int b = 0; b < B; ++b) {
      const float* r = base + 8 * b * stride + j;
      const __m256 col = _mm256_set_ps(r[7 * stride], r[6 * stride], r[5 * stride], r[4 * stride],
                                       r[3 * stride], r[2 * stride], r[1 * stride], r[0]);
      acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(col, xj));
    }
  }
  for (int b = 0; b < B; ++b) _mm256_storeu_ps(out + 8 * b, acc[b]);
}

}  // namespace

MIVO_TARGET_AVX2 size_t matvec_in_order_avx2(const float* m, size_t rows, size_t cols,
                                            size_t stride, const float* x, float* out) {
  size_t i = 0;
  for (; i + 32 <= rows; i += 32) matvec_blocks<4>(m + i * stride, cols, stride, x, out + i);
  for (; i + 8 <= rows; i += 8) matvec_blocks<1>(m + i * stride, cols, stride, x, out + i);
  return i;
}

}  // namespace mivo::detail
