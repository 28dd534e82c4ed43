// Scoring without the lookup tables, for queries whose tables would outgrow
// their memory budget. Entry j, c of the f32 table is the one f32 product
// rotated[j] * centroids[c], and its 16-bit copy is that product times
// lut_inv_scale, rounded half away from zero (clamped, NaN to 0): forming
// each entry as it is read gives every road the very numbers the table holds,
// and each road below adds them in the order its table kernels do, so the
// results are bit for bit theirs. Each costs about one multiplication more
// per coordinate than a table read, against a table that would not fit in
// any cache at the shapes that come here.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "common/cpu_features.h"
#include "quantizer/score_kernels.h"

namespace mivo::detail {

float finish_sign_lanes(float s, const float* proj, size_t n, const uint8_t* signs, size_t sign_len,
                        float e) {
  const size_t bytes = std::min(sign_len, (n + 7) / 8);
  float h[8] = {};
  for (size_t t = 0; t < bytes; ++t) {
    if (8 * t + 8 <= n) {
      for (size_t u = 0; u < 8; ++u) {
        const float v = proj[8 * t + u];
        h[u] = h[u] + (((signs[t] >> u) & 1) ? v : -v);
      }
    } else {
      float part = 0.0f;
      for (size_t u = 0; 8 * t + u < n; ++u) {
        const float su = ((signs[t] >> u) & 1) ? 1.0f : -1.0f;
        part = part + su * proj[8 * t + u];
      }
      s = s + part * e;
    }
  }
  float hs = 0.0f;
  for (float v : h) hs = hs + v;
  return s + e * hs;
}

float table_free_max_abs(std::span<const float> rotated, std::span<const float> centroids,
                         bool* any_nan) {
  // |r * c| rounds as |r| * |c| does, and rounding is monotonic, so among
  // the finite levels only the largest in magnitude can give a row its
  // largest entry. Infinite, zero and NaN levels are kept apart: they make
  // the entries that are infinite or NaN (inf * 0, NaN * anything).
  float finite_top = -1.0f;
  bool has_inf = false, has_zero = false, has_nan = false;
  for (const float c : centroids) {
    const float a = std::fabs(c);
    if (std::isnan(a)) {
      has_nan = true;
    } else if (std::isinf(a)) {
      has_inf = true;
    } else {
      if (a == 0.0f) has_zero = true;
      finite_top = std::max(finite_top, a);
    }
  }
  float levels[4];
  size_t count = 0;
  if (finite_top >= 0.0f) levels[count++] = finite_top;
  if (has_inf) levels[count++] = INFINITY;
  if (has_zero) levels[count++] = 0.0f;
  if (has_nan) levels[count++] = NAN;
  float top = 0.0f;
  bool nan = false;
  for (const float r : rotated) {
    const float a = std::fabs(r);
    for (size_t i = 0; i < count; ++i) {
      const float v = a * levels[i];
      if (std::isnan(v)) {
        nan = true;
      } else if (v > top) {
        top = v;
      }
    }
  }
  *any_nan = nan;
  return top;
}

float score_table_free(FreeRoad road, const PreparedQuery& p, const uint16_t* idx,
                       const uint8_t* signs, size_t sign_len, float e) {
  // The lane and integer roads are the accelerated levels' (only they take
  // them), so the twin serves whenever the processor has AVX2.
  if (road != FreeRoad::sequential && use_avx2()) return score_table_free_avx2(road, p, idx, signs, sign_len, e);
  return score_table_free_portable(road, p, idx, signs, sign_len, e);
}

float score_table_free_portable(FreeRoad road, const PreparedQuery& p, const uint16_t* idx,
                                const uint8_t* signs, size_t sign_len, float e) {
  const size_t n = p.n();
  const float* r = p.rotated.data();
  const float* c = p.centroids.data();
  switch (road) {
    case FreeRoad::integer: {
      // An exact integer sum: its order does not matter.
      const float inv = p.lut_inv_scale;
      const bool unclamped = p.lut_i16_unclamped;
      int64_t sum = 0;
      for (size_t j = 0; j < n; ++j) sum += lut_i16_entry(r[j] * c[idx[j]], inv, unclamped);
      return static_cast<float>(sum) * p.lut_scale;
    }
    case FreeRoad::lanes: {
      float a[8] = {};
      const size_t full = n / 8 * 8;
      for (size_t g = 0; g < full; g += 8) {
        for (size_t t = 0; t < 8; ++t) a[t] = a[t] + r[g + t] * c[idx[g + t]];
      }
      float s = 0.0f;
      for (float v : a) s = s + v;
      for (size_t j = full; j < n; ++j) s = s + r[j] * c[idx[j]];
      return finish_sign_lanes(s, p.projected.data(), n, signs, sign_len, e);
    }
    case FreeRoad::sequential:
      break;
  }
  float s = 0.0f;
  for (size_t j = 0; j < n; ++j) s = s + r[j] * c[idx[j]];
  return s + e * sign_sum_sequential(p.projected.data(), n, signs, sign_len);
}

}  // namespace mivo::detail
