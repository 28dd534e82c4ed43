#include <immintrin.h>

#include <algorithm>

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

namespace {

// Vectorised across vectors instead of matrix rows: lane t of a register
// holds vector t, so entry m[i][j] is broadcast and every lane adds its
// product in the order j = 0, 1, ... with a separate multiply and add. No
// shuffles are needed; 8 independent sums (8/V rows x V registers) keep the
// adder busy.
template <int V>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void matmat_interleaved(const float* m, size_t rows, size_t cols,
                                             size_t stride, const float* xt, float* out) {
  constexpr int kRows = 8 / V;
  constexpr size_t kWidth = 8 * V;
  for (size_t i = 0; i < rows; i += kRows) {
    __m256 acc[kRows][V];
    for (int q = 0; q < kRows; ++q) {
      for (int v = 0; v < V; ++v) acc[q][v] = _mm256_setzero_ps();
    }
    const float* base = m + i * stride;
    for (size_t j = 0; j < cols; ++j) {
      __m256 xv[V];
      for (int v = 0; v < V; ++v) xv[v] = _mm256_loadu_ps(xt + j * kWidth + 8 * v);
      for (int q = 0; q < kRows; ++q) {
        const __m256 mq = _mm256_broadcast_ss(base + q * stride + j);
        for (int v = 0; v < V; ++v) acc[q][v] = _mm256_add_ps(acc[q][v], _mm256_mul_ps(mq, xv[v]));
      }
    }
    for (int q = 0; q < kRows; ++q) {
      for (int v = 0; v < V; ++v) _mm256_storeu_ps(out + (i + q) * kWidth + 8 * v, acc[q][v]);
    }
  }
}

}  // namespace

MIVO_TARGET_AVX2 void matmat8_interleaved_avx2(const float* m, size_t rows, size_t cols,
                                              size_t stride, const float* xt, float* out) {
  matmat_interleaved<1>(m, rows, cols, stride, xt, out);
}

MIVO_TARGET_AVX2 void matmat16_interleaved_avx2(const float* m, size_t rows, size_t cols,
                                               size_t stride, const float* xt, float* out) {
  matmat_interleaved<2>(m, rows, cols, stride, xt, out);
}

// Eight vectors at a time, eight outputs of each held in a register while
// the matrix rows j = 0, 1, ... pass by: each output adds m[j][i] * y[j] in
// order with a separate multiply and add. Eight vectors share every matrix
// load, which keeps the walk through the matrix from being bandwidth-bound.
MIVO_TARGET_AVX2 size_t matmat_transposed_avx2(const float* m, size_t rows, size_t cols,
                                              const float* ys, size_t count, size_t y_stride,
                                              float* out, size_t out_stride) {
  constexpr int kVectors = 8;
  const size_t groups = count / kVectors;
  const size_t whole_cols = cols - cols % 8;
  for (size_t g = 0; g < groups; ++g) {
    const float* y[kVectors];
    float* o[kVectors];
    for (int v = 0; v < kVectors; ++v) {
      y[v] = ys + (g * kVectors + v) * y_stride;
      o[v] = out + (g * kVectors + v) * out_stride;
    }
    for (size_t i = 0; i < whole_cols; i += 8) {
      __m256 acc[kVectors];
      for (int v = 0; v < kVectors; ++v) acc[v] = _mm256_setzero_ps();
      for (size_t j = 0; j < rows; ++j) {
        const __m256 mj = _mm256_loadu_ps(m + j * cols + i);
        for (int v = 0; v < kVectors; ++v) {
          acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(mj, _mm256_broadcast_ss(y[v] + j)));
        }
      }
      for (int v = 0; v < kVectors; ++v) _mm256_storeu_ps(o[v] + i, acc[v]);
    }
    for (size_t i = whole_cols; i < cols; ++i) {
      for (int v = 0; v < kVectors; ++v) {
        float acc = 0.0f;
        for (size_t j = 0; j < rows; ++j) acc += m[j * cols + i] * y[v][j];
        o[v][i] = acc;
      }
    }
  }
  return groups * kVectors;
}

}  // namespace mivo::detail

namespace mivo::detail {

namespace {

// One pass over the columns for 32 * G rows of a panel (G <= 2: eight
// accumulators of eight rows), starting `offset` slots into every column of
// `width` slots. Every accumulator adds its column terms in order with a
// separate multiply and add, as the portable loop does.
template <int G, bool kBf16>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void panel_pass_avx2(const ColumnPanels& p, size_t first,
                                                        size_t width, size_t offset, size_t cols,
                                                        const float* x, float* acc_out) {
  constexpr int kAcc = 4 * G;
  __m256 acc[kAcc];
  for (int a = 0; a < kAcc; ++a) acc[a] = _mm256_setzero_ps();
  if constexpr (kBf16) {
    // The two 16-slot halves of a 32-row group: interleaving each with zero
    // widens its slots to f32 as rows 0-7 and 16-23 (first half) and 8-15
    // and 24-31 (second half).
    const uint16_t* column = p.halves() + p.column_offset(first, 0) + offset;
    const __m256i zero = _mm256_setzero_si256();
    for (size_t j = 0; j < cols; ++j, column += width) {
      const __m256 xj = _mm256_broadcast_ss(x + j);
      for (int g = 0; g < G; ++g) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + 32 * g));
        const __m256i hi =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + 32 * g + 16));
        const __m256 r0 = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, lo));
        const __m256 r2 = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, lo));
        const __m256 r1 = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, hi));
        const __m256 r3 = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, hi));
        acc[4 * g + 0] = _mm256_add_ps(acc[4 * g + 0], _mm256_mul_ps(r0, xj));
        acc[4 * g + 1] = _mm256_add_ps(acc[4 * g + 1], _mm256_mul_ps(r1, xj));
        acc[4 * g + 2] = _mm256_add_ps(acc[4 * g + 2], _mm256_mul_ps(r2, xj));
        acc[4 * g + 3] = _mm256_add_ps(acc[4 * g + 3], _mm256_mul_ps(r3, xj));
      }
    }
  } else {
    const float* column = p.words() + p.column_offset(first, 0) + offset;
    for (size_t j = 0; j < cols; ++j, column += width) {
      const __m256 xj = _mm256_broadcast_ss(x + j);
      for (int a = 0; a < kAcc; ++a) {
        acc[a] = _mm256_add_ps(acc[a], _mm256_mul_ps(_mm256_loadu_ps(column + 8 * a), xj));
      }
    }
  }
  for (int a = 0; a < kAcc; ++a) _mm256_storeu_ps(acc_out + 8 * a, acc[a]);
}

template <bool kBf16>
MIVO_TARGET_AVX2 void panels_avx2(const ColumnPanels& p, size_t cols, const float* x,
                                  float* out) {
  alignas(32) float acc[ColumnPanels::kPanelRows];
  for (size_t first = 0; first < p.rows(); first += ColumnPanels::kPanelRows) {
    const size_t width = p.panel_rows(first);
    size_t done = 0;
    for (; done + 64 <= width; done += 64) {
      panel_pass_avx2<2, kBf16>(p, first, width, done, cols, x, acc + done);
    }
    if (done < width) panel_pass_avx2<1, kBf16>(p, first, width, done, cols, x, acc + done);
    const size_t live = std::min(width, p.rows() - first);
    for (size_t t = 0; t < live; ++t) out[first + t] = acc[t];
  }
}

}  // namespace

void matvec_panels_avx2(const ColumnPanels& p, size_t cols, const float* x, float* out) {
  if (p.is_bf16()) {
    panels_avx2<true>(p, cols, x, out);
  } else {
    panels_avx2<false>(p, cols, x, out);
  }
}

}  // namespace mivo::detail
