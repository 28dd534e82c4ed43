// AVX2+FMA body of code_dots_nibbles. Eight indices come from four bytes:
// the bytes are broadcast to every lane and lane t shifted right by 4t, so
// its low four bits are index t; the low three bits pick a level by a
// register permute in each half of the 16-level codebook, and bit 3 (moved
// to the sign bit) picks the half. Four candidates run side by side so the
// fused multiply-add chains overlap, and the codes of the candidates a few
// steps ahead are fetched early: they are scattered over the whole table.
// The int8 dot products run through the same batched driver.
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

// Every cache line of a code.
MIVO_ALWAYS_INLINE void prefetch_code(const uint8_t* code, size_t stride) {
  for (size_t k = 0; k < stride; k += 64) __builtin_prefetch(code + k);
  __builtin_prefetch(code + stride - 1);
}


// The batched driver: four candidates side by side so the dependency
// chains of their sums overlap, the codes of the candidates a few steps
// ahead fetched early (they are scattered over the whole table), then the
// rest one by one. A kernel gives its accumulator (zero), one step over
// block b of a code (step) and the result from the accumulator (finish).
template <class Kernel, class Out>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void run_batched(const Kernel& kernel, const uint8_t* base, size_t stride,
                                                     const uint32_t* nodes, size_t count, Out* out) {
  const auto code = [&](size_t i) { return base + size_t{nodes[i]} * stride; };
  for (size_t i = 0; i < count && i < kPrefetchAhead; ++i) prefetch_code(code(i), stride);
  size_t i = 0;
  for (; i + kBatch <= count; i += kBatch) {
    for (size_t k = i + kPrefetchAhead; k < i + kPrefetchAhead + kBatch && k < count; ++k) {
      prefetch_code(code(k), stride);
    }
    const uint8_t* c0 = code(i);
    const uint8_t* c1 = code(i + 1);
    const uint8_t* c2 = code(i + 2);
    const uint8_t* c3 = code(i + 3);
    auto a0 = kernel.zero(), a1 = kernel.zero(), a2 = kernel.zero(), a3 = kernel.zero();
    for (size_t b = 0; b < kernel.blocks; ++b) {
      a0 = kernel.step(b, c0, a0);
      a1 = kernel.step(b, c1, a1);
      a2 = kernel.step(b, c2, a2);
      a3 = kernel.step(b, c3, a3);
    }
    out[i] = kernel.finish(c0, a0);
    out[i + 1] = kernel.finish(c1, a1);
    out[i + 2] = kernel.finish(c2, a2);
    out[i + 3] = kernel.finish(c3, a3);
  }
  for (; i < count; ++i) {
    const uint8_t* c = code(i);
    auto a = kernel.zero();
    for (size_t b = 0; b < kernel.blocks; ++b) a = kernel.step(b, c, a);
    out[i] = kernel.finish(c, a);
  }
}

// Float levels of nibble-packed indices against float levels: eight
// coordinates a step by fused multiply-add, the lanes summed left to
// right, then the tail one rounded product at a time.
struct NibbleLevels {
  const float* centroids16;
  const float* levels;
  size_t n;
  __m256 lo, hi;
  __m256i shifts;
  size_t blocks = n / 8;

  MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256 zero() const { return _mm256_setzero_ps(); }
  MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256 step(size_t g, const uint8_t* code, __m256 acc) const {
    return _mm256_fmadd_ps(levels_of(code + 4 * g, shifts, lo, hi), _mm256_loadu_ps(levels + 8 * g), acc);
  }
  MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE float finish(const uint8_t* code, __m256 acc) const {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc);
    float s = lanes_left_to_right(lanes);
    for (size_t j = blocks * 8; j < n; ++j) s = s + centroids16[(code[j / 2] >> (4 * (j % 2))) & 15] * levels[j];
    return s;
  }
};

// sum over 32 bytes of q * c into eight i32 lanes: |q| times c with q's
// sign (pairs of products fit i16: 2 * 127 * 127 < 32768), then pairs of
// i16 into i32.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i dot32(__m256i q, __m256i c) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_abs_epi8(q), _mm256_sign_epi8(c, q)), _mm256_set1_epi16(1));
}

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE int32_t lanes_sum(__m256i v) {
  const __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i y = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  return _mm_cvtsi128_si32(_mm_add_epi32(y, _mm_shuffle_epi32(y, 0xB1)));
}

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i load32(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// int8 levels against int8 levels, 32 coordinates a step (the stride is
// padded with zeros to whole steps).
struct Int8Levels {
  const int8_t* q;
  size_t blocks;

  MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i zero() const { return _mm256_setzero_si256(); }
  MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i step(size_t b, const uint8_t* code, __m256i acc) const {
    return _mm256_add_epi32(acc, dot32(load32(q + 32 * b), load32(code + 32 * b)));
  }
  MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE int32_t finish(const uint8_t*, __m256i acc) const { return lanes_sum(acc); }
};

// int8 levels of nibble-packed indices against int8 levels, 64 coordinates
// a step: 32 bytes of nibbles, the low halves (even coordinates) and the
// high halves (odd ones) turned into levels by a byte shuffle of the
// 16-entry table, against the query's split form; then the tail in order.
struct NibbleInt8Levels {
  const int8_t* levels8;
  const int8_t* q;
  const int8_t* split;
  size_t n;
  __m256i table, low4;
  size_t blocks = n / 64;

  MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i zero() const { return _mm256_setzero_si256(); }
  MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i step(size_t b, const uint8_t* code, __m256i acc) const {
    const __m256i x = load32(code + 32 * b);
    const __m256i even = _mm256_shuffle_epi8(table, _mm256_and_si256(x, low4));
    const __m256i odd = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low4));
    return _mm256_add_epi32(acc, _mm256_add_epi32(dot32(load32(split + 64 * b), even),
                                                  dot32(load32(split + 64 * b + 32), odd)));
  }
  MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE int32_t finish(const uint8_t* code, __m256i acc) const {
    int32_t s = lanes_sum(acc);
    for (size_t j = blocks * 64; j < n; ++j) s += int32_t{q[j]} * int32_t{levels8[(code[j / 2] >> (4 * (j % 2))) & 15]};
    return s;
  }
};

}  // namespace

MIVO_TARGET_AVX2 void code_dots_nibbles_avx2(const float* centroids16, const float* levels, size_t n,
                                             const uint8_t* nibbles, size_t stride, const uint32_t* nodes,
                                             size_t count, float* out) {
  run_batched(NibbleLevels{centroids16, levels, n, _mm256_loadu_ps(centroids16), _mm256_loadu_ps(centroids16 + 8),
                           _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28)},
              nibbles, stride, nodes, count, out);
}


MIVO_TARGET_AVX2 void int8_dots_avx2(const int8_t* q, size_t stride, const int8_t* codes, const uint32_t* nodes,
                                     size_t count, int32_t* out) {
  run_batched(Int8Levels{q, stride / 32}, reinterpret_cast<const uint8_t*>(codes), stride, nodes, count, out);
}


MIVO_TARGET_AVX2 void nibble_int8_dots_avx2(const int8_t* levels8, const int8_t* q, const int8_t* split, size_t n,
                                            const uint8_t* nibbles, size_t stride, const uint32_t* nodes,
                                            size_t count, int32_t* out) {
  run_batched(NibbleInt8Levels{levels8, q, split, n,
                               _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels8))),
                               _mm256_set1_epi8(0x0F)},
              nibbles, stride, nodes, count, out);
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
