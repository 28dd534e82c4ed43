// The lane and integer roads of table-free scoring, eight coordinates at a
// time: the eight centroids a group's indices select are gathered from the
// query's centroid array (at most 256 KiB at 65536 levels, mostly a few
// lines) and multiplied by the group's rotated coordinates, which gives the
// table's entries bit for bit; the lane road adds them to eight lanes in
// group order (a multiplication, then an addition: no fused multiply-add),
// the integer road rounds each as the 16-bit table does and adds the
// integers exactly. Both return score_table_free_portable's bits.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "common/platform.h"
#include "quantizer/score_kernels.h"

namespace mivo::detail {
namespace {

MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256 group_entries(const float* rotated, const float* centroids,
                                                         const uint16_t* idx) {
  const __m256i ix = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(idx)));
  return _mm256_mul_ps(_mm256_loadu_ps(rotated), _mm256_i32gather_ps(centroids, ix, 4));
}

// Eight 32-bit lane sums hold at most this many groups of 16-bit entries
// (|entry| <= 32768) exactly.
constexpr size_t kGroupsPerFlush = 65535;

}  // namespace

MIVO_TARGET_AVX2 float score_table_free_avx2(FreeRoad road, const PreparedQuery& p, const uint16_t* idx,
                                             const uint8_t* signs, size_t sign_len, float e) {
  const size_t n = p.n();
  const size_t full = n / 8 * 8;
  const float* r = p.rotated.data();
  const float* c = p.centroids.data();
  if (road == FreeRoad::integer) {
    // Entries that may be clamped or NaN take the twin's rounding.
    if (!p.lut_i16_unclamped) return score_table_free_portable(road, p, idx, signs, sign_len, e);
    const __m256 inv = _mm256_set1_ps(p.lut_inv_scale);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 minus_half = _mm256_set1_ps(-0.5f);
    int64_t sum = 0;
    for (size_t g = 0; g < full;) {
      const size_t stop = std::min(full, g + 8 * kGroupsPerFlush);
      __m256i acc = _mm256_setzero_si256();
      for (; g < stop; g += 8) {
        // As scale_round_i16_avx2: truncate, then one step away from zero
        // for a fraction of at least one half (exact: |y| < 32767.5).
        const __m256 y = _mm256_mul_ps(group_entries(r + g, c, idx + g), inv);
        const __m256i t = _mm256_cvttps_epi32(y);
        const __m256 frac = _mm256_sub_ps(y, _mm256_cvtepi32_ps(t));
        const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(frac, half, _CMP_GE_OQ));
        const __m256i down = _mm256_castps_si256(_mm256_cmp_ps(frac, minus_half, _CMP_LE_OQ));
        acc = _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_sub_epi32(t, up), down));
      }
      alignas(32) int32_t lanes[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
      for (const int32_t v : lanes) sum += v;
    }
    for (size_t j = full; j < n; ++j) sum += lut_i16_entry(r[j] * c[idx[j]], p.lut_inv_scale, true);
    return static_cast<float>(sum) * p.lut_scale;
  }
  if (road == FreeRoad::sequential) return score_table_free_portable(road, p, idx, signs, sign_len, e);
  __m256 acc = _mm256_setzero_ps();
  for (size_t g = 0; g < full; g += 8) acc = _mm256_add_ps(acc, group_entries(r + g, c, idx + g));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float s = 0.0f;
  for (const float v : lanes) s = s + v;
  for (size_t j = full; j < n; ++j) s = s + r[j] * c[idx[j]];
  return finish_sign_lanes(s, p.projected.data(), n, signs, sign_len, e);
}

}  // namespace mivo::detail
