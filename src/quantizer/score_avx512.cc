// AVX-512 one-code kernels of the integer road (fast mode, no sign bytes).
//
// As the AVX2 kernel for four bits does, every entry is formed from the
// factors of the table, lut_i16[j k + c] = round(rotated[j] * centroids[c] *
// lut_inv_scale) (halfway away from zero, clamped, NaN to 0), bit for bit the
// table's entry; here sixteen coordinates at a time, for one to four bits.
// One byte multishift puts the bits of coordinate i of a pair of groups at
// the bottom of 32-bit lane i (the bits above belong to its neighbours), and
// a 16-entry permute of the levels repeated over 16 entries reads only the
// bits it needs. The integer sum is exact, so adding sixteen lanes instead of
// eight changes nothing.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/platform.h"
#include "quantizer/score_kernels.h"

namespace mivo::detail {
namespace {

// The zero-masked forms with every lane selected are the plain instructions;
// g++ 12 warns about the undefined source operand of the unmasked forms.
constexpr __mmask16 kAll = 0xffff;

template <int B>
constexpr size_t kLevels = size_t{1} << B;

// The levels as a 16-entry permute table, level v % k at v, so that index
// bits above B do not matter.
template <int B>
struct Levels16 {
  __m512 t;

  MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE explicit Levels16(const float* centroids) {
    const __m512 raw = _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << kLevels<B>) - 1),
                                             centroids);
    const __m512i wrap = _mm512_and_si512(
        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
        _mm512_set1_epi32(static_cast<int>(kLevels<B> - 1)));
    t = _mm512_maskz_permutexvar_ps(kAll, wrap, raw);
  }

  MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512 at(__m512i idx) const {
    return _mm512_maskz_permutexvar_ps(kAll, idx, t);
  }
};

// lut_i16 entries of the lanes, formed as lut_to_i16 forms them; kPlain when
// the query's entries are known to need neither the clamp nor the NaN rule.
template <bool kPlain>
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i round_entries(__m512 y) {
  const __m512 t = _mm512_maskz_roundscale_ps(kAll, y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  // y - trunc(y) is exact; a fraction of at least one half rounds away.
  const __mmask16 away =
      _mm512_cmp_ps_mask(_mm512_abs_ps(_mm512_sub_ps(y, t)), _mm512_set1_ps(0.5f), _CMP_GE_OQ);
  const __m512 one = _mm512_castsi512_ps(_mm512_ternarylogic_epi32(
      _mm512_castps_si512(y), _mm512_set1_epi32(static_cast<int>(0x80000000u)),
      _mm512_castps_si512(_mm512_set1_ps(1.0f)), 0xea));  // (y & sign) | 1.0
  __m512 r = _mm512_mask_add_ps(t, away, t, one);
  if constexpr (kPlain) return _mm512_maskz_cvttps_epi32(kAll, r);
  r = _mm512_maskz_max_ps(kAll, _mm512_maskz_min_ps(kAll, r, _mm512_set1_ps(32767.0f)),
                          _mm512_set1_ps(-32768.0f));
  const __mmask16 ordered = _mm512_cmp_ps_mask(y, y, _CMP_ORD_Q);
  return _mm512_maskz_cvttps_epi32(ordered, r);
}

// The 16 indices of groups g and g + 1 for B <= 4: 2B <= 8 bytes, one word.
template <int B>
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i word_indices(const uint8_t* packed, size_t g,
                                                           bool wide, __m512i controls) {
  uint64_t w = 0;
  if (wide) {
    std::memcpy(&w, packed + B * g, 8);
  } else {
    std::memcpy(&w, packed + B * g, 2 * B);
  }
  return _mm512_maskz_multishift_epi64_epi8(~__mmask64{0}, controls,
                                            _mm512_set1_epi64(static_cast<long long>(w)));
}

template <int B>
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i word_controls() {
  alignas(64) uint8_t c[64] = {};
  for (int i = 0; i < 16; ++i) c[4 * i] = static_cast<uint8_t>(B * i);
  return _mm512_load_si512(c);
}

MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE int64_t widen_sum(__m512i acc) {
  alignas(64) int32_t lanes[16];
  _mm512_store_si512(lanes, acc);
  int64_t s = 0;
  for (int32_t v : lanes) s += v;
  return s;
}

template <int B, bool kPlain>
MIVO_TARGET_AVX512 int64_t group_sum(const PreparedQuery& p, const uint8_t* packed) {
  const size_t n = p.n();
  const size_t groups = n / 8;
  const size_t len = (n * B + 7) / 8;
  const Levels16<B> levels(p.centroids.data());
  static_assert(B <= 4);
  const __m512i controls = word_controls<B>();
  const __m512 inv = _mm512_set1_ps(p.lut_inv_scale);
  const float* rotated = p.rotated.data();
  // 32-bit lanes hold up to 2^15 entries of magnitude <= 32768 exactly;
  // they are widened long before.
  constexpr size_t kWidenGroups = size_t{1} << 15;
  int64_t sum = 0;
  size_t g = 0;
  while (g < groups) {
    __m512i acc = _mm512_setzero_si512();
    const size_t stop = std::min(groups, g + kWidenGroups);
    for (; g + 2 <= stop; g += 2) {
      const __m512i idx = word_indices<B>(packed, g, B * g + 8 <= len, controls);
      const __m512 e = _mm512_mul_ps(_mm512_loadu_ps(rotated + 8 * g), levels.at(idx));
      acc = _mm512_add_epi32(acc, round_entries<kPlain>(_mm512_mul_ps(e, inv)));
    }
    if (g < stop) {  // one group left: its eight lanes only
      uint64_t w = 0;
      std::memcpy(&w, packed + B * g, B);
      const __m512i idx = _mm512_maskz_multishift_epi64_epi8(
          ~__mmask64{0}, controls, _mm512_set1_epi64(static_cast<long long>(w)));
      const __m512 r = _mm512_maskz_loadu_ps(0x00ff, rotated + 8 * g);
      const __m512 e = _mm512_mul_ps(r, levels.at(idx));
      acc = _mm512_mask_add_epi32(acc, 0x00ff, acc, round_entries<kPlain>(_mm512_mul_ps(e, inv)));
      ++g;
    }
    sum += widen_sum(acc);
  }
  return sum;
}

template <int B>
MIVO_TARGET_AVX512 float score_packed_i16_b(const PreparedQuery& p, const uint8_t* packed) {
  const size_t n = p.n();
  int64_t sum = p.lut_i16_unclamped ? group_sum<B, true>(p, packed) : group_sum<B, false>(p, packed);
  // The coordinates after the last full group, from the table itself.
  const int16_t* lut = p.lut_i16.data();
  for (size_t j = n / 8 * 8; j < n; ++j) {
    const size_t bit = j * B;
    uint32_t v = packed[bit / 8];
    if (bit % 8 + B > 8) v |= uint32_t{packed[bit / 8 + 1]} << 8;
    sum += lut[j * kLevels<B> + ((v >> (bit % 8)) & (kLevels<B> - 1))];
  }
  return static_cast<float>(sum) * p.lut_scale;
}

// Five and six bits measured slower than their AVX2 kernels (which read the
// table): they keep those.
template <int B>
constexpr PackedI16Kernel packed_i16_kernel() {
  if constexpr (B <= 4) {
    return &score_packed_i16_b<B>;
  } else {
    return nullptr;
  }
}

template <int... I>
Avx512ScoreKernels make_kernels(std::integer_sequence<int, I...>) {
  return Avx512ScoreKernels{{packed_i16_kernel<I + 1>()...}};
}

}  // namespace

const Avx512ScoreKernels* avx512_score_kernels() {
  if (detected_kernel_level() < KernelLevel::avx512) return nullptr;
  static const Avx512ScoreKernels kernels = make_kernels(std::make_integer_sequence<int, 8>{});
  return &kernels;
}

}  // namespace mivo::detail
