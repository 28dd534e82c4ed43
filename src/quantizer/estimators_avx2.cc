// AVX2+FMA body of score_ip_encoded_lite. Lane t of the MSE sum takes
// coordinates 8g + t by fused multiply-add; the levels of eight indices are
// fetched by a register permute when the codebook has at most 16 levels (one
// or two registers), else by a gather. Either way the lanes see the same
// values, so the choice changes speed only.
#include <immintrin.h>

#include <cstring>

#include "common/platform.h"
#include "quantizer/estimators.h"

namespace mivo::detail {
namespace {

enum class Fetch { kOneRegister, kTwoRegisters, kGather };

template <Fetch kFetch>
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE __m256 levels_of(__m256i idx, __m256 lo, __m256 hi,
                                                     const float* centroids) {
  if constexpr (kFetch == Fetch::kOneRegister) {
    return _mm256_permutevar8x32_ps(lo, idx);
  } else if constexpr (kFetch == Fetch::kTwoRegisters) {
    // Bit 3 of the index picks the register; shifted to the sign bit for blendv.
    const __m256 pick = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28));
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, idx), _mm256_permutevar8x32_ps(hi, idx),
                            pick);
  } else {
    return _mm256_i32gather_ps(centroids, idx, 4);
  }
}

MIVO_ALWAYS_INLINE float lanes_left_to_right(const float (&l)[8]) {
  float s = l[0];
  for (int t = 1; t < 8; ++t) s = s + l[t];
  return s;
}

}  // namespace

MIVO_TARGET_AVX2 float sign_sum_avx2(const float* projected, size_t n, const uint8_t* signs) {
  const size_t groups = n / 8;
  const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  __m256 acc = _mm256_setzero_ps();
  for (size_t g = 0; g < groups; ++g) {
    const __m256i set = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(signs[g]), bit), bit);
    const __m256 su = _mm256_or_ps(one, _mm256_andnot_ps(_mm256_castsi256_ps(set), sign_bit));
    acc = _mm256_fmadd_ps(su, _mm256_loadu_ps(projected + 8 * g), acc);
  }
  float part = 0.0f;
  for (size_t j = groups * 8; j < n; ++j) {
    const float su = ((signs[groups] >> (j % 8)) & 1) ? 1.0f : -1.0f;
    part = part + su * projected[j];
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  return part + lanes_left_to_right(lanes);
}

namespace {

template <Fetch kFetch>
MIVO_TARGET_AVX2 float score_lite(const float* centroids, size_t k, const PreparedQueryLite& p,
                                  const uint16_t* idx, const uint8_t* signs, bool with_signs,
                                  float e) {
  const size_t n = p.rotated.size();
  const size_t groups = n / 8;
  float padded[16] = {};
  if constexpr (kFetch != Fetch::kGather) std::memcpy(padded, centroids, k * sizeof(float));
  const __m256 lo = _mm256_loadu_ps(padded);
  const __m256 hi = _mm256_loadu_ps(padded + 8);
  const float* rotated = p.rotated.data();

  __m256 acc = _mm256_setzero_ps();
  for (size_t g = 0; g < groups; ++g) {
    const __m256i i8 =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(idx + 8 * g)));
    acc = _mm256_fmadd_ps(levels_of<kFetch>(i8, lo, hi, centroids),
                          _mm256_loadu_ps(rotated + 8 * g), acc);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float s = lanes_left_to_right(lanes);
  for (size_t j = groups * 8; j < n; ++j) s = s + centroids[idx[j]] * rotated[j];
  if (!with_signs) return s;

  const float t = sign_sum_avx2(p.projected.data(), n, signs);
  return s + e * t;
}

}  // namespace

MIVO_TARGET_AVX2 float score_lite_avx2(const float* centroids, size_t k, const PreparedQueryLite& p,
                                       const uint16_t* idx, const uint8_t* signs, bool with_signs,
                                       float e) {
  if (k <= 8) return score_lite<Fetch::kOneRegister>(centroids, k, p, idx, signs, with_signs, e);
  if (k <= 16) return score_lite<Fetch::kTwoRegisters>(centroids, k, p, idx, signs, with_signs, e);
  return score_lite<Fetch::kGather>(centroids, k, p, idx, signs, with_signs, e);
}

}  // namespace mivo::detail
