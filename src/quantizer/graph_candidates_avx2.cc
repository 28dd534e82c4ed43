// AVX2+FMA body of code_dots_nibbles. Eight indices come from four bytes:
// the bytes are broadcast to every lane and lane t shifted right by 4t, so
// its low four bits are index t; the low three bits pick a level by a
// register permute in each half of the 16-level codebook, and bit 3 (moved
// to the sign bit) picks the half. Four candidates run side by side so the
// fused multiply-add chains overlap, and the codes of the candidates a few
// steps ahead are fetched early: they are scattered over the whole table.
// The int8 dot products run the same way, 32 coordinates per step.
#include <immintrin.h>

#include <cstring>

#include "common/platform.h"
#include "quantizer/graph_candidates.h"

namespace mivo::detail {
namespace {

constexpr size_t kBatch = 4;
constexpr size_t kPrefetchAhead = 16;

MIVO_ALWAYS_INLINE float lanes_left_to_right(const float (&l)[8]) {
  float s = l[0];
  for (int t = 1; t < 8; ++t) s = s + l[t];
  return s;
}

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256 levels_of(const uint8_t* four_bytes, __m256i shifts, __m256 lo,
                                                     __m256 hi) {
  uint32_t word;
  std::memcpy(&word, four_bytes, 4);
  const __m256i x = _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(word)), shifts);
  const __m256 pick = _mm256_castsi256_ps(_mm256_slli_epi32(x, 28));
  return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, x), _mm256_permutevar8x32_ps(hi, x), pick);
}

MIVO_ALWAYS_INLINE void prefetch_code(const uint8_t* code, size_t stride) {
  __builtin_prefetch(code);
  if (stride > 64) __builtin_prefetch(code + stride - 1);
}

MIVO_ALWAYS_INLINE float tail(const float* centroids16, const float* levels, size_t n, const uint8_t* code,
                              float s) {
  for (size_t j = n / 8 * 8; j < n; ++j) s = s + centroids16[(code[j / 2] >> (4 * (j % 2))) & 15] * levels[j];
  return s;
}

}  // namespace

MIVO_TARGET_AVX2 void code_dots_nibbles_avx2(const float* centroids16, const float* levels, size_t n,
                                             const uint8_t* nibbles, size_t stride, const uint32_t* nodes,
                                             size_t count, float* out) {
  const size_t groups = n / 8;
  const __m256 lo = _mm256_loadu_ps(centroids16);
  const __m256 hi = _mm256_loadu_ps(centroids16 + 8);
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  for (size_t i = 0; i < count && i < kPrefetchAhead; ++i) prefetch_code(nibbles + size_t{nodes[i]} * stride, stride);
  alignas(32) float lanes[8];
  size_t i = 0;
  for (; i + kBatch <= count; i += kBatch) {
    for (size_t k = i + kPrefetchAhead; k < i + kPrefetchAhead + kBatch && k < count; ++k) {
      prefetch_code(nibbles + size_t{nodes[k]} * stride, stride);
    }
    const uint8_t* c0 = nibbles + size_t{nodes[i]} * stride;
    const uint8_t* c1 = nibbles + size_t{nodes[i + 1]} * stride;
    const uint8_t* c2 = nibbles + size_t{nodes[i + 2]} * stride;
    const uint8_t* c3 = nibbles + size_t{nodes[i + 3]} * stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (size_t g = 0; g < groups; ++g) {
      const __m256 r = _mm256_loadu_ps(levels + 8 * g);
      a0 = _mm256_fmadd_ps(levels_of(c0 + 4 * g, shifts, lo, hi), r, a0);
      a1 = _mm256_fmadd_ps(levels_of(c1 + 4 * g, shifts, lo, hi), r, a1);
      a2 = _mm256_fmadd_ps(levels_of(c2 + 4 * g, shifts, lo, hi), r, a2);
      a3 = _mm256_fmadd_ps(levels_of(c3 + 4 * g, shifts, lo, hi), r, a3);
    }
    _mm256_store_ps(lanes, a0);
    out[i] = tail(centroids16, levels, n, c0, lanes_left_to_right(lanes));
    _mm256_store_ps(lanes, a1);
    out[i + 1] = tail(centroids16, levels, n, c1, lanes_left_to_right(lanes));
    _mm256_store_ps(lanes, a2);
    out[i + 2] = tail(centroids16, levels, n, c2, lanes_left_to_right(lanes));
    _mm256_store_ps(lanes, a3);
    out[i + 3] = tail(centroids16, levels, n, c3, lanes_left_to_right(lanes));
  }
  for (; i < count; ++i) {
    const uint8_t* c = nibbles + size_t{nodes[i]} * stride;
    __m256 a = _mm256_setzero_ps();
    for (size_t g = 0; g < groups; ++g) {
      a = _mm256_fmadd_ps(levels_of(c + 4 * g, shifts, lo, hi), _mm256_loadu_ps(levels + 8 * g), a);
    }
    _mm256_store_ps(lanes, a);
    out[i] = tail(centroids16, levels, n, c, lanes_left_to_right(lanes));
  }
}

namespace {

// sum over the 32 bytes of q * c into eight i32 lanes: |q| times c with q's
// sign (pairs of products fit i16: 2 * 127 * 127 < 32768), then pairs of
// i16 into i32.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i dot32(__m256i q_abs, __m256i q, const int8_t* c, __m256i acc) {
  const __m256i cv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
  const __m256i pairs = _mm256_maddubs_epi16(q_abs, _mm256_sign_epi8(cv, q));
  return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE int32_t lanes_sum(__m256i v) {
  const __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i y = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  return _mm_cvtsi128_si32(_mm_add_epi32(y, _mm_shuffle_epi32(y, 0xB1)));
}

MIVO_ALWAYS_INLINE void prefetch_int8(const int8_t* code, size_t stride) {
  for (size_t k = 0; k < stride; k += 64) __builtin_prefetch(code + k);
}

}  // namespace

MIVO_TARGET_AVX2 void int8_dots_avx2(const int8_t* q, size_t stride, const int8_t* codes, const uint32_t* nodes,
                                     size_t count, int32_t* out) {
  const size_t blocks = stride / 32;
  for (size_t i = 0; i < count && i < kPrefetchAhead; ++i) prefetch_int8(codes + size_t{nodes[i]} * stride, stride);
  size_t i = 0;
  for (; i + kBatch <= count; i += kBatch) {
    for (size_t k = i + kPrefetchAhead; k < i + kPrefetchAhead + kBatch && k < count; ++k) {
      prefetch_int8(codes + size_t{nodes[k]} * stride, stride);
    }
    const int8_t* c0 = codes + size_t{nodes[i]} * stride;
    const int8_t* c1 = codes + size_t{nodes[i + 1]} * stride;
    const int8_t* c2 = codes + size_t{nodes[i + 2]} * stride;
    const int8_t* c3 = codes + size_t{nodes[i + 3]} * stride;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t b = 0; b < blocks; ++b) {
      const __m256i qv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * b));
      const __m256i qa = _mm256_abs_epi8(qv);
      a0 = dot32(qa, qv, c0 + 32 * b, a0);
      a1 = dot32(qa, qv, c1 + 32 * b, a1);
      a2 = dot32(qa, qv, c2 + 32 * b, a2);
      a3 = dot32(qa, qv, c3 + 32 * b, a3);
    }
    out[i] = lanes_sum(a0);
    out[i + 1] = lanes_sum(a1);
    out[i + 2] = lanes_sum(a2);
    out[i + 3] = lanes_sum(a3);
  }
  for (; i < count; ++i) {
    const int8_t* c = codes + size_t{nodes[i]} * stride;
    __m256i a = _mm256_setzero_si256();
    for (size_t b = 0; b < blocks; ++b) {
      const __m256i qv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * b));
      a = dot32(_mm256_abs_epi8(qv), qv, c + 32 * b, a);
    }
    out[i] = lanes_sum(a);
  }
}

namespace {

// sum over 64 coordinates of q * level: 32 bytes of nibbles, the low
// halves (even coordinates) and the high halves (odd ones) turned into
// int8 levels by a byte shuffle of the 16-entry table.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i nibble_dot64(__m256i table, __m256i low4, const int8_t* split,
                                                        const uint8_t* code, __m256i acc) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(code));
  const __m256i even = _mm256_shuffle_epi8(table, _mm256_and_si256(x, low4));
  const __m256i odd = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low4));
  const __m256i qe = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(split));
  const __m256i qo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(split + 32));
  const __m256i pairs = _mm256_add_epi32(
      _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_abs_epi8(qe), _mm256_sign_epi8(even, qe)), _mm256_set1_epi16(1)),
      _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_abs_epi8(qo), _mm256_sign_epi8(odd, qo)), _mm256_set1_epi16(1)));
  return _mm256_add_epi32(acc, pairs);
}

MIVO_ALWAYS_INLINE int32_t nibble_tail(const int8_t* levels8, const int8_t* q, size_t from, size_t n,
                                       const uint8_t* code, int32_t s) {
  for (size_t j = from; j < n; ++j) s += int32_t{q[j]} * int32_t{levels8[(code[j / 2] >> (4 * (j % 2))) & 15]};
  return s;
}

}  // namespace

MIVO_TARGET_AVX2 void nibble_int8_dots_avx2(const int8_t* levels8, const int8_t* q, const int8_t* split, size_t n,
                                            const uint8_t* nibbles, size_t stride, const uint32_t* nodes,
                                            size_t count, int32_t* out) {
  const size_t blocks = n / 64;
  const __m256i table = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels8)));
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  for (size_t i = 0; i < count && i < kPrefetchAhead; ++i) prefetch_code(nibbles + size_t{nodes[i]} * stride, stride);
  size_t i = 0;
  for (; i + kBatch <= count; i += kBatch) {
    for (size_t k = i + kPrefetchAhead; k < i + kPrefetchAhead + kBatch && k < count; ++k) {
      prefetch_code(nibbles + size_t{nodes[k]} * stride, stride);
    }
    const uint8_t* c0 = nibbles + size_t{nodes[i]} * stride;
    const uint8_t* c1 = nibbles + size_t{nodes[i + 1]} * stride;
    const uint8_t* c2 = nibbles + size_t{nodes[i + 2]} * stride;
    const uint8_t* c3 = nibbles + size_t{nodes[i + 3]} * stride;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t b = 0; b < blocks; ++b) {
      a0 = nibble_dot64(table, low4, split + 64 * b, c0 + 32 * b, a0);
      a1 = nibble_dot64(table, low4, split + 64 * b, c1 + 32 * b, a1);
      a2 = nibble_dot64(table, low4, split + 64 * b, c2 + 32 * b, a2);
      a3 = nibble_dot64(table, low4, split + 64 * b, c3 + 32 * b, a3);
    }
    out[i] = nibble_tail(levels8, q, 64 * blocks, n, c0, lanes_sum(a0));
    out[i + 1] = nibble_tail(levels8, q, 64 * blocks, n, c1, lanes_sum(a1));
    out[i + 2] = nibble_tail(levels8, q, 64 * blocks, n, c2, lanes_sum(a2));
    out[i + 3] = nibble_tail(levels8, q, 64 * blocks, n, c3, lanes_sum(a3));
  }
  for (; i < count; ++i) {
    const uint8_t* c = nibbles + size_t{nodes[i]} * stride;
    __m256i a = _mm256_setzero_si256();
    for (size_t b = 0; b < blocks; ++b) a = nibble_dot64(table, low4, split + 64 * b, c + 32 * b, a);
    out[i] = nibble_tail(levels8, q, 64 * blocks, n, c, lanes_sum(a));
  }
}

MIVO_TARGET_AVX2 void nibble_levels_avx2(const float* centroids16, const uint8_t* code, size_t n, float* out) {
  const __m256 lo = _mm256_loadu_ps(centroids16);
  const __m256 hi = _mm256_loadu_ps(centroids16 + 8);
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const size_t groups = n / 8;
  for (size_t g = 0; g < groups; ++g) _mm256_storeu_ps(out + 8 * g, levels_of(code + 4 * g, shifts, lo, hi));
  for (size_t j = groups * 8; j < n; ++j) out[j] = centroids16[(code[j / 2] >> (4 * (j % 2))) & 15];
}

}  // namespace mivo::detail
