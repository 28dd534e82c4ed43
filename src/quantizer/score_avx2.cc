// Accelerated table scoring. One template per MSE width B (1..8): a group of
// eight indices always fills exactly B whole bytes, so group g starts at byte
// B*g and index 8g + t sits at bits B*t of those bytes.
//
// The f32 kernels keep eight lane sums, lane t taking coordinates 8g + t in
// group order. The lanes live in scalar registers: on the processors we run on
// eight independent scalar loads and adds beat a gather per group, and each
// lane still adds its own terms in its own order, so the result is the same
// bits as a vector of eight accumulators would give. score_ip_encoded's AVX2
// body uses the same lanes and the same finish, so packed and unpacked scoring
// of one code agree bit for bit.
//
// The integer kernels add lut_i16 entries exactly in 64 bits; with an exact sum
// the order is free, which lets the batch kernel for B = 4 look the entries up
// with byte shuffles over 32 codes at a time.
#include <immintrin.h>

#include <algorithm>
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
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void add_group_range_f32(const float* lut, const uint8_t* packed,
                                                             size_t g0, size_t g1, size_t wide,
                                                             Lanes& lanes) {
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

// The sign-sketch term in lane order, added to S (lane total plus tail).
// Full sign bytes go to eight lanes by fused multiply-add with +-1; the partial
// last byte is summed on its own and added to S times e; bytes past the n-th
// bit are never read.
MIVO_TARGET_AVX2 float finish_with_signs(float s, const float* projected, size_t n,
                                         const uint8_t* signs, size_t sign_len, float e) {
  const size_t bytes = std::min(sign_len, (n + 7) / 8);
  const size_t full = std::min(bytes, n / 8);
  const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  __m256 acc = _mm256_setzero_ps();
  for (size_t t = 0; t < full; ++t) {
    const __m256i set =
        _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(signs[t]), bit), bit);
    const __m256 su = _mm256_or_ps(one, _mm256_andnot_ps(_mm256_castsi256_ps(set), sign_bit));
    acc = _mm256_fmadd_ps(su, _mm256_loadu_ps(projected + 8 * t), acc);
  }
  if (full < bytes) {
    float part = 0.0f;
    for (size_t j = 8 * full; j < n; ++j) {
      const float su = ((signs[full] >> (j % 8)) & 1) ? 1.0f : -1.0f;
      part = part + su * projected[j];
    }
    s = s + part * e;
  }
  alignas(32) float h_lanes[8];
  _mm256_store_ps(h_lanes, acc);
  float h = 0.0f;
  for (float v : h_lanes) h = h + v;
  return s + e * h;
}

template <int B>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE float finish_packed_f32(const PreparedQuery& p,
                                                            const uint8_t* packed, const Lanes& lanes,
                                                            const uint8_t* signs, size_t sign_len,
                                                            float e) {
  const size_t n = p.n();
  const float* lut = p.lut.data();
  float s = lane_total(lanes);
  for (size_t j = n / 8 * 8; j < n; ++j) s = s + lut[j * kLevels<B> + stream_index<B>(packed, j)];
  return finish_with_signs(s, p.projected.data(), n, signs, sign_len, e);
}

template <int B>
MIVO_TARGET_AVX2 float score_packed_f32_b(const PreparedQuery& p, const uint8_t* packed,
                                          const uint8_t* signs, size_t sign_len, float e) {
  const size_t n = p.n();
  Lanes lanes;
  add_group_range_f32<B>(p.lut.data(), packed, 0, n / 8, groups_with_wide_load<B>(n), lanes);
  return finish_packed_f32<B>(p, packed, lanes, signs, sign_len, e);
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

template <int B>
MIVO_TARGET_AVX2 float score_packed_i16_b(const PreparedQuery& p, const uint8_t* packed) {
  const size_t n = p.n();
  int64_t sum = 0;
  add_group_range_i16<B>(p.lut_i16.data(), packed, 0, n / 8, groups_with_wide_load<B>(n), sum);
  return finish_packed_i16<B>(p, packed, sum);
}

// ---- batches --------------------------------------------------------------------

// Codes scored together over one block of the table, and the table bytes a block
// may span: a tile's codes reuse the block from the first-level cache instead of
// each code streaming the whole table through it.
constexpr size_t kTileCodes = 8;
constexpr size_t kTableBlockBytes = 16 * 1024;
// How many records ahead of the current tile to prefetch.
constexpr size_t kPrefetchCodes = 2 * kTileCodes;

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void prefetch_record(const uint8_t* record, size_t bytes) {
  for (size_t off = 0; off < bytes; off += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(record + off), _MM_HINT_T0);
  }
}

template <int B>
MIVO_TARGET_AVX2 void batch_f32_b(const PreparedQuery& p, const uint8_t* records, size_t stride,
                                  const PackedCodeLayout& layout, double* out, size_t count) {
  const size_t n = p.n();
  const size_t groups = n / 8;
  const size_t wide = groups_with_wide_load<B>(n);
  const size_t block = std::max<size_t>(1, kTableBlockBytes / (8 * kLevels<B> * sizeof(float)));
  const float* lut = p.lut.data();
  const size_t record_bytes = layout.gamma_offset + 4;
  for (size_t first = 0; first < count; first += kTileCodes) {
    const size_t tile = std::min(kTileCodes, count - first);
    const uint8_t* base = records + first * stride;
    for (size_t c = 0; c < tile && first + kPrefetchCodes + c < count; ++c) {
      prefetch_record(base + (kPrefetchCodes + c) * stride, record_bytes);
    }
    Lanes lanes[kTileCodes];
    for (size_t g0 = 0; g0 < groups; g0 += block) {
      const size_t g1 = std::min(groups, g0 + block);
      for (size_t c = 0; c < tile; ++c) {
        add_group_range_f32<B>(lut, base + c * stride, g0, g1, wide, lanes[c]);
      }
    }
    for (size_t c = 0; c < tile; ++c) {
      const uint8_t* rec = base + c * stride;
      float gamma;
      std::memcpy(&gamma, rec + layout.gamma_offset, 4);
      const float e = gamma * p.qjl_factor;
      out[first + c] =
          finish_packed_f32<B>(p, rec, lanes[c], rec + layout.packed_len, layout.sign_len, e);
    }
  }
}

template <int B>
MIVO_TARGET_AVX2 void batch_i16_b(const PreparedQuery& p, const uint8_t* records, size_t stride,
                                  const PackedCodeLayout& layout, double* out, size_t count) {
  const size_t n = p.n();
  const size_t groups = n / 8;
  const size_t wide = groups_with_wide_load<B>(n);
  const size_t block = std::max<size_t>(1, kTableBlockBytes / (8 * kLevels<B> * sizeof(int16_t)));
  const int16_t* lut = p.lut_i16.data();
  const size_t record_bytes = layout.packed_len;
  for (size_t first = 0; first < count; first += kTileCodes) {
    const size_t tile = std::min(kTileCodes, count - first);
    const uint8_t* base = records + first * stride;
    for (size_t c = 0; c < tile && first + kPrefetchCodes + c < count; ++c) {
      prefetch_record(base + (kPrefetchCodes + c) * stride, record_bytes);
    }
    int64_t sums[kTileCodes] = {};
    for (size_t g0 = 0; g0 < groups; g0 += block) {
      const size_t g1 = std::min(groups, g0 + block);
      for (size_t c = 0; c < tile; ++c) {
        add_group_range_i16<B>(lut, base + c * stride, g0, g1, wide, sums[c]);
      }
    }
    for (size_t c = 0; c < tile; ++c) {
      out[first + c] = finish_packed_i16<B>(p, base + c * stride, sums[c]);
    }
  }
}

template <int... I>
Avx2ScoreKernels make_kernels(std::integer_sequence<int, I...>) {
  return Avx2ScoreKernels{
      {&score_packed_f32_b<I + 1>...},
      {&score_packed_i16_b<I + 1>...},
      {&batch_f32_b<I + 1>...},
      {&batch_i16_b<I + 1>...},
      &score_encoded_avx2,
  };
}

}  // namespace

const Avx2ScoreKernels& avx2_score_kernels() {
  static const Avx2ScoreKernels kernels = make_kernels(std::make_integer_sequence<int, 8>{});
  return kernels;
}

}  // namespace mivo::detail
