// Accelerated table scoring. One template per MSE width B (1..8): a group of
// eight indices always fills exactly B whole bytes, so group g starts at byte
// B*g and index 8g + t sits at bits B*t of those bytes.
//
// The f32 kernels keep eight lane sums, lane t taking coordinates 8g + t in
// group order. The one-code kernels form each group's eight entries as the
// product of eight rotated coordinates and eight centroids (the table's
// entries bit for bit) and add them to one vector of lanes. score_ip_encoded's
// AVX2 body and the tiled batch kernels read the table into eight scalar lane
// sums; every lane adds its own terms in its own order, so all of them return
// the same bits, and packed and unpacked scoring of one code agree.
//
// The integer kernels add lut_i16 entries (read, or formed from the factors as
// the table was) exactly; with an exact sum the order is free.
//
// The batch kernels score many records at once: tiles of codes over blocks of
// the table; byte shuffles over 32 transposed codes fetch the entries of f32
// tables of at most 16 levels (B <= 4) and of 16-bit tables of at most 128
// (B <= 7); wider f32 tables go code by code through the one-code kernel.
// Each road's order is kept, so a batch returns exactly what one-code scoring
// returns.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "common/platform.h"
#include "quantizer/score_kernels.h"

namespace mivo::detail {
namespace {

template <int B>
constexpr size_t kLevels = size_t{1} << B;
template <int B>
constexpr uint64_t kMask = (uint64_t{1} << B) - 1;

// Widths whose group is 1, 2, 4 or 8 bytes load it with one instruction; the
// others load 8 bytes where that stays inside the packed stream, and exactly B
// bytes for the last groups.
template <int B>
constexpr bool kExactLoadIsOneLoad = (B == 1 || B == 2 || B == 4 || B == 8);

template <int B>
size_t groups_with_wide_load(size_t n) {
  const size_t groups = n / 8;
  if constexpr (kExactLoadIsOneLoad<B>) {
    return groups;
  } else {
    const size_t len = (n * B + 7) / 8;
    if (len < 8) return 0;
    return std::min(groups, (len - 8) / B + 1);
  }
}

template <int B, bool kWide>
MIVO_ALWAYS_INLINE uint64_t load_group(const uint8_t* p) {
  uint64_t x = 0;
  if constexpr (kWide && !kExactLoadIsOneLoad<B>) {
    std::memcpy(&x, p, 8);
  } else {
    std::memcpy(&x, p, B);
  }
  return x;
}

// Index j of the bit stream, reading the next byte only when the index
// straddles a byte boundary.
template <int B>
MIVO_ALWAYS_INLINE size_t stream_index(const uint8_t* packed, size_t j) {
  const size_t bit = j * B;
  const size_t byte = bit / 8;
  const unsigned shift = bit % 8;
  uint32_t v = packed[byte];
  if (shift + B > 8) v |= uint32_t{packed[byte + 1]} << 8;
  return (v >> shift) & kMask<B>;
}

template <int B, int T>
MIVO_ALWAYS_INLINE size_t lane_index(uint64_t bits) {
  return T * kLevels<B> + ((bits >> (B * T)) & kMask<B>);
}

// ---- f32 lane sums ------------------------------------------------------------

struct Lanes {
  float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

template <int B, bool kWide>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void add_groups_f32(const float* lut, const uint8_t* packed,
                                                        size_t g0, size_t g1, Lanes& lanes) {
  float a0 = lanes.a[0], a1 = lanes.a[1], a2 = lanes.a[2], a3 = lanes.a[3];
  float a4 = lanes.a[4], a5 = lanes.a[5], a6 = lanes.a[6], a7 = lanes.a[7];
  const float* row = lut + g0 * 8 * kLevels<B>;
  for (size_t g = g0; g < g1; ++g, row += 8 * kLevels<B>) {
    const uint64_t x = load_group<B, kWide>(packed + B * g);
    a0 += row[lane_index<B, 0>(x)];
    a1 += row[lane_index<B, 1>(x)];
    a2 += row[lane_index<B, 2>(x)];
    a3 += row[lane_index<B, 3>(x)];
    a4 += row[lane_index<B, 4>(x)];
    a5 += row[lane_index<B, 5>(x)];
    a6 += row[lane_index<B, 6>(x)];
    a7 += row[lane_index<B, 7>(x)];
  }
  lanes.a[0] = a0, lanes.a[1] = a1, lanes.a[2] = a2, lanes.a[3] = a3;
  lanes.a[4] = a4, lanes.a[5] = a5, lanes.a[6] = a6, lanes.a[7] = a7;
}

// Groups [g0, g1) of one packed code into its lanes.
template <int B>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void add_group_range_f32(const float* lut,
                                                             const uint8_t* packed, size_t g0,
                                                             size_t g1, size_t wide, Lanes& lanes) {
  const size_t split = std::clamp(wide, g0, g1);
  add_groups_f32<B, true>(lut, packed, g0, split, lanes);
  add_groups_f32<B, false>(lut, packed, split, g1, lanes);
}

// ((0 + A0) + A1) ... + A7, left to right.
MIVO_ALWAYS_INLINE float lane_total(const Lanes& lanes) {
  float s = 0.0f;
  for (float v : lanes.a) s = s + v;
  return s;
}

// The eight +-1 factors of every sign byte (+1 where the bit is set), so that
// a full sign byte costs one load instead of computing its factors.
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

// The sign-sketch term in lane order. Full sign bytes go to eight lanes by
// fused multiply-add with +-1; the partial last byte is summed on its own and
// added to S times e; bytes past the n-th bit are never read.
struct SignShape {
  size_t full = 0;     // sign bytes with all eight bits below n
  bool partial = false;  // one more byte with fewer bits

  SignShape(size_t n, size_t sign_len) {
    const size_t bytes = std::min(sign_len, (n + 7) / 8);
    full = std::min(bytes, n / 8);
    partial = full < bytes;
  }
};

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256 sign_lanes(const float* projected, const uint8_t* signs,
                                                      size_t full) {
  __m256 acc = _mm256_setzero_ps();
  for (size_t t = 0; t < full; ++t) {
    acc = _mm256_fmadd_ps(_mm256_load_ps(kSignVectors.v[signs[t]]),
                          _mm256_loadu_ps(projected + 8 * t), acc);
  }
  return acc;
}

// S plus the sign term, given the lanes of the full sign bytes.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE float finish_signs(float s, __m256 acc, const float* projected,
                                                       size_t n, const uint8_t* signs,
                                                       const SignShape& shape, float e) {
  if (shape.partial) {
    float part = 0.0f;
    for (size_t j = 8 * shape.full; j < n; ++j) {
      part = part + kSignVectors.v[signs[shape.full]][j % 8] * projected[j];
    }
    s = s + part * e;
  }
  alignas(32) float h_lanes[8];
  _mm256_store_ps(h_lanes, acc);
  float h = 0.0f;
  for (float v : h_lanes) h = h + v;
  return s + e * h;
}

MIVO_TARGET_AVX2 float finish_with_signs(float s, const float* projected, size_t n,
                                         const uint8_t* signs, size_t sign_len, float e) {
  const SignShape shape(n, sign_len);
  return finish_signs(s, sign_lanes(projected, signs, shape.full), projected, n, signs, shape, e);
}

// S: the lane total, then the coordinates after the last full group in order.
template <int B>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE float packed_table_total(const PreparedQuery& p,
                                                             const uint8_t* packed,
                                                             const Lanes& lanes) {
  const size_t n = p.n();
  const float* lut = p.lut.data();
  float s = lane_total(lanes);
  for (size_t j = n / 8 * 8; j < n; ++j) s = s + lut[j * kLevels<B> + stream_index<B>(packed, j)];
  return s;
}

template <int B>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE float finish_packed_f32(const PreparedQuery& p,
                                                            const uint8_t* packed,
                                                            const Lanes& lanes,
                                                            const uint8_t* signs, size_t sign_len,
                                                            float e) {
  return finish_with_signs(packed_table_total<B>(p, packed, lanes), p.projected.data(), p.n(),
                           signs, sign_len, e);
}

MIVO_ALWAYS_INLINE float load_gamma(const uint8_t* record, const CodeRecordLayout& layout) {
  float gamma;
  std::memcpy(&gamma, record + layout.gamma_offset(), 4);
  return gamma;
}

MIVO_TARGET_AVX2 float score_encoded_avx2(const PreparedQuery& p, const uint16_t* idx,
                                          const uint8_t* signs, size_t sign_len, float e) {
  const size_t n = p.n();
  const size_t k = p.k;
  const float* lut = p.lut.data();
  float a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
  const size_t groups = n / 8;
  for (size_t g = 0; g < groups; ++g) {
    const float* row = lut + g * 8 * k;
    const uint16_t* i = idx + 8 * g;
    a0 += row[0 * k + i[0]];
    a1 += row[1 * k + i[1]];
    a2 += row[2 * k + i[2]];
    a3 += row[3 * k + i[3]];
    a4 += row[4 * k + i[4]];
    a5 += row[5 * k + i[5]];
    a6 += row[6 * k + i[6]];
    a7 += row[7 * k + i[7]];
  }
  const Lanes lanes{{a0, a1, a2, a3, a4, a5, a6, a7}};
  float s = lane_total(lanes);
  for (size_t j = groups * 8; j < n; ++j) s = s + lut[j * k + idx[j]];
  return finish_with_signs(s, p.projected.data(), n, signs, sign_len, e);
}

// ---- 16-bit table -------------------------------------------------------------

template <int B, bool kWide>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void add_groups_i16(const int16_t* lut, const uint8_t* packed,
                                                        size_t g0, size_t g1, int64_t& sum) {
  int64_t s0 = 0, s1 = 0;
  const int16_t* row = lut + g0 * 8 * kLevels<B>;
  for (size_t g = g0; g < g1; ++g, row += 8 * kLevels<B>) {
    const uint64_t x = load_group<B, kWide>(packed + B * g);
    s0 += row[lane_index<B, 0>(x)];
    s1 += row[lane_index<B, 1>(x)];
    s0 += row[lane_index<B, 2>(x)];
    s1 += row[lane_index<B, 3>(x)];
    s0 += row[lane_index<B, 4>(x)];
    s1 += row[lane_index<B, 5>(x)];
    s0 += row[lane_index<B, 6>(x)];
    s1 += row[lane_index<B, 7>(x)];
  }
  sum += s0 + s1;
}

template <int B>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void add_group_range_i16(const int16_t* lut,
                                                             const uint8_t* packed, size_t g0,
                                                             size_t g1, size_t wide, int64_t& sum) {
  const size_t split = std::clamp(wide, g0, g1);
  add_groups_i16<B, true>(lut, packed, g0, split, sum);
  add_groups_i16<B, false>(lut, packed, split, g1, sum);
}

template <int B>
MIVO_ALWAYS_INLINE float finish_packed_i16(const PreparedQuery& p, const uint8_t* packed,
                                           int64_t sum) {
  const size_t n = p.n();
  const int16_t* lut = p.lut_i16.data();
  for (size_t j = n / 8 * 8; j < n; ++j) sum += lut[j * kLevels<B> + stream_index<B>(packed, j)];
  return static_cast<float>(sum) * p.lut_scale;
}

// ---- one code, entries formed from the factors of the table -------------------
//
// lut[j k + c] is the f32 product rotated[j] * centroids[c], so the kernels
// form the eight entries of a group with one multiplication of eight rotated
// coordinates by eight centroids picked from registers (up to 16 levels) or
// gathered from the centroid array (at most 1 KiB), instead of eight reads
// from a table of n k entries that outgrows the first-level cache with n and
// k. The products are the table's entries bit for bit, and the f32 kernel adds
// them to the eight lanes (one vector) in group order, so the lane order holds.
// The sign lanes run in the same loop: their chain of fused multiply-adds and
// the chain of lane additions are independent and overlap.

// The eight indices of a group, one per 32-bit lane, from the group's bits x.
template <int B>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i group_indices(uint64_t x) {
  const __m256i mask = _mm256_set1_epi32(static_cast<int>(kMask<B>));
  if constexpr (B == 8) {
    return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(x)));
  } else if constexpr (B <= 4) {
    const __m256i v = _mm256_set1_epi32(static_cast<int>(x));
    const __m256i shifts = _mm256_setr_epi32(0, B, 2 * B, 3 * B, 4 * B, 5 * B, 6 * B, 7 * B);
    return _mm256_and_si256(_mm256_srlv_epi32(v, shifts), mask);
  } else {
    // Lane t takes the two bytes holding bits B t .. B t + B - 1, then shifts.
    const __m256i v = _mm256_set1_epi64x(static_cast<long long>(x));
    constexpr auto lo = [](int t) { return static_cast<char>(B * t / 8); };
    constexpr auto hi = [](int t) { return static_cast<char>(B * t / 8 + 1); };
    constexpr char z = static_cast<char>(0x80);
    const __m256i bytes = _mm256_setr_epi8(
        lo(0), hi(0), z, z, lo(1), hi(1), z, z, lo(2), hi(2), z, z, lo(3), hi(3), z, z,
        lo(4), hi(4), z, z, lo(5), hi(5), z, z, lo(6), hi(6), z, z, lo(7), hi(7), z, z);
    const __m256i shifts = _mm256_setr_epi32(0, B % 8, 2 * B % 8, 3 * B % 8, 4 * B % 8,
                                             5 * B % 8, 6 * B % 8, 7 * B % 8);
    return _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(v, bytes), shifts), mask);
  }
}

// centroids[idx] per lane: permutes within one or two registers of eight
// levels for B <= 4, a gather from the (first-level cached) array above.
template <int B>
struct Levels {
  __m256 lo, hi;
  const float* all;

  MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE explicit Levels(const float* centroids) : all(centroids) {
    lo = _mm256_loadu_ps(centroids);
    hi = B == 4 ? _mm256_loadu_ps(centroids + 8) : lo;
  }

  MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256 at(__m256i idx) const {
    if constexpr (B <= 3) {
      return _mm256_permutevar8x32_ps(lo, idx);
    } else if constexpr (B == 4) {
      // Index bit 3 moved to the sign bit picks the upper eight levels.
      return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, idx),
                              _mm256_permutevar8x32_ps(hi, idx),
                              _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
    } else {
      return _mm256_i32gather_ps(all, idx, 4);
    }
  }
};

// The eight table entries of group g: rotated[8g + t] * centroids[idx_t].
template <int B, bool kWide>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256 group_entries(const Levels<B>& levels,
                                                         const float* rotated,
                                                         const uint8_t* packed, size_t g) {
  const __m256i idx = group_indices<B>(load_group<B, kWide>(packed + B * g));
  return _mm256_mul_ps(_mm256_loadu_ps(rotated + 8 * g), levels.at(idx));
}

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256 sign_step(__m256 acc, const float* projected,
                                                     const uint8_t* signs, size_t t) {
  return _mm256_fmadd_ps(_mm256_load_ps(kSignVectors.v[signs[t]]),
                         _mm256_loadu_ps(projected + 8 * t), acc);
}

template <int B>
MIVO_TARGET_AVX2 float score_packed_f32_b(const PreparedQuery& p, const uint8_t* packed,
                                          const uint8_t* signs, size_t sign_len, float e) {
  const size_t n = p.n();
  const size_t groups = n / 8;
  const size_t wide = groups_with_wide_load<B>(n);
  const SignShape shape(n, sign_len);
  const Levels<B> levels(p.centroids.data());
  const float* rotated = p.rotated.data();
  const float* projected = p.projected.data();
  __m256 acc = _mm256_setzero_ps(), sacc = _mm256_setzero_ps();
  // Sign byte t covers the coordinates of group t.
  const size_t both = std::min(wide, shape.full);
  size_t g = 0;
  for (; g < both; ++g) {
    acc = _mm256_add_ps(acc, group_entries<B, true>(levels, rotated, packed, g));
    sacc = sign_step(sacc, projected, signs, g);
  }
  for (; g < wide; ++g) acc = _mm256_add_ps(acc, group_entries<B, true>(levels, rotated, packed, g));
  for (; g < groups; ++g) {
    acc = _mm256_add_ps(acc, group_entries<B, false>(levels, rotated, packed, g));
  }
  for (size_t t = both; t < shape.full; ++t) sacc = sign_step(sacc, projected, signs, t);
  Lanes lanes;
  _mm256_storeu_ps(lanes.a, acc);
  return finish_signs(packed_table_total<B>(p, packed, lanes), sacc, projected, n, signs, shape,
                      e);
}

// lut_i16 entries of group g as 32-bit integers, formed as lut_to_i16 forms
// them: the entry times lut_inv_scale, rounded half away from zero, clamped
// to -32768..32767, NaN to 0.
template <int B, bool kWide>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i group_entries_i16(const Levels<B>& levels,
                                                              const float* rotated, __m256 inv,
                                                              const uint8_t* packed, size_t g) {
  const __m256 y = _mm256_mul_ps(group_entries<B, kWide>(levels, rotated, packed, g), inv);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 trunc = _mm256_round_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  // y - trunc(y) is exact; a fraction of at least one half rounds away.
  const __m256 frac = _mm256_andnot_ps(sign, _mm256_sub_ps(y, trunc));
  const __m256 away = _mm256_and_ps(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ),
                                    _mm256_or_ps(_mm256_and_ps(y, sign), _mm256_set1_ps(1.0f)));
  __m256 r = _mm256_add_ps(trunc, away);
  r = _mm256_max_ps(_mm256_min_ps(r, _mm256_set1_ps(32767.0f)), _mm256_set1_ps(-32768.0f));
  r = _mm256_and_ps(r, _mm256_cmp_ps(y, y, _CMP_ORD_Q));
  return _mm256_cvttps_epi32(r);
}

// 32-bit lanes hold at most this many entries of magnitude <= 32768 exactly.
constexpr size_t kI16LaneGroups = size_t{1} << 15;

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE int64_t widen_sum(__m256i v) {
  const __m256i lo = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(v));
  const __m256i hi = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1));
  const __m256i s = _mm256_add_epi64(lo, hi);
  return _mm256_extract_epi64(s, 0) + _mm256_extract_epi64(s, 1) + _mm256_extract_epi64(s, 2) +
         _mm256_extract_epi64(s, 3);
}

// Sum of the entries of all n / 8 groups, eight 32-bit entries per group from
// source.entries<kWide>(g) (kWide for the first `wide` groups): 32-bit lanes,
// widened before they could overflow.
template <class Source>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE int64_t add_all_groups_i16(const Source& source, size_t n,
                                                               size_t wide) {
  const size_t groups = n / 8;
  int64_t sum = 0;
  for (size_t b0 = 0; b0 < groups; b0 += kI16LaneGroups) {
    const size_t b1 = std::min(groups, b0 + kI16LaneGroups);
    const size_t split = std::clamp(wide, b0, b1);
    __m256i acc = _mm256_setzero_si256();
    for (size_t g = b0; g < split; ++g) {
      acc = _mm256_add_epi32(acc, source.template entries<true>(g));
    }
    for (size_t g = split; g < b1; ++g) {
      acc = _mm256_add_epi32(acc, source.template entries<false>(g));
    }
    sum += widen_sum(acc);
  }
  return sum;
}

// Entries formed from the factors of the table (B = 4).
template <int B>
struct FormedEntries {
  Levels<B> levels;
  const float* rotated;
  __m256 inv;
  const uint8_t* packed;

  template <bool kWide>
  MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i entries(size_t g) const {
    return group_entries_i16<B, kWide>(levels, rotated, inv, packed, g);
  }
};

// ---- one code, 16-bit table rows by byte shuffles (B <= 3) ------------------
//
// With at most 8 levels, the rows of a group's eight coordinates (8 k words,
// 16 k bytes) fill R = k / 2 registers: register r holds rows 8r/R .. of
// which each 128-bit half holds 4/R. One byte shuffle per register moves each
// of its rows' entries into the top 16 bits of a 32-bit slot of the same half;
// the registers fill distinct slots, which constant dword blends put together,
// and an arithmetic shift by 16 sign-extends all eight entries. The slots hold
// the coordinates in a fixed permutation, which the exact sum does not see.
template <int B>
constexpr int kRowRegs = static_cast<int>(kLevels<B>) / 2;
template <int B>
constexpr int kRowsPerHalf = 4 / kRowRegs<B>;

// Coordinate of the group whose entry lands in slot s (0..3) of half h.
template <int B>
constexpr int slot_coordinate(int h, int s) {
  const int r = s / kRowsPerHalf<B>, u = s % kRowsPerHalf<B>;
  return r * 2 * kRowsPerHalf<B> + h * kRowsPerHalf<B> + u;
}

// Shuffle control of slot s (either half): bytes 0 and 1 zero (index 0x80),
// bytes 2 and 3 the first two bytes of its row within the half, row
// s mod (4/R), to which the index adds twice its value.
template <int B>
constexpr int slot_control(int s) {
  const int first = 2 * (s % kRowsPerHalf<B>) * static_cast<int>(kLevels<B>);
  return 0x8080 | first << 16 | (first + 1) << 24;
}

// Dword blend mask taking from register r the slots it fills (both halves).
template <int B>
constexpr int slot_blend(int r) {
  int mask = 0;
  for (int s = 0; s < 4; ++s) {
    if (s / kRowsPerHalf<B> == r) mask |= (1 << s) | (1 << (4 + s));
  }
  return mask;
}

template <int B, int... S>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i slot_shifts(std::integer_sequence<int, S...>) {
  return _mm256_setr_epi32(B * slot_coordinate<B>(S / 4, S % 4)...);
}

template <int B, int R>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i blend_rows(const int16_t* rows, __m256i control,
                                                       __m256i acc) {
  const __m256i row =
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + 16 * R)),
                          control);
  if constexpr (R == 0) {
    return row;
  } else {
    constexpr int kSlots = slot_blend<B>(R);
    return _mm256_blend_epi32(acc, row, kSlots);
  }
}

template <int B, int... R>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i gather_rows(const int16_t* rows, __m256i control,
                                                        std::integer_sequence<int, R...>) {
  __m256i acc = _mm256_setzero_si256();
  ((acc = blend_rows<B, R>(rows, control, acc)), ...);
  return acc;
}

// The eight lut_i16 entries of group g, sign-extended, in slot order.
template <int B>
struct RowEntries {
  const int16_t* lut;
  const uint8_t* packed;

  template <bool kWide>
  MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i entries(size_t g) const {
    static_assert(B <= 3);
    const uint64_t x = load_group<B, kWide>(packed + B * g);
    const __m256i idx = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(x)),
                          slot_shifts<B>(std::make_integer_sequence<int, 8>{})),
        _mm256_set1_epi32(static_cast<int>(kMask<B>)));
    constexpr int c0 = slot_control<B>(0), c1 = slot_control<B>(1);
    constexpr int c2 = slot_control<B>(2), c3 = slot_control<B>(3);
    const __m256i control =
        _mm256_add_epi32(_mm256_setr_epi32(c0, c1, c2, c3, c0, c1, c2, c3),
                         _mm256_mullo_epi32(idx, _mm256_set1_epi32(0x02020000)));
    const __m256i slots = gather_rows<B>(lut + g * 8 * kLevels<B>, control,
                                         std::make_integer_sequence<int, kRowRegs<B>>{});
    return _mm256_srai_epi32(slots, 16);
  }
};

// Up to 8 levels the entries come from lut_i16 by row shuffles; with 16 they
// are formed from registers; wider tables need a gather per group, and with
// the rounding on top that was no faster than reading lut_i16 in eight scalar
// loads, so those read it.
template <int B>
MIVO_TARGET_AVX2 float score_packed_i16_b(const PreparedQuery& p, const uint8_t* packed) {
  const size_t n = p.n();
  const size_t wide = groups_with_wide_load<B>(n);
  int64_t sum = 0;
  if constexpr (B <= 3) {
    sum = add_all_groups_i16(RowEntries<B>{p.lut_i16.data(), packed}, n, wide);
  } else if constexpr (B == 4) {
    const FormedEntries<B> formed{Levels<B>(p.centroids.data()), p.rotated.data(),
                                  _mm256_set1_ps(p.lut_inv_scale), packed};
    sum = add_all_groups_i16(formed, n, wide);
  } else {
    add_group_range_i16<B>(p.lut_i16.data(), packed, 0, n / 8, wide, sum);
  }
  return finish_packed_i16<B>(p, packed, sum);
}

// ---- batches --------------------------------------------------------------------
//
// A tile of codes is scored block by block of the table: every code of the tile
// adds its coordinates of one block before the next block starts, so a block
// of the table is read from the first-level cache by all codes of the tile
// instead of each code streaming the whole table. Each lookup touches a random
// line of the block, so the tile must be large enough that the lines are
// reused: with rows of K entries of e bytes a block line is hit about
// tile * 64 / (K * e) times, and the tile is sized for about 16.
// Every code keeps its own lanes and adds its groups in order, so each result
// is bit for bit the one-code kernel's.
constexpr size_t kTableBlockBytes = 16 * 1024;

template <int B, size_t kEntryBytes>
constexpr size_t kTileCodes = std::clamp<size_t>(16 * kLevels<B> * kEntryBytes / 64, 8, 64);

template <int B, size_t kEntryBytes>
constexpr size_t kBlockGroups =
    std::max<size_t>(1, kTableBlockBytes / (8 * kLevels<B> * kEntryBytes));

// While a tile is scored, the next tile's codes are prefetched a block at a
// time, the part each block is about to need, so the codes stream in at the
// pace they are used rather than in one burst that overflows the miss buffers.
struct Prefetcher {
  const uint8_t* ahead = nullptr;  // the next tile's first record, or null
  size_t codes = 0;                // records in the next tile
  size_t stride = 0;

  MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void code_bytes(size_t c, size_t offset) const {
    if (c < codes) {
      _mm_prefetch(reinterpret_cast<const char*>(ahead + c * stride + offset), _MM_HINT_T0);
    }
  }
};

Prefetcher next_tile(const uint8_t* records, size_t stride, size_t first, size_t tile,
                     size_t count) {
  Prefetcher pf;
  pf.stride = stride;
  if (first + tile < count) {
    pf.ahead = records + (first + tile) * stride;
    pf.codes = std::min(tile, count - first - tile);
  }
  return pf;
}

// Each code's sign lanes are one chain of dependent fused multiply-adds, one
// per sign byte; a tile's codes are finished eight at a time with their
// chains interleaved, which hides the latency. Every code still adds its own
// bytes in order, so the bits are the one-code kernel's.
template <int B>
MIVO_TARGET_AVX2 void finish_tile_f32(const PreparedQuery& p, const uint8_t* base, size_t stride,
                                      const CodeRecordLayout& layout, const Lanes* lanes,
                                      size_t tile, double* out) {
  const size_t n = p.n();
  const float* projected = p.projected.data();
  const SignShape shape(n, layout.signs_len);
  constexpr size_t kChains = 8;
  size_t c = 0;
  for (; c + kChains <= tile; c += kChains) {
    const uint8_t* sg[kChains];
    for (size_t i = 0; i < kChains; ++i) sg[i] = base + (c + i) * stride + layout.packed_len;
    __m256 acc[kChains];
    for (size_t i = 0; i < kChains; ++i) acc[i] = _mm256_setzero_ps();
    for (size_t t = 0; t < shape.full; ++t) {
      const __m256 proj = _mm256_loadu_ps(projected + 8 * t);
      for (size_t i = 0; i < kChains; ++i) {
        acc[i] = _mm256_fmadd_ps(_mm256_load_ps(kSignVectors.v[sg[i][t]]), proj, acc[i]);
      }
    }
    for (size_t i = 0; i < kChains; ++i) {
      const uint8_t* rec = base + (c + i) * stride;
      const float e = load_gamma(rec, layout) * p.qjl_factor;
      out[c + i] = finish_signs(packed_table_total<B>(p, rec, lanes[c + i]), acc[i], projected, n,
                                sg[i], shape, e);
    }
  }
  for (; c < tile; ++c) {
    const uint8_t* rec = base + c * stride;
    const float e = load_gamma(rec, layout) * p.qjl_factor;
    out[c] = finish_packed_f32<B>(p, rec, lanes[c], rec + layout.packed_len, layout.signs_len, e);
  }
}

template <int B>
MIVO_TARGET_AVX2 void batch_f32_b(const PreparedQuery& p, const uint8_t* records, size_t stride,
                                  const CodeRecordLayout& layout, double* out, size_t count) {
  constexpr size_t kTile = kTileCodes<B, sizeof(float)>;
  constexpr size_t kBlock = kBlockGroups<B, sizeof(float)>;
  const size_t n = p.n();
  const size_t groups = n / 8;
  const size_t wide = groups_with_wide_load<B>(n);
  const float* lut = p.lut.data();
  Lanes lanes[kTile];
  for (size_t first = 0; first < count; first += kTile) {
    const size_t tile = std::min(kTile, count - first);
    const uint8_t* base = records + first * stride;
    const Prefetcher pf = next_tile(records, stride, first, tile, count);
    for (size_t c = 0; c < tile; ++c) lanes[c] = Lanes{};
    for (size_t g0 = 0; g0 < groups; g0 += kBlock) {
      const size_t g1 = std::min(groups, g0 + kBlock);
      for (size_t c = 0; c < tile; ++c) {
        pf.code_bytes(c, B * g0);
        add_group_range_f32<B>(lut, base + c * stride, g0, g1, wide, lanes[c]);
      }
    }
    for (size_t c = 0; c < pf.codes; ++c) {
      pf.code_bytes(c, layout.packed_len);
      pf.code_bytes(c, layout.gamma_offset());
    }
    finish_tile_f32<B>(p, base, stride, layout, lanes, tile, out + first);
  }
}

template <int B>
MIVO_TARGET_AVX2 void batch_i16_b(const PreparedQuery& p, const uint8_t* records, size_t stride,
                                  const CodeRecordLayout& layout, double* out, size_t count) {
  (void)layout;
  constexpr size_t kTile = kTileCodes<B, sizeof(int16_t)>;
  constexpr size_t kBlock = kBlockGroups<B, sizeof(int16_t)>;
  const size_t n = p.n();
  const size_t groups = n / 8;
  const size_t wide = groups_with_wide_load<B>(n);
  const int16_t* lut = p.lut_i16.data();
  int64_t sums[kTile];
  for (size_t first = 0; first < count; first += kTile) {
    const size_t tile = std::min(kTile, count - first);
    const uint8_t* base = records + first * stride;
    const Prefetcher pf = next_tile(records, stride, first, tile, count);
    for (size_t c = 0; c < tile; ++c) sums[c] = 0;
    for (size_t g0 = 0; g0 < groups; g0 += kBlock) {
      const size_t g1 = std::min(groups, g0 + kBlock);
      for (size_t c = 0; c < tile; ++c) {
        pf.code_bytes(c, B * g0);
        add_group_range_i16<B>(lut, base + c * stride, g0, g1, wide, sums[c]);
      }
    }
    for (size_t c = 0; c < tile; ++c) {
      out[first + c] = finish_packed_i16<B>(p, base + c * stride, sums[c]);
    }
  }
}

// ---- tables of up to 16 levels, 32 codes at a time, by byte shuffles ------------
//
// Thirty-two codes are read 16 B bytes (16 groups, 128 coordinates) at a time
// and transposed, so that one register holds byte p of that stretch of codes
// 0..15 in its low half and of codes 16..31 in its high half. The index of
// coordinate 8g + t is cut out of bytes B g + (B t) / 8 (and the next one when
// it straddles) for all 32 codes at once and selects from a 16-entry byte
// table per half (vpshufb): one shuffle fetches one byte plane of 32 entries.
//
// f32 tables: four planes, reassembled into floats and added to the lane-t
// sums of the 32 codes, coordinates in group order: the same additions in the
// same order as the one-code kernel, so the same bits.
//
// 16-bit tables: two unsigned planes, the low byte and the high byte + 128,
// each 16 bytes for up to 16 levels and several 16-byte tables beyond, between
// which blends pick by the index bits above the fourth. The bytes are summed
// exactly in 16-bit lanes without widening: one lane sum adds the raw
// 16-bit words (the even code's byte with the odd code's byte on top) and
// another the odd code's byte alone, and even = raw - (odd << 8) recovers the
// even code's sum exactly while it stays below 2^16, that is for up to 257
// bytes of 255. The lanes are widened into 64-bit sums before they can hold
// more.
constexpr size_t kPlaneCodes = 32;
constexpr size_t kPlaneChunkGroups = 16;

// 16x16 byte transpose within each 128-bit half: in[i] holds 16 bytes of code
// i in its low half and 16 bytes of code 16 + i in its high half; out[r] gets
// byte r of codes 0..15 (low half) and of codes 16..31 (high half), code i at
// byte i % 16 of its half.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void transpose_16x16(const __m256i (&in)[16],
                                                         __m256i (&out)[16]) {
  __m256i s1[16], s2[16], s3[16];
  for (int m = 0; m < 8; ++m) {
    s1[m] = _mm256_unpacklo_epi8(in[2 * m], in[2 * m + 1]);      // bytes 0..7
    s1[8 + m] = _mm256_unpackhi_epi8(in[2 * m], in[2 * m + 1]);  // bytes 8..15
  }
  // s1[h * 8 + m]: words (code 2m, code 2m + 1) for bytes 8h .. 8h + 7.
  for (int h = 0; h < 2; ++h) {
    for (int p = 0; p < 4; ++p) {
      const __m256i a = s1[h * 8 + 2 * p], b = s1[h * 8 + 2 * p + 1];
      s2[h * 8 + p] = _mm256_unpacklo_epi16(a, b);      // bytes 8h + 0..3
      s2[h * 8 + 4 + p] = _mm256_unpackhi_epi16(a, b);  // bytes 8h + 4..7
    }
  }
  // s2[q * 4 + p]: dwords (codes 4p .. 4p + 3) for bytes 4q .. 4q + 3.
  for (int q = 0; q < 4; ++q) {
    for (int t = 0; t < 2; ++t) {
      const __m256i a = s2[q * 4 + 2 * t], b = s2[q * 4 + 2 * t + 1];
      s3[q * 4 + t] = _mm256_unpacklo_epi32(a, b);      // bytes 4q, 4q + 1
      s3[q * 4 + 2 + t] = _mm256_unpackhi_epi32(a, b);  // bytes 4q + 2, 4q + 3
    }
  }
  // s3[q * 4 + 2 * j + t]: qwords (codes 8t .. 8t + 7) for bytes 4q + 2j, + 1.
  for (int q = 0; q < 4; ++q) {
    for (int j = 0; j < 2; ++j) {
      const __m256i a = s3[q * 4 + 2 * j], b = s3[q * 4 + 2 * j + 1];
      out[4 * q + 2 * j] = _mm256_unpacklo_epi64(a, b);
      out[4 * q + 2 * j + 1] = _mm256_unpackhi_epi64(a, b);
    }
  }
}

// Chunk c (bytes 16 B c .. 16 B c + 16 B - 1) of the 32 codes from `first`,
// transposed into bytes[0 .. 16 B). The same bytes of the next block's codes
// at `ahead` are prefetched into the second-level cache (null: none), so the
// next block streams in at the pace it is used, neither in one burst that
// overflows the miss buffers nor into a first-level cache the tables fill.
template <int B>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void load_transposed(const uint8_t* first, size_t stride,
                                                         const uint8_t* ahead, size_t c,
                                                         __m256i* bytes) {
  for (int m = 0; m < B; ++m) {
    const size_t offset = 16 * (B * c + m);
    __m256i in[16], out[16];
    for (int i = 0; i < 16; ++i) {
      const uint8_t* lo = first + i * stride + offset;
      const uint8_t* hi = first + (16 + i) * stride + offset;
      in[i] = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
      if (ahead != nullptr) {
        _mm_prefetch(reinterpret_cast<const char*>(ahead + i * stride + offset), _MM_HINT_T1);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + (16 + i) * stride + offset),
                     _MM_HINT_T1);
      }
    }
    transpose_16x16(in, out);
    for (int r = 0; r < 16; ++r) bytes[16 * m + r] = out[r];
  }
}

// Index of lane T in group g (bytes[B g ...]) of 32 transposed codes.
template <int B, int T>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i plane_index(const __m256i* bytes, size_t g) {
  constexpr int kBit = B * T;
  constexpr int kByte = kBit / 8;
  constexpr int kShift = kBit % 8;
  const __m256i b0 = bytes[B * g + kByte];
  if constexpr (kShift + B <= 8) {
    const __m256i v = kShift == 0 ? b0 : _mm256_srli_epi16(b0, kShift);
    return _mm256_and_si256(v, _mm256_set1_epi8(static_cast<char>((1 << B) - 1)));
  } else {
    // 16-bit shifts move a neighbouring byte's bits into the top (right
    // shift) or bottom (left shift) of each byte; the masks drop them.
    constexpr int kLow = 8 - kShift;  // index bits from the first byte
    const __m256i lo = _mm256_and_si256(_mm256_srli_epi16(b0, kShift),
                                        _mm256_set1_epi8(static_cast<char>((1 << kLow) - 1)));
    const __m256i hi = _mm256_and_si256(
        _mm256_slli_epi16(bytes[B * g + kByte + 1], kLow),
        _mm256_set1_epi8(static_cast<char>(((1 << B) - 1) & ~((1 << kLow) - 1))));
    return _mm256_or_si256(lo, hi);
  }
}

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i plane_at(const uint8_t* planes, int q) {
  const auto* plane = reinterpret_cast<const __m128i*>(planes + 16 * q);
  return _mm256_broadcastsi128_si256(_mm_load_si128(plane));
}

// Byte layout of the four float registers an f32 lookup yields: register q,
// element e holds code 4q + e (e < 4) or 16 + 4q + e - 4 (e >= 4).
constexpr size_t plane_code(size_t q, size_t e) { return e < 4 ? 4 * q + e : 16 + 4 * q + e - 4; }

// Adds coordinates 8g + T, g in [0, 16), of the chunk to the lane-T sums of 32
// codes (acc: 32 floats in plane_code order).
template <int B, int T>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void f32_plane_lane(const __m256i* bytes, const uint8_t* planes,
                                                        float* acc) {
  __m256 a0 = _mm256_loadu_ps(acc), a1 = _mm256_loadu_ps(acc + 8);
  __m256 a2 = _mm256_loadu_ps(acc + 16), a3 = _mm256_loadu_ps(acc + 24);
  for (size_t g = 0; g < kPlaneChunkGroups; ++g) {
    const __m256i idx = plane_index<B, T>(bytes, g);
    const uint8_t* pl = planes + 64 * (8 * g + T);
    const __m256i p0 = _mm256_shuffle_epi8(plane_at(pl, 0), idx);
    const __m256i p1 = _mm256_shuffle_epi8(plane_at(pl, 1), idx);
    const __m256i p2 = _mm256_shuffle_epi8(plane_at(pl, 2), idx);
    const __m256i p3 = _mm256_shuffle_epi8(plane_at(pl, 3), idx);
    const __m256i w01_lo = _mm256_unpacklo_epi8(p0, p1), w01_hi = _mm256_unpackhi_epi8(p0, p1);
    const __m256i w23_lo = _mm256_unpacklo_epi8(p2, p3), w23_hi = _mm256_unpackhi_epi8(p2, p3);
    a0 = _mm256_add_ps(a0, _mm256_castsi256_ps(_mm256_unpacklo_epi16(w01_lo, w23_lo)));
    a1 = _mm256_add_ps(a1, _mm256_castsi256_ps(_mm256_unpackhi_epi16(w01_lo, w23_lo)));
    a2 = _mm256_add_ps(a2, _mm256_castsi256_ps(_mm256_unpacklo_epi16(w01_hi, w23_hi)));
    a3 = _mm256_add_ps(a3, _mm256_castsi256_ps(_mm256_unpackhi_epi16(w01_hi, w23_hi)));
  }
  _mm256_storeu_ps(acc, a0);
  _mm256_storeu_ps(acc + 8, a1);
  _mm256_storeu_ps(acc + 16, a2);
  _mm256_storeu_ps(acc + 24, a3);
}

template <int B, int... T>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void f32_plane_lanes(const __m256i* bytes,
                                                         const uint8_t* planes, float (*acc)[32],
                                                         std::integer_sequence<int, T...>) {
  (f32_plane_lane<B, T>(bytes, planes, acc[T]), ...);
}

// Lane sums of groups [0, 16 * chunks) of 32 codes, into lanes[0..31].
template <int B>
MIVO_TARGET_AVX2 void f32_plane_sums(const uint8_t* planes, size_t chunks, const uint8_t* first,
                                     size_t stride, const uint8_t* ahead, Lanes* lanes) {
  alignas(32) float acc[8][32] = {};
  for (size_t c = 0; c < chunks; ++c) {
    __m256i bytes[16 * B];
    load_transposed<B>(first, stride, ahead, c, bytes);
    f32_plane_lanes<B>(bytes, planes + c * 128 * 64, acc, std::make_integer_sequence<int, 8>{});
  }
  for (size_t q = 0; q < 4; ++q) {
    for (size_t e = 0; e < 8; ++e) {
      Lanes& l = lanes[plane_code(q, e)];
      for (int t = 0; t < 8; ++t) l.a[t] = acc[t][8 * q + e];
    }
  }
}

struct ByteSums {
  __m256i raw;  // 16-bit lanes: even byte + 256 * odd byte, summed
  __m256i odd;  // 16-bit lanes: odd byte, summed
};

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE ByteSums zero_sums() {
  return {_mm256_setzero_si256(), _mm256_setzero_si256()};
}

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void add_bytes(ByteSums& s, __m256i v) {
  s.raw = _mm256_add_epi16(s.raw, v);
  s.odd = _mm256_add_epi16(s.odd, _mm256_srli_epi16(v, 8));
}

// Adds the per-code sums held in `s` to sums[0..31] and clears `s`: byte i of
// half h is code 16 h + i.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void flush(ByteSums& s, int64_t* sums) {
  const __m256i even = _mm256_sub_epi16(s.raw, _mm256_slli_epi16(s.odd, 8));
  alignas(32) uint16_t e[16], o[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(e), even);
  _mm256_store_si256(reinterpret_cast<__m256i*>(o), s.odd);
  for (int q = 0; q < 16; ++q) {
    sums[2 * q] += e[q];
    sums[2 * q + 1] += o[q];
  }
  s = zero_sums();
}

// Entry idx (below 16 kTables) of a plane made of kTables 16-byte tables:
// a shuffle in each table, which reads only index bits 0..3 (bit 7 is clear),
// and blends on the higher bits, the top one choosing between the two halves.
// A 16-bit left shift brings a bit to the top of every byte at once.
template <int kTables>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i plane_entry(const uint8_t* plane, __m256i idx) {
  if constexpr (kTables == 1) {
    return _mm256_shuffle_epi8(plane_at(plane, 0), idx);
  } else {
    constexpr int kHalf = kTables / 2;
    constexpr int kTopBit = 3 + std::countr_zero(unsigned{kTables});
    return _mm256_blendv_epi8(plane_entry<kHalf>(plane, idx),
                              plane_entry<kHalf>(plane + 16 * kHalf, idx),
                              _mm256_slli_epi16(idx, 7 - kTopBit));
  }
}

template <int B>
constexpr int kI16PlaneTables = static_cast<int>(i16_plane_bytes(kLevels<B>) / 32);

template <int B, int T>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void i16_plane_lookup(const __m256i* bytes, size_t g,
                                                          const uint8_t* planes, ByteSums& lo,
                                                          ByteSums& hi) {
  constexpr int kTables = kI16PlaneTables<B>;
  const __m256i idx = plane_index<B, T>(bytes, g);
  const uint8_t* pl = planes + 32 * kTables * (8 * g + T);
  add_bytes(lo, plane_entry<kTables>(pl, idx));
  add_bytes(hi, plane_entry<kTables>(pl + 16 * kTables, idx));
}

template <int B, int... T>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void i16_plane_lanes(const __m256i* bytes,
                                                         const uint8_t* planes, ByteSums& lo,
                                                         ByteSums& hi,
                                                         std::integer_sequence<int, T...>) {
  for (size_t g = 0; g < kPlaneChunkGroups; ++g) {
    (i16_plane_lookup<B, T>(bytes, g, planes, lo, hi), ...);
  }
}

// The exact integer sums of coordinates [0, 128 * chunks) of 32 codes.
template <int B>
MIVO_TARGET_AVX2 void i16_plane_sums(const uint8_t* planes, size_t chunks, const uint8_t* first,
                                     size_t stride, const uint8_t* ahead, int64_t* sums) {
  // A chunk adds 128 bytes to every lane; two keep the even sums exact.
  constexpr size_t kFlushChunks = 2;
  int64_t low[kPlaneCodes] = {}, high[kPlaneCodes] = {};
  ByteSums lo = zero_sums(), hi = zero_sums();
  for (size_t c = 0; c < chunks; ++c) {
    __m256i bytes[16 * B];
    load_transposed<B>(first, stride, ahead, c, bytes);
    i16_plane_lanes<B>(bytes, planes + c * 128 * i16_plane_bytes(kLevels<B>), lo, hi,
                       std::make_integer_sequence<int, 8>{});
    if ((c + 1) % kFlushChunks == 0 || c + 1 == chunks) {
      flush(lo, low);
      flush(hi, high);
    }
  }
  // Entry = low byte + 256 * (biased high byte - 128).
  const int64_t bias = int64_t{128} * static_cast<int64_t>(chunks * 128);
  for (size_t i = 0; i < kPlaneCodes; ++i) sums[i] = low[i] + 256 * (high[i] - bias);
}

// The shuffle batch kernels (f32: B <= 4, 16-bit: B <= 7): blocks of 32
// codes through the shuffles for every whole chunk, then each code's remaining
// groups, tail and finish as the tiled kernels do them; codes after the last
// whole block by the tiled kernel.
template <int B>
MIVO_TARGET_AVX2 void batch_f32_planes_b(const PreparedQuery& p, const uint8_t* records,
                                         size_t stride, const CodeRecordLayout& layout,
                                         double* out, size_t count) {
  const size_t n = p.n();
  const size_t chunks = n / (8 * kPlaneChunkGroups);
  if (chunks == 0 || count < kPlaneCodes || p.lut_f32_planes.size() < n * 64) {
    batch_f32_b<B>(p, records, stride, layout, out, count);
    return;
  }
  const size_t groups = n / 8;
  const size_t wide = groups_with_wide_load<B>(n);
  const size_t blocks = count / kPlaneCodes;
  for (size_t blk = 0; blk < blocks; ++blk) {
    const uint8_t* first = records + blk * kPlaneCodes * stride;
    const uint8_t* ahead = blk + 1 < blocks ? first + kPlaneCodes * stride : nullptr;
    Lanes lanes[kPlaneCodes];
    f32_plane_sums<B>(p.lut_f32_planes.data(), chunks, first, stride, ahead, lanes);
    for (size_t i = 0; i < kPlaneCodes; ++i) {
      add_group_range_f32<B>(p.lut.data(), first + i * stride, kPlaneChunkGroups * chunks, groups,
                             wide, lanes[i]);
    }
    finish_tile_f32<B>(p, first, stride, layout, lanes, kPlaneCodes, out + blk * kPlaneCodes);
  }
  const size_t rest = blocks * kPlaneCodes;
  if (rest < count) {
    batch_f32_b<B>(p, records + rest * stride, stride, layout, out + rest, count - rest);
  }
}

template <int B>
MIVO_TARGET_AVX2 void batch_i16_planes_b(const PreparedQuery& p, const uint8_t* records,
                                         size_t stride, const CodeRecordLayout& layout,
                                         double* out, size_t count) {
  const size_t n = p.n();
  const size_t chunks = n / (8 * kPlaneChunkGroups);
  if (chunks == 0 || count < kPlaneCodes || p.lut_i16_planes.size() < n * i16_plane_bytes(p.k)) {
    batch_i16_b<B>(p, records, stride, layout, out, count);
    return;
  }
  const size_t groups = n / 8;
  const size_t wide = groups_with_wide_load<B>(n);
  const int16_t* lut = p.lut_i16.data();
  const size_t blocks = count / kPlaneCodes;
  for (size_t blk = 0; blk < blocks; ++blk) {
    const uint8_t* first = records + blk * kPlaneCodes * stride;
    const uint8_t* ahead = blk + 1 < blocks ? first + kPlaneCodes * stride : nullptr;
    int64_t sums[kPlaneCodes];
    i16_plane_sums<B>(p.lut_i16_planes.data(), chunks, first, stride, ahead, sums);
    for (size_t i = 0; i < kPlaneCodes; ++i) {
      const uint8_t* rec = first + i * stride;
      add_group_range_i16<B>(lut, rec, kPlaneChunkGroups * chunks, groups, wide, sums[i]);
      out[blk * kPlaneCodes + i] = finish_packed_i16<B>(p, rec, sums[i]);
    }
  }
  const size_t rest = blocks * kPlaneCodes;
  if (rest < count) {
    batch_i16_b<B>(p, records + rest * stride, stride, layout, out + rest, count - rest);
  }
}

// Wider f32 tables: code by code through the one-code kernel, which forms the
// entries from the centroid array and so no longer depends on a block of the
// table staying cached; the sequential records stream in ahead of use by the
// hardware prefetcher. (The integer scan keeps its tiles: forming a 16-bit
// entry costs a rounding on top of the product, and was not faster.)
template <int B>
MIVO_TARGET_AVX2 void batch_f32_formed_b(const PreparedQuery& p, const uint8_t* records,
                                         size_t stride, const CodeRecordLayout& layout,
                                         double* out, size_t count) {
  for (size_t c = 0; c < count; ++c) {
    const uint8_t* rec = records + c * stride;
    const float e = load_gamma(rec, layout) * p.qjl_factor;
    out[c] = score_packed_f32_b<B>(p, rec, rec + layout.packed_len, layout.signs_len, e);
  }
}

template <int B>
constexpr BatchKernel batch_f32_kernel() {
  if constexpr (B <= 4) {
    return &batch_f32_planes_b<B>;
  } else {
    return &batch_f32_formed_b<B>;
  }
}

template <int B>
constexpr BatchKernel batch_i16_kernel() {
  if constexpr (kLevels<B> <= kMaxI16PlaneLevels) {
    return &batch_i16_planes_b<B>;
  } else {
    return &batch_i16_b<B>;
  }
}

template <int... I>
Avx2ScoreKernels make_kernels(std::integer_sequence<int, I...>) {
  return Avx2ScoreKernels{
      {&score_packed_f32_b<I + 1>...},
      {&score_packed_i16_b<I + 1>...},
      {batch_f32_kernel<I + 1>()...},
      {batch_i16_kernel<I + 1>()...},
      &score_encoded_avx2,
  };
}

}  // namespace

const Avx2ScoreKernels& avx2_score_kernels() {
  static const Avx2ScoreKernels kernels = make_kernels(std::make_integer_sequence<int, 8>{});
  return kernels;
}

}  // namespace mivo::detail
