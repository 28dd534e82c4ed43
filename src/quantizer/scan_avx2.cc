// AVX2 block kernels of the scan (layouts in scan_layout.h and scan_kernels.h).
//
// Integer road. One byte shuffle looks up one plane of a unit's table for 16
// codes; a 256-bit register holds two units (b <= 4: the 16 bytes of unit u
// and of unit u + 1, low nibbles codes 0..15, high nibbles codes 16..31) or
// one unit of 32 codes (b >= 5, where tables of more than 16 entries are
// assembled from 16-entry shuffles by blends on the higher index bits). The
// looked-up bytes are summed exactly in 16-bit lanes without widening: one
// lane sum adds the raw words (the even code's byte with the odd code's byte
// on top) and another the odd code's byte alone; even = raw - (odd << 8)
// recovers the even code's sum exactly while it stays below 2^16, that is for
// up to 257 bytes of 255, so the lanes are widened to 32 bits every 256
// steps. The final sum is formed modulo 2^32, which is exact because the true
// sum fits in 32 bits (n <= kScanMaxIntegerN).
//
// Lanes road (b <= 4). A unit's 16 bytes, broadcast to both halves, hold the
// indices of 32 codes; a variable shift per 32-bit lane moves the index of
// one of eight codes to the bottom of each lane, and vpermps looks up the
// coordinate's row (which ignores the bits above the third; rows are repeated
// to 16 entries so the stray bits of b <= 2 do not matter, and b = 4 blends
// two lookups on index bit 3). Every code adds its coordinate-t entries to its
// lane-t sum in group order, as the one-code kernel does, so the bits agree.
// Wider tables (b >= 5) are read by gathers from the coordinate's row of lut.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/platform.h"
#include "quantizer/scan_kernels.h"

namespace mivo::detail {
namespace {

constexpr size_t kCodes = ScanShape::kBlockCodes;
constexpr size_t kFlushSteps = 256;

struct Acc16 {
  __m256i raw, odd;
};

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE Acc16 acc16_zero() {
  return {_mm256_setzero_si256(), _mm256_setzero_si256()};
}

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void acc16_add(Acc16& a, __m256i v) {
  a.raw = _mm256_add_epi16(a.raw, v);
  a.odd = _mm256_add_epi16(a.odd, _mm256_srli_epi16(v, 8));
}

// The per-code byte sums of an Acc16 widened to 32 bits: even[h] holds the
// codes at even bytes of half h (word w: byte 2w), odd[h] those at odd bytes.
struct Sums32 {
  __m256i even[2], odd[2];
};

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE Sums32 sums32_zero() {
  const __m256i z = _mm256_setzero_si256();
  return {{z, z}, {z, z}};
}

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void flush(Acc16& a, Sums32& s) {
  const __m256i even = _mm256_sub_epi16(a.raw, _mm256_slli_epi16(a.odd, 8));
  s.even[0] = _mm256_add_epi32(s.even[0], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(even)));
  s.even[1] = _mm256_add_epi32(s.even[1], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(even, 1)));
  s.odd[0] = _mm256_add_epi32(s.odd[0], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(a.odd)));
  s.odd[1] = _mm256_add_epi32(s.odd[1], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(a.odd, 1)));
  a = acc16_zero();
}

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i load256(const uint8_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// ---- integer road, b <= 4: two units per register ---------------------------

// Stores eight even-code sums (codes 2w) and eight odd-code ones (2w + 1) as
// 16 consecutive codes.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void store_sums(__m256i even, __m256i odd, uint32_t* out) {
  const __m256i lo = _mm256_unpacklo_epi32(even, odd);  // codes 0..3 | 8..11
  const __m256i hi = _mm256_unpackhi_epi32(even, odd);  // codes 4..7 | 12..15
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
}

// sums (lo + 256 hi + 65536 top, wrapped) plus the bias, to scores.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void finish_integer(const PreparedQuery& p, int64_t offset,
                                                        const uint32_t* sums, float* out) {
  const __m256i bias = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(offset)));
  const __m256 scale = _mm256_set1_ps(p.lut_scale);
  for (size_t i = 0; i < kCodes; i += 8) {
    const __m256i v = _mm256_add_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i)), bias);
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(v), scale));
  }
}

// [plane][nibble]: plane 0 lo, 1 hi, 2 top; nibble 0 codes 0..15, 1 codes
// 16..31.
using NibbleSums = Sums32[3][2];

// Visits quads[first .. last) (quad i itself when quads is null); with kTop,
// visit i also looks up the top tables at tops + 128 (i - first).
template <bool kTop>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void visit_quads(const uint8_t* planes, const uint8_t* tops,
                                                     const uint32_t* quads, size_t first,
                                                     size_t last, const uint8_t* block,
                                                     NibbleSums& sums) {
  const __m256i m4 = _mm256_set1_epi8(0x0f);
  constexpr size_t kFlushQuads = kFlushSteps / 2;
  for (size_t i0 = first; i0 < last; i0 += kFlushQuads) {
    const size_t i1 = std::min(last, i0 + kFlushQuads);
    Acc16 lo0 = acc16_zero(), lo1 = acc16_zero(), hi0 = acc16_zero(), hi1 = acc16_zero();
    Acc16 tp0 = acc16_zero(), tp1 = acc16_zero();
    for (size_t i = i0; i < i1; ++i) {
      const size_t q = quads == nullptr ? i : quads[i];
      const uint8_t* quad = planes + q * 128;
      for (int h = 0; h < 2; ++h) {
        const __m256i x = load256(block + q * 64 + 32 * h);
        const __m256i n0 = _mm256_and_si256(x, m4);
        const __m256i n1 = _mm256_and_si256(_mm256_srli_epi16(x, 4), m4);
        const __m256i tl = load256(quad + 32 * h), th = load256(quad + 64 + 32 * h);
        acc16_add(lo0, _mm256_shuffle_epi8(tl, n0));
        acc16_add(lo1, _mm256_shuffle_epi8(tl, n1));
        acc16_add(hi0, _mm256_shuffle_epi8(th, n0));
        acc16_add(hi1, _mm256_shuffle_epi8(th, n1));
        if constexpr (kTop) {
          const __m256i tt = load256(tops + kScanTopEntryBytes * (i - first) + 32 * h);
          acc16_add(tp0, _mm256_shuffle_epi8(tt, n0));
          acc16_add(tp1, _mm256_shuffle_epi8(tt, n1));
        }
      }
    }
    flush(lo0, sums[0][0]);
    flush(lo1, sums[0][1]);
    flush(hi0, sums[1][0]);
    flush(hi1, sums[1][1]);
    if constexpr (kTop) {
      flush(tp0, sums[2][0]);
      flush(tp1, sums[2][1]);
    }
  }
}

MIVO_TARGET_AVX2 void integer_nibbles(const PreparedQuery& p, const ScanShape& s,
                                      const uint8_t* block, float* out) {
  const size_t quads = s.units / 4;
  const size_t tops = p.scan_top.size() / kScanTopEntryBytes;
  const uint32_t* order = p.scan_quads.empty() ? nullptr : p.scan_quads.data();
  NibbleSums sums;
  for (auto& a : sums) a[0] = a[1] = sums32_zero();
  visit_quads<false>(p.scan_planes.data(), nullptr, order, 0, quads - tops, block, sums);
  visit_quads<true>(p.scan_planes.data(), p.scan_top.data(), order, quads - tops, quads, block,
                    sums);
  // The two halves of a register held two units of the same codes.
  alignas(32) uint32_t total[kCodes];
  for (int nib = 0; nib < 2; ++nib) {
    __m256i part[3][2];
    for (int pl = 0; pl < 3; ++pl) {
      const Sums32& t = sums[pl][nib];
      part[pl][0] = _mm256_add_epi32(t.even[0], t.even[1]);
      part[pl][1] = _mm256_add_epi32(t.odd[0], t.odd[1]);
    }
    __m256i w[2];
    for (int e = 0; e < 2; ++e) {
      w[e] = _mm256_add_epi32(_mm256_add_epi32(part[0][e], _mm256_slli_epi32(part[1][e], 8)),
                              _mm256_slli_epi32(part[2][e], 16));
    }
    store_sums(w[0], w[1], total + 16 * nib);
  }
  finish_integer(p, p.scan_bias, total, out);
}

// The two passes (scan_kernels.h): one plane (kPlane 0 the low bytes, 64
// the high ones) of every unit, in plane order (the sum does not depend on
// it), into per-code sums.
template <size_t kPlane>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void plane_sums(const PreparedQuery& p, const ScanShape& s,
                                                    const uint8_t* block, uint32_t* total) {
  const size_t quads = s.units / 4;
  const uint8_t* planes = p.scan_planes.data();
  const __m256i m4 = _mm256_set1_epi8(0x0f);
  Sums32 sums[2] = {sums32_zero(), sums32_zero()};
  constexpr size_t kFlushQuads = kFlushSteps / 2;
  for (size_t q0 = 0; q0 < quads; q0 += kFlushQuads) {
    const size_t q1 = std::min(quads, q0 + kFlushQuads);
    Acc16 a0 = acc16_zero(), a1 = acc16_zero();
    for (size_t q = q0; q < q1; ++q) {
      if constexpr (kPlane != 0) __builtin_prefetch(block + 64 * q + kScanPrefetchBytes, 0, 2);
      const uint8_t* quad = planes + q * 128 + kPlane;
      for (int h = 0; h < 2; ++h) {
        const __m256i x = load256(block + q * 64 + 32 * h);
        const __m256i t = load256(quad + 32 * h);
        acc16_add(a0, _mm256_shuffle_epi8(t, _mm256_and_si256(x, m4)));
        acc16_add(a1, _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(x, 4), m4)));
      }
    }
    flush(a0, sums[0]);
    flush(a1, sums[1]);
  }
  for (int nib = 0; nib < 2; ++nib) {
    const Sums32& t = sums[nib];
    store_sums(_mm256_add_epi32(t.even[0], t.even[1]), _mm256_add_epi32(t.odd[0], t.odd[1]),
               total + 16 * nib);
  }
}

MIVO_TARGET_AVX2 void high_nibbles(const PreparedQuery& p, const ScanShape& s,
                                   const uint8_t* block, uint32_t* high, float* bound) {
  plane_sums<64>(p, s, block, high);
  alignas(32) uint32_t shifted[kCodes];
  for (size_t i = 0; i < kCodes; i += 8) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high + i));
    _mm256_store_si256(reinterpret_cast<__m256i*>(shifted + i), _mm256_slli_epi32(h, 8));
  }
  finish_integer(p, p.scan_bias + p.scan_slack, shifted, bound);
}

// f32(bias + L + 256 H) * lut_scale, the sum wrapped to 32 bits like the
// exact kernel's.
MIVO_TARGET_AVX2 void low_nibbles(const PreparedQuery& p, const ScanShape& s, const uint8_t* block,
                                  const uint32_t* high, float* out) {
  alignas(32) uint32_t total[kCodes];
  plane_sums<0>(p, s, block, total);
  for (size_t i = 0; i < kCodes; i += 8) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high + i));
    const __m256i l = _mm256_load_si256(reinterpret_cast<const __m256i*>(total + i));
    _mm256_store_si256(reinterpret_cast<__m256i*>(total + i),
                       _mm256_add_epi32(l, _mm256_slli_epi32(h, 8)));
  }
  finish_integer(p, p.scan_bias, total, out);
}

// ---- integer road, b >= 5: one unit of 32 codes per register -----------------

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i table16(const uint8_t* t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// Entry idx (below 16 kTables, bit 7 clear) of a plane of kTables 16-byte
// tables: a shuffle per table, blends on the bits above the fourth.
template <int kTables>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i plane_entry(const uint8_t* plane, __m256i idx) {
  if constexpr (kTables == 1) {
    return _mm256_shuffle_epi8(table16(plane), idx);
  } else {
    constexpr int kHalf = kTables / 2;
    constexpr int kTopBit = 3 + __builtin_ctz(kTables);
    return _mm256_blendv_epi8(plane_entry<kHalf>(plane, idx),
                              plane_entry<kHalf>(plane + 16 * kHalf, idx),
                              _mm256_slli_epi16(idx, 7 - kTopBit));
  }
}

// Any 8-bit index: 256 levels split on bit 7, which blendv reads directly
// (and which would make the shuffles yield 0, so it is cleared for them).
template <int B>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i byte_entry(const uint8_t* plane, __m256i idx) {
  if constexpr (B == 8) {
    const __m256i low = _mm256_and_si256(idx, _mm256_set1_epi8(0x7f));
    return _mm256_blendv_epi8(plane_entry<8>(plane, low), plane_entry<8>(plane + 128, low), idx);
  } else {
    return plane_entry<(1 << B) / 16>(plane, idx);
  }
}

template <int B>
MIVO_TARGET_AVX2 void integer_bytes(const PreparedQuery& p, const ScanShape& s,
                                    const uint8_t* block, float* out) {
  constexpr size_t k = size_t{1} << B;
  const uint8_t* planes = p.scan_planes.data();
  Sums32 lo_sums = sums32_zero(), hi_sums = sums32_zero();
  for (size_t u0 = 0; u0 < s.units; u0 += kFlushSteps) {
    const size_t u1 = std::min(s.units, u0 + kFlushSteps);
    Acc16 lo = acc16_zero(), hi = acc16_zero();
    for (size_t u = u0; u < u1; ++u) {
      const __m256i idx = load256(block + 32 * u);
      const uint8_t* plane = planes + u * 2 * k;
      acc16_add(lo, byte_entry<B>(plane, idx));
      acc16_add(hi, byte_entry<B>(plane + k, idx));
    }
    flush(lo, lo_sums);
    flush(hi, hi_sums);
  }
  // Half h of the register held codes 16h .. 16h + 15.
  alignas(32) uint32_t total[kCodes];
  for (int h = 0; h < 2; ++h) {
    store_sums(_mm256_add_epi32(lo_sums.even[h], _mm256_slli_epi32(hi_sums.even[h], 8)),
               _mm256_add_epi32(lo_sums.odd[h], _mm256_slli_epi32(hi_sums.odd[h], 8)),
               total + 16 * h);
  }
  finish_integer(p, p.scan_bias, total, out);
}

// ---- lanes road, b <= 4 ---------------------------------------------------------

// Code held by 32-bit lane d of lookup m: low nibbles of byte m of the four
// dwords in lanes 0..3, high nibbles in lanes 4..7.
constexpr size_t lane_code(size_t m, size_t d) { return d < 4 ? 4 * d + m : 4 * (d - 4) + m + 16; }

template <int B>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i index_shifts(int m, int sub) {
  const int lo = 8 * m + B * sub;
  return _mm256_setr_epi32(lo, lo, lo, lo, lo + 4, lo + 4, lo + 4, lo + 4);
}

template <int B>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256 row_entry(const float* row, __m256i x) {
  if constexpr (B <= 3) {
    return _mm256_permutevar8x32_ps(_mm256_load_ps(row), x);
  } else {
    // Index bit 3 moved to the sign bit picks the upper eight levels.
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(_mm256_load_ps(row), x),
                            _mm256_permutevar8x32_ps(_mm256_load_ps(row + 8), x),
                            _mm256_castsi256_ps(_mm256_slli_epi32(x, 28)));
  }
}

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i load_unit(const uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}

// Lane sums T0 and T0 + 1 of all 32 codes over the full groups (acc[t][m]:
// lookup m's eight codes).
template <int B, int T0>
MIVO_TARGET_AVX2 void lane_pair(const PreparedQuery& p, const uint8_t* block,
                                float (*acc)[4][8]) {
  constexpr int c = B == 1 ? 4 : B == 2 ? 2 : 1;
  const size_t groups = p.n() / 8;
  const float* rows = p.scan_rows.data();
  __m256i sh0[4], sh1[4];
  for (int m = 0; m < 4; ++m) {
    sh0[m] = index_shifts<B>(m, T0 % c);
    sh1[m] = index_shifts<B>(m, (T0 + 1) % c);
  }
  __m256 a0[4], a1[4];
  for (int m = 0; m < 4; ++m) a0[m] = a1[m] = _mm256_setzero_ps();
  for (size_t g = 0; g < groups; ++g) {
    const size_t j0 = 8 * g + T0, j1 = j0 + 1;
    const __m256i x0 = load_unit(block + 16 * (j0 / c));
    const __m256i x1 = load_unit(block + 16 * (j1 / c));
    for (int m = 0; m < 4; ++m) {
      a0[m] = _mm256_add_ps(a0[m], row_entry<B>(rows + 16 * j0, _mm256_srlv_epi32(x0, sh0[m])));
      a1[m] = _mm256_add_ps(a1[m], row_entry<B>(rows + 16 * j1, _mm256_srlv_epi32(x1, sh1[m])));
    }
  }
  for (int m = 0; m < 4; ++m) {
    _mm256_storeu_ps(acc[T0][m], a0[m]);
    _mm256_storeu_ps(acc[T0 + 1][m], a1[m]);
  }
}

// The eight +-1 factors of every sign byte (+1 where the bit is set).
struct SignVectors {
  alignas(32) float v[256][8];
};
constexpr SignVectors make_sign_vectors() {
  SignVectors t{};
  for (int byte = 0; byte < 256; ++byte) {
    for (int u = 0; u < 8; ++u) t.v[byte][u] = ((byte >> u) & 1) ? 1.0f : -1.0f;
  }
  return t;
}
constexpr SignVectors kSignVectors = make_sign_vectors();

template <int B>
MIVO_TARGET_AVX2 void lanes_nibbles(const PreparedQuery& p, const ScanShape& s,
                                    const uint8_t* block, float* out) {
  constexpr int c = B == 1 ? 4 : B == 2 ? 2 : 1;
  alignas(32) float acc[8][4][8];
  lane_pair<B, 0>(p, block, acc);
  lane_pair<B, 2>(p, block, acc);
  lane_pair<B, 4>(p, block, acc);
  lane_pair<B, 6>(p, block, acc);
  const size_t n = p.n();
  const float* rows = p.scan_rows.data();
  alignas(32) float total[kCodes];
  for (int m = 0; m < 4; ++m) {
    __m256 sum = _mm256_setzero_ps();
    for (int t = 0; t < 8; ++t) sum = _mm256_add_ps(sum, _mm256_load_ps(acc[t][m]));
    for (size_t j = n / 8 * 8; j < n; ++j) {
      const __m256i x = load_unit(block + 16 * (j / c));
      const __m256i sh = index_shifts<B>(m, static_cast<int>(j % c));
      sum = _mm256_add_ps(sum, row_entry<B>(rows + 16 * j, _mm256_srlv_epi32(x, sh)));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    for (size_t d = 0; d < 8; ++d) total[lane_code(m, d)] = lanes[d];
  }
  finish_lanes_avx2(p, s, block, total, out);
}

// ---- lanes road, b >= 5: entries gathered from lut ---------------------------
//
// One unit is 32 bytes, byte i code i's index; eight codes' indices widened
// to 32-bit lanes gather their entries from the coordinate's row of lut
// (at most 1 KiB). Lookup m holds codes 8m .. 8m + 7.

template <int B>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256 gathered_entry(const float* lut, const uint8_t* block,
                                                         size_t j, int m) {
  const __m256i idx = _mm256_cvtepu8_epi32(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 32 * j + 8 * m)));
  return _mm256_i32gather_ps(lut + (j << B), idx, 4);
}

template <int B, int T0>
MIVO_TARGET_AVX2 void lane_pair_gathered(const PreparedQuery& p, const uint8_t* block,
                                         float (*acc)[4][8]) {
  const size_t groups = p.n() / 8;
  const float* lut = p.lut.data();
  __m256 a0[4], a1[4];
  for (int m = 0; m < 4; ++m) a0[m] = a1[m] = _mm256_setzero_ps();
  for (size_t g = 0; g < groups; ++g) {
    const size_t j0 = 8 * g + T0;
    for (int m = 0; m < 4; ++m) {
      a0[m] = _mm256_add_ps(a0[m], gathered_entry<B>(lut, block, j0, m));
      a1[m] = _mm256_add_ps(a1[m], gathered_entry<B>(lut, block, j0 + 1, m));
    }
  }
  for (int m = 0; m < 4; ++m) {
    _mm256_storeu_ps(acc[T0][m], a0[m]);
    _mm256_storeu_ps(acc[T0 + 1][m], a1[m]);
  }
}

template <int B>
MIVO_TARGET_AVX2 void lanes_gathered(const PreparedQuery& p, const ScanShape& s,
                                     const uint8_t* block, float* out) {
  alignas(32) float acc[8][4][8];
  lane_pair_gathered<B, 0>(p, block, acc);
  lane_pair_gathered<B, 2>(p, block, acc);
  lane_pair_gathered<B, 4>(p, block, acc);
  lane_pair_gathered<B, 6>(p, block, acc);
  const size_t n = p.n();
  alignas(32) float total[kCodes];
  for (int m = 0; m < 4; ++m) {
    __m256 sum = _mm256_setzero_ps();
    for (int t = 0; t < 8; ++t) sum = _mm256_add_ps(sum, _mm256_load_ps(acc[t][m]));
    for (size_t j = n / 8 * 8; j < n; ++j) {
      sum = _mm256_add_ps(sum, gathered_entry<B>(p.lut.data(), block, j, m));
    }
    _mm256_store_ps(total + 8 * m, sum);
  }
  finish_lanes_avx2(p, s, block, total, out);
}

}  // namespace

// Adds the sign term of every code of the block to its table sum s[i], in the
// lane order: full sign bytes into eight lanes by fused multiply-add with
// +-1, eight codes' chains interleaved to hide their latency; the partial
// byte alone, added to S times e; then S + e * H.
MIVO_TARGET_AVX2 void finish_lanes_avx2(const PreparedQuery& p, const ScanShape& s,
                                        const uint8_t* block, const float* table, float* out) {
  const size_t n = p.n();
  const float* proj = p.projected.data();
  const size_t full = std::min(s.sign_len, n / 8);
  const bool partial = full < s.sign_len;
  const uint8_t* signs = block + s.signs_offset;
  constexpr size_t kChains = 8;
  for (size_t c0 = 0; c0 < kCodes; c0 += kChains) {
    __m256 acc[kChains];
    for (size_t i = 0; i < kChains; ++i) acc[i] = _mm256_setzero_ps();
    for (size_t t = 0; t < full; ++t) {
      const __m256 pr = _mm256_loadu_ps(proj + 8 * t);
      for (size_t i = 0; i < kChains; ++i) {
        const uint8_t byte = signs[kCodes * t + c0 + i];
        acc[i] = _mm256_fmadd_ps(_mm256_load_ps(kSignVectors.v[byte]), pr, acc[i]);
      }
    }
    for (size_t i = 0; i < kChains; ++i) {
      const size_t code = c0 + i;
      float gamma;
      std::memcpy(&gamma, block + s.gamma_offset + 4 * code, 4);
      const float e = gamma * p.qjl_factor;
      float sum = table[code];
      if (partial) {
        const uint8_t byte = signs[kCodes * full + code];
        float part = 0.0f;
        for (size_t j = 8 * full; j < n; ++j) part = part + kSignVectors.v[byte][j % 8] * proj[j];
        sum = sum + part * e;
      }
      alignas(32) float h_lanes[8];
      _mm256_store_ps(h_lanes, acc[i]);
      float h = 0.0f;
      for (float v : h_lanes) h = h + v;
      out[code] = sum + e * h;
    }
  }
}

namespace {

template <int B>
constexpr ScanBlockKernel integer_kernel() {
  if constexpr (B <= 4) {
    return &integer_nibbles;
  } else {
    return &integer_bytes<B>;
  }
}

template <int B>
constexpr ScanBlockKernel lanes_kernel() {
  if constexpr (B <= 4) {
    return &lanes_nibbles<B>;
  } else {
    return &lanes_gathered<B>;
  }
}

template <int... I>
ScanKernels make_kernels(std::integer_sequence<int, I...>) {
  return ScanKernels{{integer_kernel<I + 1>()...}, {lanes_kernel<I + 1>()...}, &high_nibbles, &low_nibbles};
}

}  // namespace

MIVO_TARGET_AVX2 uint32_t scan_reach_avx2(const float* scores, const float* factors, double factor,
                                          double floor) {
  const __m256d fl = _mm256_set1_pd(floor);
  const __m256d one = _mm256_set1_pd(factor);
  uint32_t mask = 0;
  for (size_t i = 0; i < kCodes; i += 4) {
    const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(scores + i));
    const __m256d f = factors != nullptr ? _mm256_cvtps_pd(_mm_loadu_ps(factors + i)) : one;
    // Not (v f < floor), unordered counting as true.
    const __m256d below = _mm256_cmp_pd(_mm256_mul_pd(v, f), fl, _CMP_NLT_UQ);
    mask |= static_cast<uint32_t>(_mm256_movemask_pd(below)) << i;
  }
  return mask;
}

const ScanKernels* avx2_scan_kernels() {
  if (detected_kernel_level() < KernelLevel::avx2) return nullptr;
  static const ScanKernels kernels = make_kernels(std::make_integer_sequence<int, 8>{});
  return &kernels;
}


// ---- Tables (build_scan_tables) ----
//
// One unit at a time. Units of one coordinate (b >= 3) stay in 16-bit lanes:
// U = E - min E fits 16 bits, so the wrapping subtraction gives it exactly,
// and the minimum comes from vphminposuw on the values with the sign bit
// flipped (which orders signed words as unsigned ones). Combined units (b <=
// 2: the unit's c coordinates are 8 consecutive entries of lut) add their c
// entries per value in 32-bit lanes, from one vpermd per coordinate, and
// split U into its lo, hi and top bytes with byte shuffles.

namespace {

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE int16_t min_i16(__m256i v) {
  const __m128i m = _mm_min_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  const __m128i p = _mm_minpos_epu16(_mm_xor_si128(m, flip));
  return static_cast<int16_t>(static_cast<uint16_t>(_mm_cvtsi128_si32(p)) ^ 0x8000u);
}

// The lo bytes of 32 words a, b (in order) and their hi bytes.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void split_words(__m256i a, __m256i b, __m256i* lo,
                                                     __m256i* hi) {
  const __m256i low = _mm256_set1_epi16(0xff);
  *lo = _mm256_permute4x64_epi64(
      _mm256_packus_epi16(_mm256_and_si256(a, low), _mm256_and_si256(b, low)), 0xD8);
  *hi = _mm256_permute4x64_epi64(
      _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8)), 0xD8);
}

// A nibble unit of one coordinate: 16 values (b = 3 repeats its 8).
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE int16_t nibble_unit(__m256i e, uint8_t* lo) {
  const int16_t m = min_i16(e);
  const __m256i x = _mm256_sub_epi16(e, _mm256_set1_epi16(m));
  // lane 0: lo of values 0..7, hi of 0..7; lane 1: the same for 8..15.
  const __m256i low = _mm256_set1_epi16(0xff);
  const __m256i both = _mm256_permute4x64_epi64(
      _mm256_packus_epi16(_mm256_and_si256(x, low), _mm256_srli_epi16(x, 8)), 0xD8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm256_castsi256_si128(both));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lo + 64), _mm256_extracti128_si256(both, 1));
  return m;
}

}  // namespace

MIVO_TARGET_AVX2 ScanUnitSums scan_unit_tables_avx2(const int16_t* lut, const ScanShape& s,
                                                    size_t first, size_t last, uint8_t* planes,
                                                    uint8_t* top) {
  const size_t n = s.n, k = size_t{1} << s.bits;
  ScanUnitSums sums;
  if (!s.nibbles()) {
    // b >= 5: k (a multiple of 32) values per unit, lo then hi planes.
    for (size_t u = first; u < last; ++u) {
      const int16_t* row = lut + u * k;
      __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
      for (size_t v = 16; v < k; v += 16) {
        m = _mm256_min_epi16(m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + v)));
      }
      const int16_t lo_e = min_i16(m);
      const __m256i base = _mm256_set1_epi16(lo_e);
      uint8_t* lo = planes + u * 2 * k;
      for (size_t v = 0; v < k; v += 32) {
        const __m256i a = _mm256_sub_epi16(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + v)), base);
        const __m256i b = _mm256_sub_epi16(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + v + 16)), base);
        __m256i l, h;
        split_words(a, b, &l, &h);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + v), l);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + k + v), h);
      }
      sums.bias += lo_e;
    }
    return sums;
  }
  if (s.unit_coords == 1) {
    for (size_t u = first; u < last; ++u) {
      const __m256i e =
          s.bits == 4
              ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lut + u * 16))
              : _mm256_broadcastsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(lut + u * 8)));
      sums.bias += nibble_unit(e, planes + u / 4 * 128 + 16 * (u % 4));
    }
    return sums;
  }
  // Combined units: value v of coordinate c of the unit is entry
  // c k + ((v >> (b c)) & mask) of the unit's 8 entries; values 0..7 in one
  // register, 8..15 in another.
  const size_t c_count = s.unit_coords;
  const unsigned mask = (1u << s.bits) - 1;
  __m256i index[4][2];
  for (size_t c = 0; c < c_count; ++c) {
    alignas(32) int32_t at[16];
    for (unsigned v = 0; v < 16; ++v) {
      at[v] = static_cast<int32_t>(c * k + ((v >> (s.bits * c)) & mask));
    }
    index[c][0] = _mm256_load_si256(reinterpret_cast<const __m256i*>(at));
    index[c][1] = _mm256_load_si256(reinterpret_cast<const __m256i*>(at + 8));
  }
  const __m256i bytes = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, -1, -1, -1, -1,
                                         0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, -1, -1, -1, -1);
  const __m256i pairs = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (size_t u = first; u < last; ++u) {
    const size_t j0 = u * c_count;
    alignas(16) int16_t part[8] = {};
    const int16_t* src = lut + j0 * k;
    if (j0 + c_count > n) {
      // The last unit's missing coordinates add nothing.
      std::memcpy(part, src, (n - j0) * k * sizeof(int16_t));
      src = part;
    }
    const __m256i w =
        _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    __m256i e0 = _mm256_setzero_si256(), e1 = _mm256_setzero_si256();
    for (size_t c = 0; c < c_count; ++c) {
      e0 = _mm256_add_epi32(e0, _mm256_permutevar8x32_epi32(w, index[c][0]));
      e1 = _mm256_add_epi32(e1, _mm256_permutevar8x32_epi32(w, index[c][1]));
    }
    __m256i m = _mm256_min_epi32(e0, e1);
    m = _mm256_min_epi32(m, _mm256_permute2x128_si256(m, m, 1));
    m = _mm256_min_epi32(m, _mm256_shuffle_epi32(m, 0x4E));
    m = _mm256_min_epi32(m, _mm256_shuffle_epi32(m, 0xB1));
    sums.bias += _mm256_cvtsi256_si32(m);
    // Per lane: the lo, hi and top bytes of four values as three words.
    const __m256i y0 = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(_mm256_sub_epi32(e0, m), bytes), pairs);
    const __m256i y1 = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(_mm256_sub_epi32(e1, m), bytes), pairs);
    // lo of values 0..15 | top of 0..15, and hi of 0..15 | zeros.
    const __m256i lo_top = _mm256_unpacklo_epi64(y0, y1);
    const __m256i hi = _mm256_unpackhi_epi64(y0, y1);
    uint8_t* lo = planes + u / 4 * 128 + 16 * (u % 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm256_castsi256_si128(lo_top));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lo + 64), _mm256_castsi256_si128(hi));
    const __m128i t = _mm256_extracti128_si256(lo_top, 1);
    if (!_mm_testz_si128(t, t)) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(top + 16 * u), t);
      sums.need_top = true;
    }
  }
  return sums;
}

MIVO_TARGET_AVX2 void scan_rows_avx2(const float* lut, size_t n, size_t k, float* rows) {
  for (size_t j = 0; j < n; ++j) {
    const float* row = lut + j * k;
    __m256i r;
    if (k == 16) {
      _mm256_storeu_ps(rows + 16 * j, _mm256_loadu_ps(row));
      _mm256_storeu_ps(rows + 16 * j + 8, _mm256_loadu_ps(row + 8));
      continue;
    } else if (k == 8) {
      r = _mm256_castps_si256(_mm256_loadu_ps(row));
    } else if (k == 4) {
      r = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
    } else if (k == 2) {
      int64_t pair;
      std::memcpy(&pair, row, sizeof(pair));
      r = _mm256_set1_epi64x(pair);
    } else {
      r = _mm256_castps_si256(_mm256_set1_ps(row[0]));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows + 16 * j), r);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows + 16 * j + 8), r);
  }
}

}  // namespace mivo::detail
