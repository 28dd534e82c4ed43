// The AVX-512 panel product: a whole panel of up to 128 rows in eight
// sixteen-lane accumulators, so each column is loaded once per product.
#include <immintrin.h>

#include <algorithm>

#include "common/platform.h"
#include "quantizer/matvec.h"

namespace mivo::detail {

namespace {

// The rows of one panel, 32 * G of them (G <= 4). Every accumulator adds its
// column terms in order with a separate multiply and add, as the portable
// loop does.
template <int G, bool kBf16>
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE void panel_avx512(const ColumnPanels& p, size_t first,
                                                       size_t cols, const float* x,
                                                       float* acc_out) {
  constexpr int kAcc = 2 * G;
  constexpr size_t kWidth = 32 * G;
  __m512 acc[kAcc];
  for (int a = 0; a < kAcc; ++a) acc[a] = _mm512_setzero_ps();
  if constexpr (kBf16) {
    // Interleaving a 32-slot group with zero widens its slots to f32 as rows
    // 0-15 (low words of each 128-bit lane) and 16-31 (high words).
    const uint16_t* column = p.halves() + p.column_offset(first, 0);
    const __m512i zero = _mm512_setzero_si512();
    for (size_t j = 0; j < cols; ++j, column += kWidth) {
      const __m512 xj = _mm512_set1_ps(x[j]);
      for (int g = 0; g < G; ++g) {
        const __m512i v = _mm512_loadu_si512(column + 32 * g);
        const __m512 r0 = _mm512_castsi512_ps(_mm512_unpacklo_epi16(zero, v));
        const __m512 r1 = _mm512_castsi512_ps(_mm512_unpackhi_epi16(zero, v));
        acc[2 * g] = _mm512_add_ps(acc[2 * g], _mm512_mul_ps(r0, xj));
        acc[2 * g + 1] = _mm512_add_ps(acc[2 * g + 1], _mm512_mul_ps(r1, xj));
      }
    }
  } else {
    const float* column = p.words() + p.column_offset(first, 0);
    for (size_t j = 0; j < cols; ++j, column += kWidth) {
      const __m512 xj = _mm512_set1_ps(x[j]);
      for (int a = 0; a < kAcc; ++a) {
        acc[a] = _mm512_add_ps(acc[a], _mm512_mul_ps(_mm512_loadu_ps(column + 16 * a), xj));
      }
    }
  }
  for (int a = 0; a < kAcc; ++a) _mm512_storeu_ps(acc_out + 16 * a, acc[a]);
}

template <bool kBf16>
MIVO_TARGET_AVX512 void panels_avx512(const ColumnPanels& p, size_t cols, const float* x,
                                      float* out) {
  alignas(64) float acc[ColumnPanels::kPanelRows];
  for (size_t first = 0; first < p.rows(); first += ColumnPanels::kPanelRows) {
    const size_t width = p.panel_rows(first);
    switch (width / ColumnPanels::kGroupRows) {
      case 4:
        panel_avx512<4, kBf16>(p, first, cols, x, acc);
        break;
      case 3:
        panel_avx512<3, kBf16>(p, first, cols, x, acc);
        break;
      case 2:
        panel_avx512<2, kBf16>(p, first, cols, x, acc);
        break;
      default:
        panel_avx512<1, kBf16>(p, first, cols, x, acc);
        break;
    }
    const size_t live = std::min(width, p.rows() - first);
    for (size_t t = 0; t < live; ++t) out[first + t] = acc[t];
  }
}

}  // namespace

void matvec_panels_avx512(const ColumnPanels& p, size_t cols, const float* x, float* out) {
  if (p.is_bf16()) {
    panels_avx512<true>(p, cols, x, out);
  } else {
    panels_avx512<false>(p, cols, x, out);
  }
}

}  // namespace mivo::detail
