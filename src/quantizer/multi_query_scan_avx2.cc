// The AVX2 multi-query kernel for fast-mode codes of index width 1, 2 or 4.
//
// A block of 32 records is transposed once: byte p of the 32 packed codes
// becomes one register (code i in byte i), from which the indices of the
// byte's 8 / B coordinates are masked out, one register per coordinate. Each
// query then looks up its 16-bit table entries for all 32 codes with two byte
// shuffles per coordinate, on its byte planes (lut_i16_planes: the low bytes
// of a coordinate's entries, then their high bytes XOR 0x80, 16 each), and
// adds them up exactly: the entry is low + 256 * (high - 128), so the sum is
// the sum of the low bytes plus 256 times the sum of the biased high bytes,
// less 32768 per coordinate. The integer sum is exact, hence equal to the
// one-query integer kernels' sum in whatever order, and the finish
// (float(sum) * lut_scale) is theirs.
//
// Byte sums of 32 codes are kept in 16-bit lanes two codes wide: `raw` adds
// whole 16-bit words (even code + 256 * odd code, wrapping) and `odd` the odd
// codes' bytes alone; the even codes' sum is raw - 256 * odd. Both are exact
// while fewer than 257 bytes are added, so the sums are moved to 32-bit
// totals every 256 coordinates.
#include <immintrin.h>

#include <cstring>
#include <vector>

#include "common/platform.h"
#include "quantizer/aligned_buffer.h"
#include "quantizer/multi_query_scan.h"
#include "quantizer/query.h"

namespace mivo::detail {
namespace {

constexpr size_t kBlock = 32;       // codes per block: one byte lane each
constexpr size_t kFlushEvery = 256;  // coordinates between moves to 32-bit totals

// Transposes 16 rows of 16 bytes in each 128-bit half: rows[i] holds bytes
// 0..15 of code i (low half) and of code 16 + i (high half); afterwards
// out[p] holds byte p of codes 0..15 (low half) and 16..31 (high half).
MIVO_TARGET_AVX2 void transpose_16x16(const __m256i* r, __m256i* out) {
  __m256i t[16], u[16];
  for (int i = 0; i < 8; ++i) {
    t[i] = _mm256_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
    t[8 + i] = _mm256_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
  }
  // u[4g + i]: dword w holds byte 4g + w of rows 4i .. 4i + 3.
  for (int h = 0; h < 2; ++h) {
    for (int i = 0; i < 4; ++i) {
      u[8 * h + i] = _mm256_unpacklo_epi16(t[8 * h + 2 * i], t[8 * h + 2 * i + 1]);
      u[8 * h + 4 + i] = _mm256_unpackhi_epi16(t[8 * h + 2 * i], t[8 * h + 2 * i + 1]);
    }
  }
  for (int g = 0; g < 4; ++g) {
    const __m256i* ug = u + 4 * g;
    const __m256i lo01 = _mm256_unpacklo_epi32(ug[0], ug[1]);  // bytes 4g, 4g+1 of rows 0..7
    const __m256i hi01 = _mm256_unpackhi_epi32(ug[0], ug[1]);  // bytes 4g+2, 4g+3 of rows 0..7
    const __m256i lo23 = _mm256_unpacklo_epi32(ug[2], ug[3]);  // the same of rows 8..15
    const __m256i hi23 = _mm256_unpackhi_epi32(ug[2], ug[3]);
    out[4 * g + 0] = _mm256_unpacklo_epi64(lo01, lo23);
    out[4 * g + 1] = _mm256_unpackhi_epi64(lo01, lo23);
    out[4 * g + 2] = _mm256_unpacklo_epi64(hi01, hi23);
    out[4 * g + 3] = _mm256_unpackhi_epi64(hi01, hi23);
  }
}

// Bytes [offset, offset + 16) of the 32 records, transposed. `avail` bytes
// of each record may be read from `offset` on (at least 16, or the tail of
// the packed indices, which is copied so nothing past it is read).
MIVO_TARGET_AVX2 void load_chunk(const uint8_t* first, size_t stride, size_t offset, size_t avail,
                                 __m256i* out) {
  __m256i rows[16];
  if (avail >= 16) {
    for (int i = 0; i < 16; ++i) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i * stride + offset));
      const __m128i hi =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + (16 + i) * stride + offset));
      rows[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    }
  } else {
    alignas(32) uint8_t tmp[2][16];
    for (int i = 0; i < 16; ++i) {
      std::memset(tmp, 0, sizeof tmp);
      std::memcpy(tmp[0], first + i * stride + offset, avail);
      std::memcpy(tmp[1], first + (16 + i) * stride + offset, avail);
      rows[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(tmp));
    }
  }
  transpose_16x16(rows, out);
}

// The index registers of a block: idx[j] holds coordinate j's index of the
// 32 codes, one per byte.
template <int B>
MIVO_TARGET_AVX2 void extract_indices(const uint8_t* first, size_t stride, size_t packed_len,
                                      __m256i* idx) {
  constexpr int kPerByte = 8 / B;
  const __m256i mask = _mm256_set1_epi8(static_cast<char>((1 << B) - 1));
  __m256i bytes[16];
  for (size_t off = 0; off < packed_len; off += 16) {
    const size_t avail = packed_len - off;
    load_chunk(first, stride, off, avail, bytes);
    const size_t m = avail < 16 ? avail : 16;
    for (size_t p = 0; p < m; ++p) {
      const __m256i v = bytes[p];
      for (int t = 0; t < kPerByte; ++t) {
        // 16-bit shifts pull bits across byte borders; the mask drops them.
        const __m256i s = t == 0 ? v : _mm256_srl_epi16(v, _mm_cvtsi32_si128(B * t));
        idx[(off + p) * kPerByte + t] = _mm256_and_si256(s, mask);
      }
    }
  }
}

struct ByteSums {
  __m256i raw, odd;
};

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void add_bytes(ByteSums& s, __m256i v) {
  s.raw = _mm256_add_epi16(s.raw, v);
  s.odd = _mm256_add_epi16(s.odd, _mm256_srli_epi16(v, 8));
}

// Adds the byte sums to the 32-bit totals of the 32 codes and clears them.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void flush(ByteSums& s, int32_t* totals) {
  const __m256i even = _mm256_sub_epi16(s.raw, _mm256_slli_epi16(s.odd, 8));
  alignas(32) uint16_t e[16], o[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(e), even);
  _mm256_store_si256(reinterpret_cast<__m256i*>(o), s.odd);
  for (int w = 0; w < 16; ++w) {
    totals[2 * w] += e[w];
    totals[2 * w + 1] += o[w];
  }
  s.raw = _mm256_setzero_si256();
  s.odd = _mm256_setzero_si256();
}

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256i plane(const uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}

// The 32 codes' scores for one query.
MIVO_TARGET_AVX2 void score_block(const PreparedQuery& q, const __m256i* idx, size_t n, double* out) {
  const uint8_t* planes = q.lut_i16_planes.data();
  alignas(32) int32_t lo_total[kBlock] = {}, hi_total[kBlock] = {};
  ByteSums lo{_mm256_setzero_si256(), _mm256_setzero_si256()};
  ByteSums hi = lo;
  for (size_t j0 = 0; j0 < n; j0 += kFlushEvery) {
    const size_t j1 = j0 + kFlushEvery < n ? j0 + kFlushEvery : n;
    for (size_t j = j0; j < j1; ++j) {
      const uint8_t* pl = planes + 32 * j;
      add_bytes(lo, _mm256_shuffle_epi8(plane(pl), idx[j]));
      add_bytes(hi, _mm256_shuffle_epi8(plane(pl + 16), idx[j]));
    }
    flush(lo, lo_total);
    flush(hi, hi_total);
  }
  const int64_t bias = int64_t{128} * static_cast<int64_t>(n);
  for (size_t c = 0; c < kBlock; ++c) {
    const int64_t sum = int64_t{lo_total[c]} + 256 * (int64_t{hi_total[c]} - bias);
    out[c] = static_cast<float>(sum) * q.lut_scale;
  }
}

// The floor variant keeps its 32-bit totals in registers, in the order the
// byte sums leave them: tot[0] codes 0, 2, .., 14, tot[1] codes 16, .., 30,
// tot[2] codes 1, 3, .., 15, tot[3] codes 17, .., 31. Lane k of the four
// (k = 0 .. 31 across them) is code permuted_code(k).
constexpr size_t permuted_code(size_t k) { return k < 16 ? 2 * k : 2 * (k - 16) + 1; }

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void flush_vec(ByteSums& s, __m256i* tot) {
  const __m256i even = _mm256_sub_epi16(s.raw, _mm256_slli_epi16(s.odd, 8));
  tot[0] = _mm256_add_epi32(tot[0], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(even)));
  tot[1] = _mm256_add_epi32(tot[1], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(even, 1)));
  tot[2] = _mm256_add_epi32(tot[2], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(s.odd)));
  tot[3] = _mm256_add_epi32(tot[3], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(s.odd, 1)));
  s.raw = _mm256_setzero_si256();
  s.odd = _mm256_setzero_si256();
}

// One plane's byte sums of the 32 codes over all n coordinates (`offset` 0:
// the low bytes, 16: the high bytes), as permuted 32-bit totals.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void plane_totals(const uint8_t* planes, const __m256i* idx, size_t n,
                                                      size_t offset, __m256i* tot) {
  for (int t = 0; t < 4; ++t) tot[t] = _mm256_setzero_si256();
  ByteSums sums{_mm256_setzero_si256(), _mm256_setzero_si256()};
  for (size_t j0 = 0; j0 < n; j0 += kFlushEvery) {
    const size_t j1 = j0 + kFlushEvery < n ? j0 + kFlushEvery : n;
    for (size_t j = j0; j < j1; ++j) add_bytes(sums, _mm256_shuffle_epi8(plane(planes + 32 * j + offset), idx[j]));
    flush_vec(sums, tot);
  }
}

// The largest coded dimension whose bound stays inside 32-bit lanes:
// 256 * 255 * n + 255 * n < 2^31.
constexpr size_t kMaxFloorN = 8192;

// score_block with factors and a floor: the high bytes first; the low bytes
// only when some code's upper bound (every low byte 255) reaches the floor.
// float(sum) * lut_scale, the factors and the products are all monotone in
// the sum for non-negative factors, so the bound's score bounds the score.
// `permuted_factors` holds the record factors in the totals' lane order,
// all of them non-negative (the caller checks).
MIVO_TARGET_AVX2 void score_block_floor(const PreparedQuery& q, const __m256i* idx, size_t n, double floor,
                                        double query_factor, const double* record_factors,
                                        const double* permuted_factors, double* out) {
  const uint8_t* planes = q.lut_i16_planes.data();
  __m256i hi[4];
  plane_totals(planes, idx, n, 16, hi);
  const int32_t bias = 128 * static_cast<int32_t>(n);
  const int32_t slack = 255 * static_cast<int32_t>(n);
  const __m256 scale = _mm256_set1_ps(q.lut_scale);
  const __m256d qf = _mm256_set1_pd(query_factor);
  const __m256d fl = _mm256_set1_pd(floor);
  int reach = 0;
  for (int t = 0; t < 4; ++t) {
    const __m256i upper = _mm256_add_epi32(_mm256_slli_epi32(_mm256_sub_epi32(hi[t], _mm256_set1_epi32(bias)), 8),
                                           _mm256_set1_epi32(slack));
    const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(upper), scale);
    const __m256d b0 = _mm256_mul_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(f)), qf),
                                     _mm256_loadu_pd(permuted_factors + 8 * t));
    const __m256d b1 = _mm256_mul_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)), qf),
                                     _mm256_loadu_pd(permuted_factors + 8 * t + 4));
    // Not below the floor, or unordered (a NaN): the block is scored.
    reach |= _mm256_movemask_pd(_mm256_cmp_pd(b0, fl, _CMP_NLT_UQ));
    reach |= _mm256_movemask_pd(_mm256_cmp_pd(b1, fl, _CMP_NLT_UQ));
  }
  if (reach == 0) {
    for (size_t c = 0; c < kBlock; ++c) out[c] = -__builtin_inf();
    return;
  }
  __m256i lo[4];
  plane_totals(planes, idx, n, 0, lo);
  alignas(32) int32_t lo_total[kBlock], hi_total[kBlock];
  for (int t = 0; t < 4; ++t) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(lo_total + 8 * t), lo[t]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(hi_total + 8 * t), hi[t]);
  }
  for (size_t k = 0; k < kBlock; ++k) {
    const size_t c = permuted_code(k);
    const int64_t sum = int64_t{lo_total[k]} + 256 * (int64_t{hi_total[k]} - bias);
    const double est = static_cast<float>(sum) * q.lut_scale;
    out[c] = est * query_factor * record_factors[c];
  }
}

template <int B>
MIVO_TARGET_AVX2 size_t score_multi_floor_b(std::span<const PreparedQuery* const> queries, const uint8_t* records,
                                            size_t stride, size_t count, const double* floors,
                                            const double* query_factors, const double* record_factors,
                                            double* out, size_t out_stride) {
  const size_t n = queries[0]->n();
  const size_t packed_len = n * B / 8;
  thread_local KernelVector<uint8_t> idx_bytes;
  if (idx_bytes.size() < 32 * n) idx_bytes.resize(32 * n);
  __m256i* idx = reinterpret_cast<__m256i*>(idx_bytes.data());
  if (n > kMaxFloorN) return 0;
  const size_t blocks = count / kBlock;
  alignas(32) double permuted[kBlock];
  for (size_t blk = 0; blk < blocks; ++blk) {
    const uint8_t* first = records + blk * kBlock * stride;
    const double* factors = record_factors + blk * kBlock;
    bool bounded = true;  // every factor non-negative: the bound holds
    for (size_t k = 0; k < kBlock; ++k) {
      permuted[k] = factors[permuted_code(k)];
      bounded = bounded && permuted[k] >= 0.0;
    }
    extract_indices<B>(first, stride, packed_len, idx);
    for (size_t i = 0; i < queries.size(); ++i) {
      const double floor = bounded && query_factors[i] >= 0.0 ? floors[i] : -__builtin_inf();
      score_block_floor(*queries[i], idx, n, floor, query_factors[i], factors, permuted,
                        out + i * out_stride + blk * kBlock);
    }
  }
  return blocks * kBlock;
}

template <int B>
MIVO_TARGET_AVX2 size_t score_multi_b(std::span<const PreparedQuery* const> queries, const uint8_t* records,
                                      size_t stride, size_t count, double* out, size_t out_stride) {
  const size_t n = queries[0]->n();
  const size_t packed_len = n * B / 8;
  // One 32-byte register per coordinate, 64-byte aligned.
  thread_local KernelVector<uint8_t> idx_bytes;
  if (idx_bytes.size() < 32 * n) idx_bytes.resize(32 * n);
  __m256i* idx = reinterpret_cast<__m256i*>(idx_bytes.data());
  alignas(32) double scores[kBlock];
  const size_t blocks = count / kBlock;
  for (size_t blk = 0; blk < blocks; ++blk) {
    const uint8_t* first = records + blk * kBlock * stride;
    extract_indices<B>(first, stride, packed_len, idx);
    for (size_t i = 0; i < queries.size(); ++i) {
      score_block(*queries[i], idx, n, scores);
      std::memcpy(out + i * out_stride + blk * kBlock, scores, sizeof scores);
    }
  }
  return blocks * kBlock;
}

}  // namespace

size_t score_multi_i16_floor_avx2(uint64_t bits, std::span<const PreparedQuery* const> queries,
                                  const uint8_t* records, size_t stride, size_t count, const double* floors,
                                  const double* query_factors, const double* record_factors, double* out,
                                  size_t out_stride) {
  switch (bits) {
    case 1:
      return score_multi_floor_b<1>(queries, records, stride, count, floors, query_factors, record_factors, out,
                                    out_stride);
    case 2:
      return score_multi_floor_b<2>(queries, records, stride, count, floors, query_factors, record_factors, out,
                                    out_stride);
    case 4:
      return score_multi_floor_b<4>(queries, records, stride, count, floors, query_factors, record_factors, out,
                                    out_stride);
    default:
      return 0;
  }
}

size_t score_multi_i16_avx2(uint64_t bits, std::span<const PreparedQuery* const> queries,
                            const uint8_t* records, size_t stride, size_t count, double* out,
                            size_t out_stride) {
  switch (bits) {
    case 1:
      return score_multi_b<1>(queries, records, stride, count, out, out_stride);
    case 2:
      return score_multi_b<2>(queries, records, stride, count, out, out_stride);
    case 4:
      return score_multi_b<4>(queries, records, stride, count, out, out_stride);
    default:
      return 0;
  }
}

}  // namespace mivo::detail
