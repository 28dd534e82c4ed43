// The portable scoring body: one f32 sum of table entries in coordinate order,
// one sum of the sign terms in bit order, and S + e * T. It is the reference
// the accelerated kernels are tested against.
#include <algorithm>

#include "quantizer/score_kernels.h"

namespace mivo::detail {

float score_encoded_portable(const PreparedQuery& p, const uint16_t* idx, const uint8_t* signs,
                             size_t sign_len, float e) {
  if (p.table_free) return score_table_free(FreeRoad::sequential, p, idx, signs, sign_len, e);
  const size_t n = p.n();
  const size_t k = p.k;
  const float* lut = p.lut.data();
  float s = 0.0f;
  for (size_t j = 0; j < n; ++j) s = s + lut[j * k + idx[j]];
  return s + e * sign_sum_sequential(p.projected.data(), n, signs, sign_len);
}

float sign_sum_sequential(const float* projected, size_t n, const uint8_t* signs, size_t sign_len) {
  const size_t bytes = std::min(sign_len, (n + 7) / 8);
  float t = 0.0f;
  for (size_t i = 0; i < std::min(n, 8 * bytes); ++i) {
    // +1 or -1 by arithmetic, not by a branch on a random bit.
    const float su = 2.0f * static_cast<float>((signs[i / 8] >> (i % 8)) & 1) - 1.0f;
    t = t + su * projected[i];
  }
  return t;
}

}  // namespace mivo::detail
