// AVX-512 block kernels of the scan (layouts in scan_layout.h and
// scan_kernels.h).
//
// Integer road, b <= 4. A quad of units is 64 bytes of the block (unit
// 4q + r at 16 r, byte i: code i in the low nibble, code 16 + i in the high
// one). One byte permute reorders it code-major (byte 4i + r: unit r of codes
// i and 16 + i), and each nibble with 16 r added is an index into the quad's
// 64-byte table of four units (the lo or hi plane of units 4q .. 4q + 3), so
// one 64-byte lookup (vpermb) fetches four units' entries of 16 codes, the
// four entries of a code side by side. A dot product of bytes with ones
// (vpdpbusd) then adds each code's four entries straight into its 32-bit sum:
// exact, no narrow lanes to widen.
//
// Lanes road, b <= 4. A unit's 16 bytes broadcast to the four 128-bit lanes
// hold the indices of 32 codes; a variable shift per 32-bit lane brings one
// of 16 codes' index to the bottom of each lane, and a 16-entry permute
// (vpermps, which reads the four low bits) looks up the coordinate's row.
// The 256 lane sums of a block (8 lanes of 32 codes) stay in 16 registers;
// every code adds its coordinate-t entries to its lane-t sum in group order,
// which keeps the bits of the one-code kernel.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/platform.h"
#include "quantizer/scan_kernels.h"

namespace mivo::detail {
namespace {

constexpr size_t kCodes = ScanShape::kBlockCodes;

// Byte 4i + r of the result takes byte 16r + i of the quad.
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i code_major_permute() {
  alignas(64) uint8_t idx[64];
  for (int i = 0; i < 16; ++i) {
    for (int r = 0; r < 4; ++r) idx[4 * i + r] = static_cast<uint8_t>(16 * r + i);
  }
  return _mm512_load_si512(idx);
}

// The zero-masked forms with every lane selected are the plain instructions;
// g++ 12 warns about the undefined source operand of the unmasked forms.
constexpr __mmask16 kAll = 0xffff;
constexpr __mmask64 kAllBytes = ~__mmask64{0};

MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i permute_bytes(__m512i idx, __m512i table) {
  return _mm512_maskz_permutexvar_epi8(kAllBytes, idx, table);
}

// The two index vectors of a quad (codes 0..15 and 16..31): nibbles with
// 16 r added, r the unit within the quad.
struct QuadIndices {
  __m512i i0, i1;
};

MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE QuadIndices quad_indices(const uint8_t* quad, __m512i perm,
                                                               __m512i m4, __m512i off) {
  const __m512i x = permute_bytes(perm, _mm512_load_si512(quad));
  // (x & 0x0f) | off, and the same of the high nibbles.
  return {_mm512_ternarylogic_epi32(x, m4, off, 0xea),
          _mm512_ternarylogic_epi32(_mm512_srli_epi16(x, 4), m4, off, 0xea)};
}

// Adds the entries the quad's indices pick from a 64-byte table to the sums
// of codes 0..15 (a0) and 16..31 (a1).
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE void add_lookups(__m512i& a0, __m512i& a1, const QuadIndices& x,
                                                       __m512i table, __m512i ones) {
  a0 = _mm512_dpbusd_epi32(a0, permute_bytes(x.i0, table), ones);
  a1 = _mm512_dpbusd_epi32(a1, permute_bytes(x.i1, table), ones);
}

MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i unit_offsets() {
  return _mm512_set1_epi32(0x30201000);
}

// Adds quads[first .. last) (quad i itself when quads is null) to the sums;
// with kTop, visit i also looks up the top tables at tops + 128 (i - first).
template <bool kTop>
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE void visit_quads(const uint8_t* planes, const uint8_t* tops,
                                                       const uint32_t* quads, size_t first,
                                                       size_t last, const uint8_t* block,
                                                       __m512i (&acc)[3][2]) {
  const __m512i perm = code_major_permute();
  const __m512i off = unit_offsets();
  const __m512i m4 = _mm512_set1_epi8(0x0f);
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i lo0 = acc[0][0], lo1 = acc[0][1], hi0 = acc[1][0], hi1 = acc[1][1];
  __m512i tp0 = acc[2][0], tp1 = acc[2][1];
  for (size_t i = first; i < last; ++i) {
    const size_t q = quads == nullptr ? i : quads[i];
    const QuadIndices x = quad_indices(block + 64 * q, perm, m4, off);
    const __m512i tl = _mm512_load_si512(planes + 128 * q);
    const __m512i th = _mm512_load_si512(planes + 128 * q + 64);
    add_lookups(lo0, lo1, x, tl, ones);
    add_lookups(hi0, hi1, x, th, ones);
    if constexpr (kTop) {
      const __m512i tt = _mm512_load_si512(tops + kScanTopEntryBytes * (i - first));
      add_lookups(tp0, tp1, x, tt, ones);
    }
  }
  acc[0][0] = lo0, acc[0][1] = lo1, acc[1][0] = hi0, acc[1][1] = hi1;
  acc[2][0] = tp0, acc[2][1] = tp1;
}

MIVO_TARGET_AVX512 void integer_nibbles(const PreparedQuery& p, const ScanShape& s,
                                        const uint8_t* block, float* out) {
  const size_t quads = s.units / 4;
  const size_t tops = p.scan_top.size() / kScanTopEntryBytes;
  const uint32_t* order = p.scan_quads.empty() ? nullptr : p.scan_quads.data();
  __m512i acc[3][2];
  for (auto& a : acc) a[0] = a[1] = _mm512_setzero_si512();
  visit_quads<false>(p.scan_planes.data(), nullptr, order, 0, quads - tops, block, acc);
  visit_quads<true>(p.scan_planes.data(), p.scan_top.data(), order, quads - tops, quads, block,
                    acc);
  // lo + 256 hi + 65536 top, wrapped to 32 bits like the bias: the true sum
  // fits.
  alignas(64) uint32_t total[kCodes];
  for (int h = 0; h < 2; ++h) {
    const __m512i w = _mm512_add_epi32(
        _mm512_add_epi32(acc[0][h], _mm512_maskz_slli_epi32(kAll, acc[1][h], 8)),
        _mm512_maskz_slli_epi32(kAll, acc[2][h], 16));
    _mm512_store_si512(total + 16 * h, w);
  }
  const __m512i bias = _mm512_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(p.scan_bias)));
  const __m512 scale = _mm512_set1_ps(p.lut_scale);
  for (size_t i = 0; i < kCodes; i += 16) {
    const __m512i v = _mm512_add_epi32(_mm512_load_si512(total + i), bias);
    _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(kAll, v), scale));
  }
}

// The two passes (scan_kernels.h): one plane (kPlane 0 the low bytes, 64
// the high ones) of every unit into per-code sums. Two quads a step into
// their own sums: four chains of additions hide their latency.
template <size_t kPlane>
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE void plane_sums(const PreparedQuery& p, const ScanShape& s,
                                                      const uint8_t* block, __m512i (&out)[2]) {
  const size_t quads = s.units / 4;
  const uint8_t* planes = p.scan_planes.data() + kPlane;
  const __m512i perm = code_major_permute();
  const __m512i off = unit_offsets();
  const __m512i m4 = _mm512_set1_epi8(0x0f);
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i h0 = _mm512_setzero_si512(), h1 = h0, g0 = h0, g1 = h0;
  size_t q = 0;
  for (; q + 2 <= quads; q += 2) {
    if constexpr (kPlane != 0) {
      __builtin_prefetch(block + 64 * q + kScanPrefetchBytes, 0, 2);
      __builtin_prefetch(block + 64 * q + 64 + kScanPrefetchBytes, 0, 2);
    }
    const QuadIndices x = quad_indices(block + 64 * q, perm, m4, off);
    const QuadIndices y = quad_indices(block + 64 * q + 64, perm, m4, off);
    const __m512i tx = _mm512_load_si512(planes + 128 * q);
    const __m512i ty = _mm512_load_si512(planes + 128 * q + 128);
    add_lookups(h0, h1, x, tx, ones);
    add_lookups(g0, g1, y, ty, ones);
  }
  if (q < quads) {
    const QuadIndices x = quad_indices(block + 64 * q, perm, m4, off);
    add_lookups(h0, h1, x, _mm512_load_si512(planes + 128 * q), ones);
  }
  out[0] = _mm512_add_epi32(h0, g0);
  out[1] = _mm512_add_epi32(h1, g1);
}

MIVO_TARGET_AVX512 void high_nibbles(const PreparedQuery& p, const ScanShape& s,
                                     const uint8_t* block, uint32_t* high, float* bound) {
  __m512i h[2];
  plane_sums<64>(p, s, block, h);
  const __m512i base = _mm512_set1_epi32(
      static_cast<int32_t>(static_cast<uint32_t>(p.scan_bias + p.scan_slack)));
  const __m512 scale = _mm512_set1_ps(p.lut_scale);
  for (int i = 0; i < 2; ++i) {
    _mm512_storeu_si512(high + 16 * i, h[i]);
    const __m512i v = _mm512_add_epi32(_mm512_maskz_slli_epi32(kAll, h[i], 8), base);
    _mm512_storeu_ps(bound + 16 * i, _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(kAll, v), scale));
  }
}

// f32(bias + L + 256 H) * lut_scale, the sum wrapped to 32 bits like the
// exact kernel's.
MIVO_TARGET_AVX512 void low_nibbles(const PreparedQuery& p, const ScanShape& s,
                                    const uint8_t* block, const uint32_t* high, float* out) {
  __m512i l[2];
  plane_sums<0>(p, s, block, l);
  const __m512i bias = _mm512_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(p.scan_bias)));
  const __m512 scale = _mm512_set1_ps(p.lut_scale);
  for (int h = 0; h < 2; ++h) {
    const __m512i hi = _mm512_loadu_si512(high + 16 * h);
    const __m512i v =
        _mm512_add_epi32(_mm512_add_epi32(l[h], _mm512_maskz_slli_epi32(kAll, hi, 8)), bias);
    _mm512_storeu_ps(out + 16 * h, _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(kAll, v), scale));
  }
}

// ---- integer road, b >= 5: one unit of 32 codes per lookup ---------------------
//
// Byte permutes over 64 (vpermb) or 128 entries (vpermi2b, which takes two
// tables), with a blend on index bit 7 for 256; the bytes of 32 codes are
// summed in 16-bit lanes as the AVX2 kernel sums them (raw words and odd
// bytes, widened every 256 units).

template <int B>
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m256i byte_lookup(const uint8_t* plane, __m512i idx) {
  __m512i r;
  if constexpr (B <= 6) {
    r = permute_bytes(idx, _mm512_loadu_si512(plane));
  } else if constexpr (B == 7) {
    r = _mm512_permutex2var_epi8(_mm512_load_si512(plane), idx, _mm512_load_si512(plane + 64));
  } else {
    const __m512i low = _mm512_permutex2var_epi8(_mm512_load_si512(plane), idx,
                                                 _mm512_load_si512(plane + 64));
    const __m512i high = _mm512_permutex2var_epi8(_mm512_load_si512(plane + 128), idx,
                                                  _mm512_load_si512(plane + 192));
    r = _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), low, high);
  }
  return _mm512_maskz_extracti64x4_epi64(0xf, r, 0);
}

struct Acc16 {
  __m256i raw, odd;
};

MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE void acc16_add(Acc16& a, __m256i v) {
  a.raw = _mm256_add_epi16(a.raw, v);
  a.odd = _mm256_add_epi16(a.odd, _mm256_srli_epi16(v, 8));
}

// Adds the per-code sums of `a` (byte i of half h: code 16h + i) to sums[32]
// and clears it.
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE void flush(Acc16& a, __m512i* even, __m512i* odd) {
  const __m256i e = _mm256_sub_epi16(a.raw, _mm256_slli_epi16(a.odd, 8));
  // 16-bit lane w of half h: codes 16h + 2w (even) and 16h + 2w + 1 (odd).
  *even = _mm512_add_epi32(*even, _mm512_maskz_cvtepu16_epi32(kAll, e));
  *odd = _mm512_add_epi32(*odd, _mm512_maskz_cvtepu16_epi32(kAll, a.odd));
  a.raw = a.odd = _mm256_setzero_si256();
}

template <int B>
MIVO_TARGET_AVX512 void integer_bytes(const PreparedQuery& p, const ScanShape& s,
                                      const uint8_t* block, float* out) {
  constexpr size_t k = size_t{1} << B;
  const uint8_t* planes = p.scan_planes.data();
  // Lane 8h + w: even holds code 16h + 2w, odd code 16h + 2w + 1.
  __m512i lo_even = _mm512_setzero_si512(), lo_odd = lo_even, hi_even = lo_even, hi_odd = lo_even;
  constexpr size_t kFlushUnits = 256;
  for (size_t u0 = 0; u0 < s.units; u0 += kFlushUnits) {
    const size_t u1 = std::min(s.units, u0 + kFlushUnits);
    Acc16 lo{_mm256_setzero_si256(), _mm256_setzero_si256()}, hi = lo;
    for (size_t u = u0; u < u1; ++u) {
      const __m512i idx = _mm512_maskz_loadu_epi8(0xffffffffu, block + 32 * u);
      const uint8_t* plane = planes + u * 2 * k;
      acc16_add(lo, byte_lookup<B>(plane, idx));
      acc16_add(hi, byte_lookup<B>(plane + k, idx));
    }
    flush(lo, &lo_even, &lo_odd);
    flush(hi, &hi_even, &hi_odd);
  }
  const __m512i even = _mm512_add_epi32(lo_even, _mm512_maskz_slli_epi32(kAll, hi_even, 8));
  const __m512i odd = _mm512_add_epi32(lo_odd, _mm512_maskz_slli_epi32(kAll, hi_odd, 8));
  // Interleave back to code order: 2w and 2w + 1 within each half.
  alignas(64) uint32_t e[16], o[16], total[kCodes];
  _mm512_store_si512(e, even);
  _mm512_store_si512(o, odd);
  for (size_t h = 0; h < 2; ++h) {
    for (size_t w = 0; w < 8; ++w) {
      total[16 * h + 2 * w] = e[8 * h + w];
      total[16 * h + 2 * w + 1] = o[8 * h + w];
    }
  }
  const __m512i bias = _mm512_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(p.scan_bias)));
  const __m512 scale = _mm512_set1_ps(p.lut_scale);
  for (size_t i = 0; i < kCodes; i += 16) {
    const __m512i v = _mm512_add_epi32(_mm512_load_si512(total + i), bias);
    _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(kAll, v), scale));
  }
}

// Lookup P (0, 1) of a unit: 32-bit lane 4a + d takes byte m = 2P + a/2 of
// dword d, its low nibble for even a and high nibble for odd a, that is code
// 4d + m + 16 (a % 2).
constexpr size_t lane_code(int lookup, int lane) {
  const int a = lane / 4, d = lane % 4;
  const int m = 2 * lookup + a / 2;
  return static_cast<size_t>(4 * d + m + 16 * (a % 2));
}

template <int B>
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i lane_shifts(int lookup, int sub) {
  alignas(64) int32_t sh[16];
  for (int lane = 0; lane < 16; ++lane) {
    const int a = lane / 4;
    const int m = 2 * lookup + a / 2;
    sh[lane] = 8 * m + 4 * (a % 2) + B * sub;
  }
  return _mm512_load_si512(sh);
}

MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i load_unit(const uint8_t* p) {
  return _mm512_maskz_broadcast_i32x4(kAll, _mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}

MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512 row_entry(const float* row, __m512i x, __m512i shift) {
  return _mm512_maskz_permutexvar_ps(kAll, _mm512_maskz_srlv_epi32(kAll, x, shift),
                                     _mm512_load_ps(row));
}

// The sign term and the finish of the lanes road, as finish_lanes_avx2 adds
// it: two codes per register (eight lanes each), the 16-bit mask of sign
// byte t of codes 2m and 2m + 1 picking +p or -p, which is what the fused
// multiply-add by +-1 adds.
MIVO_TARGET_AVX512 void finish_lanes_avx512(const PreparedQuery& p, const ScanShape& s,
                                            const uint8_t* block, const float* table,
                                            float* out) {
  const size_t n = p.n();
  const float* proj = p.projected.data();
  const size_t full = std::min(s.sign_len, n / 8);
  const bool partial = full < s.sign_len;
  const uint8_t* signs = block + s.signs_offset;
  const __m512i sign_bit = _mm512_set1_epi32(static_cast<int32_t>(0x80000000u));
  __m512 acc[kCodes / 2];
  for (auto& a : acc) a = _mm512_setzero_ps();
  for (size_t t = 0; t < full; ++t) {
    const __m512 pp = _mm512_maskz_broadcast_f32x8(kAll, _mm256_loadu_ps(proj + 8 * t));
    const __m512 np = _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(pp), sign_bit));
    const uint8_t* row = signs + kCodes * t;
    for (size_t m = 0; m < kCodes / 2; ++m) {
      uint16_t bits;
      std::memcpy(&bits, row + 2 * m, 2);
      acc[m] = _mm512_add_ps(acc[m], _mm512_mask_blend_ps(bits, np, pp));
    }
  }
  alignas(64) float lanes[kCodes][8];
  for (size_t m = 0; m < kCodes / 2; ++m) _mm512_store_ps(lanes[2 * m], acc[m]);
  // Sixteen codes at a time, each lane one code doing its own additions in
  // its own order: H from its eight sign lanes, the partial byte, S + e * H.
  const __m512i lane_rows =
      _mm512_setr_epi32(0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120);
  const __m512 qjl = _mm512_set1_ps(p.qjl_factor);
  for (size_t c0 = 0; c0 < kCodes; c0 += 16) {
    __m512 h = _mm512_setzero_ps();
    for (int u = 0; u < 8; ++u) {
      h = _mm512_add_ps(h, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), kAll, lane_rows,
                                                    &lanes[c0][u], 4));
    }
    const __m512 e = _mm512_mul_ps(_mm512_loadu_ps(reinterpret_cast<const float*>(
                                       block + s.gamma_offset + 4 * c0)),
                                   qjl);
    __m512 sum = _mm512_loadu_ps(table + c0);
    if (partial) {
      const __m128i bytes =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(signs + kCodes * full + c0));
      __m512 part = _mm512_setzero_ps();
      for (size_t j = 8 * full; j < n; ++j) {
        const __mmask16 set =
            _mm_test_epi8_mask(bytes, _mm_set1_epi8(static_cast<char>(1u << (j % 8))));
        const __m512 pj = _mm512_set1_ps(proj[j]);
        const __m512 nj = _mm512_set1_ps(-proj[j]);
        part = _mm512_add_ps(part, _mm512_mask_blend_ps(set, nj, pj));
      }
      sum = _mm512_add_ps(sum, _mm512_mul_ps(part, e));
    }
    _mm512_storeu_ps(out + c0, _mm512_add_ps(sum, _mm512_mul_ps(e, h)));
  }
}

template <int B>
MIVO_TARGET_AVX512 void lanes_nibbles(const PreparedQuery& p, const ScanShape& s,
                                      const uint8_t* block, float* out) {
  constexpr int c = B == 1 ? 4 : B == 2 ? 2 : 1;
  const size_t n = p.n();
  const size_t groups = n / 8;
  const float* rows = p.scan_rows.data();
  __m512i sh[4][2];
  for (int sub = 0; sub < c; ++sub) {
    sh[sub][0] = lane_shifts<B>(0, sub);
    sh[sub][1] = lane_shifts<B>(1, sub);
  }
  __m512 acc[8][2];
  for (auto& a : acc) a[0] = a[1] = _mm512_setzero_ps();
  for (size_t g = 0; g < groups; ++g) {
    for (int t = 0; t < 8; ++t) {
      const size_t j = 8 * g + t;
      const __m512i x = load_unit(block + 16 * (j / c));
      for (int lk = 0; lk < 2; ++lk) {
        acc[t][lk] = _mm512_add_ps(acc[t][lk], row_entry(rows + 16 * j, x, sh[t % c][lk]));
      }
    }
  }
  alignas(64) float total[kCodes];
  for (int lk = 0; lk < 2; ++lk) {
    __m512 sum = _mm512_setzero_ps();
    for (int t = 0; t < 8; ++t) sum = _mm512_add_ps(sum, acc[t][lk]);
    for (size_t j = groups * 8; j < n; ++j) {
      const __m512i x = load_unit(block + 16 * (j / c));
      sum = _mm512_add_ps(sum, row_entry(rows + 16 * j, x, sh[j % c][lk]));
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    for (int lane = 0; lane < 16; ++lane) total[lane_code(lk, lane)] = lanes[lane];
  }
  finish_lanes_avx512(p, s, block, total, out);
}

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
    return nullptr;
  }
}

template <int... I>
ScanKernels make_kernels(std::integer_sequence<int, I...>) {
  return ScanKernels{{integer_kernel<I + 1>()...}, {lanes_kernel<I + 1>()...}, &high_nibbles, &low_nibbles};
}

}  // namespace

const ScanKernels* avx512_scan_kernels() {
  if (detected_kernel_level() < KernelLevel::avx512) return nullptr;
  static const ScanKernels kernels = make_kernels(std::make_integer_sequence<int, 8>{});
  return &kernels;
}


// ---- Tables (build_scan_tables) ----
//
// b = 4 and b = 3 a quad of units at a time: the quad's 64 (b = 4) or 32
// (b = 3) entries of lut in 16-bit lanes, each unit's minimum spread over its
// lanes by swap-and-min steps, U = E - min E by a wrapping subtraction (it
// fits 16 bits), and one byte permute (vpermb, vpermi2b) gathers the quad's
// 64 lo bytes in plane order and another its 64 hi bytes. b >= 5 a unit at a
// time in 16-bit lanes; combined units (b <= 2) a unit at a time in 32-bit
// lanes, one vpermd per coordinate, and one byte permute for the lo, hi and
// top bytes of the unit's 16 values. Units that do not fill a quad go
// through the AVX2 builder.
//
// Every operation is spelled in its masked form with a full mask: GCC 12
// warns about an uninitialised value inside the unmasked forms of several.

namespace {

constexpr __mmask32 kAllWords = ~__mmask32{0};
constexpr __mmask8 kAllQwords = 0xff;
constexpr __mmask8 kAllLanes = 0x0f;

MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i min16(__m512i a, __m512i b) {
  return _mm512_maskz_min_epi16(kAllWords, a, b);
}
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i min32(__m512i a, __m512i b) {
  return _mm512_maskz_min_epi32(kAll, a, b);
}
// Dword pattern 0x4E swaps the 64-bit halves of each 128-bit lane, 0xB1 the
// dwords of each pair.
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i swap64(__m512i v) {
  return _mm512_maskz_shuffle_epi32(kAll, v, static_cast<_MM_PERM_ENUM>(0x4E));
}
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i swap32(__m512i v) {
  return _mm512_maskz_shuffle_epi32(kAll, v, static_cast<_MM_PERM_ENUM>(0xB1));
}
// Lane pattern (1, 0, 3, 2), and (2, 3, 0, 1).
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i swap128(__m512i v) {
  return _mm512_maskz_shuffle_i64x2(kAllQwords, v, v, _MM_SHUFFLE(2, 3, 0, 1));
}
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i swap256(__m512i v) {
  return _mm512_maskz_shuffle_i64x2(kAllQwords, v, v, _MM_SHUFFLE(1, 0, 3, 2));
}
template <int L>
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m128i lane(__m512i v) {
  return _mm512_maskz_extracti32x4_epi32(kAllLanes, v, L);
}
template <int L>
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE int64_t first_word(__m512i v) {
  return static_cast<int16_t>(_mm_cvtsi128_si32(lane<L>(v)));
}

// The minimum of the words within each 128-bit lane, in every word of it.
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i lane_min_i16(__m512i v) {
  const __m512i m = min16(v, swap64(v));
  const __m512i p = min16(m, swap32(m));
  return min16(p, _mm512_maskz_rol_epi32(kAll, p, 16));
}

// The same within each 256-bit half.
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE __m512i half_min_i16(__m512i v) {
  return lane_min_i16(min16(v, swap128(v)));
}

// The minimum of the 32 words.
MIVO_TARGET_AVX512 MIVO_ALWAYS_INLINE int16_t min_i16(__m512i v) {
  const __m512i m = min16(v, swap256(v));
  const __m128i h = _mm_min_epi16(lane<0>(m), lane<1>(m));
  const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  const __m128i p = _mm_minpos_epu16(_mm_xor_si128(h, flip));
  return static_cast<int16_t>(static_cast<uint16_t>(_mm_cvtsi128_si32(p)) ^ 0x8000u);
}

// Byte permutes: `lo` picks the low byte of word w(i) for byte i of the
// result, `hi` its high byte.
struct PlanePermutes {
  __m512i lo, hi;
};

MIVO_TARGET_AVX512 PlanePermutes plane_permutes(size_t bits) {
  alignas(64) uint8_t lo[64], hi[64];
  for (size_t i = 0; i < 64; ++i) {
    // b = 4: word i of the two registers; b = 3: unit i / 16 repeats its
    // eight words.
    const size_t w = bits == 4 ? i : 8 * (i / 16) + i % 8;
    lo[i] = static_cast<uint8_t>(2 * w);
    hi[i] = static_cast<uint8_t>(2 * w + 1);
  }
  return {_mm512_load_si512(lo), _mm512_load_si512(hi)};
}

// Combined units of C coordinates: value v of coordinate c is entry
// c k + ((v >> (b c)) & mask) of the unit's 8 entries.
template <size_t C>
MIVO_TARGET_AVX512 ScanUnitSums combined_units(const int16_t* lut, const ScanShape& s,
                                               size_t first, size_t last, uint8_t* planes,
                                               uint8_t* top) {
  const size_t n = s.n, k = size_t{1} << s.bits;
  const unsigned mask = (1u << s.bits) - 1;
  __m512i index[C];
  for (size_t c = 0; c < C; ++c) {
    alignas(64) int32_t at[16];
    for (unsigned v = 0; v < 16; ++v) {
      at[v] = static_cast<int32_t>(c * k + ((v >> (s.bits * c)) & mask));
    }
    index[c] = _mm512_load_si512(at);
  }
  // Byte 16 p + v: byte p of value v's 32-bit U (lo, hi, top, zero).
  alignas(64) uint8_t split[64];
  for (size_t i = 0; i < 64; ++i) split[i] = static_cast<uint8_t>(4 * (i % 16) + i / 16);
  const __m512i bytes = _mm512_load_si512(split);
  ScanUnitSums sums;
  for (size_t u = first; u < last; ++u) {
    const size_t j0 = u * C;
    // The last unit's missing coordinates add nothing: their entries are
    // masked to zero.
    const auto entries = static_cast<__mmask16>(j0 + C > n ? (1u << ((n - j0) * k)) - 1 : 0xff);
    const __m512i w =
        _mm512_maskz_cvtepi16_epi32(kAll, _mm256_maskz_loadu_epi16(entries, lut + j0 * k));
    __m512i e = _mm512_maskz_permutexvar_epi32(kAll, index[0], w);
    for (size_t c = 1; c < C; ++c) {
      e = _mm512_maskz_add_epi32(kAll, e, _mm512_maskz_permutexvar_epi32(kAll, index[c], w));
    }
    __m512i m = min32(e, swap256(e));
    m = min32(m, swap128(m));
    m = min32(m, swap64(m));
    m = min32(m, swap32(m));
    sums.bias += _mm_cvtsi128_si32(lane<0>(m));
    const __m512i b =
        _mm512_maskz_permutexvar_epi8(kAllBytes, bytes, _mm512_maskz_sub_epi32(kAll, e, m));
    uint8_t* lo = planes + u / 4 * 128 + 16 * (u % 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), lane<0>(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lo + 64), lane<1>(b));
    const __m128i t = lane<2>(b);
    if (!_mm_testz_si128(t, t)) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(top + 16 * u), t);
      sums.need_top = true;
    }
  }
  return sums;
}

}  // namespace

MIVO_TARGET_AVX512 ScanUnitSums scan_unit_tables_avx512(const int16_t* lut, const ScanShape& s,
                                                        size_t first, size_t last,
                                                        uint8_t* planes, uint8_t* top) {
  const size_t k = size_t{1} << s.bits;
  ScanUnitSums sums;
  if (!s.nibbles()) {
    // b >= 5: k (a multiple of 32) values per unit, lo then hi planes.
    for (size_t u = first; u < last; ++u) {
      const int16_t* row = lut + u * k;
      __m512i m = _mm512_loadu_si512(row);
      for (size_t v = 32; v < k; v += 32) m = min16(m, _mm512_loadu_si512(row + v));
      const int16_t lo_e = min_i16(m);
      const __m512i base = _mm512_set1_epi16(lo_e);
      uint8_t* lo = planes + u * 2 * k;
      for (size_t v = 0; v < k; v += 32) {
        const __m512i x = _mm512_maskz_sub_epi16(kAllWords, _mm512_loadu_si512(row + v), base);
        const __m512i h = _mm512_maskz_srli_epi16(kAllWords, x, 8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + v),
                            _mm512_maskz_cvtepi16_epi8(kAllWords, x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + k + v),
                            _mm512_maskz_cvtepi16_epi8(kAllWords, h));
      }
      sums.bias += lo_e;
    }
    return sums;
  }
  if (s.unit_coords == 2) return combined_units<2>(lut, s, first, last, planes, top);
  if (s.unit_coords == 4) return combined_units<4>(lut, s, first, last, planes, top);
  // Whole quads here, the units around them on the AVX2 builder.
  const size_t quads_from = std::min(last, (first + 3) / 4 * 4);
  const size_t quads_to = std::max(quads_from, last / 4 * 4);
  const ScanUnitSums head = scan_unit_tables_avx2(lut, s, first, quads_from, planes, top);
  const ScanUnitSums tail = scan_unit_tables_avx2(lut, s, quads_to, last, planes, top);
  sums.bias = head.bias + tail.bias;
  const PlanePermutes perm = plane_permutes(s.bits);
  for (size_t u = quads_from; u < quads_to; u += 4) {
    uint8_t* lo = planes + u / 4 * 128;
    if (s.bits == 4) {
      const __m512i a = _mm512_loadu_si512(lut + u * 16);
      const __m512i b = _mm512_loadu_si512(lut + u * 16 + 32);
      const __m512i ma = half_min_i16(a), mb = half_min_i16(b);
      const __m512i xa = _mm512_maskz_sub_epi16(kAllWords, a, ma);
      const __m512i xb = _mm512_maskz_sub_epi16(kAllWords, b, mb);
      _mm512_storeu_si512(lo, _mm512_maskz_permutex2var_epi8(kAllBytes, xa, perm.lo, xb));
      _mm512_storeu_si512(lo + 64, _mm512_maskz_permutex2var_epi8(kAllBytes, xa, perm.hi, xb));
      sums.bias += first_word<0>(ma) + first_word<2>(ma) + first_word<0>(mb) + first_word<2>(mb);
    } else {
      const __m512i a = _mm512_loadu_si512(lut + u * 8);
      const __m512i m = lane_min_i16(a);
      const __m512i x = _mm512_maskz_sub_epi16(kAllWords, a, m);
      _mm512_storeu_si512(lo, _mm512_maskz_permutexvar_epi8(kAllBytes, perm.lo, x));
      _mm512_storeu_si512(lo + 64, _mm512_maskz_permutexvar_epi8(kAllBytes, perm.hi, x));
      sums.bias += first_word<0>(m) + first_word<1>(m) + first_word<2>(m) + first_word<3>(m);
    }
  }
  return sums;
}

MIVO_TARGET_AVX512 void scan_rows_avx512(const float* lut, size_t n, size_t k, float* rows) {
  for (size_t j = 0; j < n; ++j) {
    const float* row = lut + j * k;
    __m512 r;
    if (k == 16) {
      r = _mm512_loadu_ps(row);
    } else if (k == 8) {
      r = _mm512_maskz_broadcast_f32x8(kAll, _mm256_loadu_ps(row));
    } else if (k == 4) {
      r = _mm512_maskz_broadcast_f32x4(kAll, _mm_loadu_ps(row));
    } else if (k == 2) {
      int64_t pair;
      std::memcpy(&pair, row, sizeof(pair));
      r = _mm512_castsi512_ps(_mm512_set1_epi64(pair));
    } else {
      r = _mm512_set1_ps(row[0]);
    }
    _mm512_storeu_ps(rows + 16 * j, r);
  }
}

}  // namespace mivo::detail
