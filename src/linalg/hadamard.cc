/*
 * Implements the randomized Hadamard rotation and its inverse on float spans: multiply in signs,
 * zero-pad to the next power of two, run the in-place butterfly transform, scale by 1/sqrt(n).
 * fwht picks the AVX2 kernel for lengths of at least 8 when use_avx2() is true, otherwise the
 * portable loop; scaling picks the same way. The inverse works in a per-thread scratch buffer.
 */
#include "linalg/hadamard.h"

#include <cmath>
#include <vector>

#include "common/cpu_features.h"
#include "common/error.h"

namespace mivo {

size_t next_pow2(size_t d) {
  // Past 2^63 no size_t power of two is >= d, and the doubling loop would wrap.
  MIVO_CHECK(d <= (size_t{1} << 63), "next_power_of_two overflows for this length");
  size_t n = 1;
  while (n < d) n <<= 1;
  return n;
}

void fwht_portable(std::span<float> values) {
  const size_t len = values.size();
  // len & (len - 1) clears the lowest set bit, so it is zero only for powers of two and for 0.
  MIVO_CHECK((len & (len - 1)) == 0, "FWHT requires power-of-2 length");
  float* v = values.data();
  // Stage h combines elements h apart within blocks of 2h. For len 4: h=1 combines (0,1),(2,3),
  // then h=2 combines (0,2),(1,3).
  for (size_t h = 1; h < len; h <<= 1) {
    for (size_t i = 0; i < len; i += 2 * h) {
      for (size_t j = i; j < i + h; ++j) {
        const float a = v[j];
        const float b = v[j + h];
        v[j] = a + b;
        v[j + h] = a - b;
      }
    }
  }
}

void fwht(std::span<float> values) {
  const size_t len = values.size();
  MIVO_CHECK((len & (len - 1)) == 0, "FWHT requires power-of-2 length");
  // The AVX2 kernel works on whole eight-lane registers.
  if (len >= 8 && use_avx2()) {
    detail::fwht_avx2(values.data(), len);
  } else {
    fwht_portable(values);
  }
}

namespace {

// 1/sqrt(n) computed entirely in single precision.
float inv_sqrt_f32(size_t n) {
  const float root = std::sqrt(static_cast<float>(n));
  return 1.0f / root;
}

}  // namespace

void hadamard_rotate(std::span<const float> x, std::span<const float> signs, std::span<float> out) {
  const size_t d = x.size();
  const size_t n = next_pow2(d);
  MIVO_CHECK(out.size() == n, "hadamard_rotate: out.len() must equal next_power_of_two(d)");
  MIVO_CHECK(signs.size() >= n, "assertion failed: signs.len() >= n");
  for (size_t i = 0; i < d; ++i) out[i] = x[i] * signs[i];
  for (size_t i = d; i < n; ++i) out[i] = 0.0f;
  fwht(out);
  // For d = 5, n = 8 and s = 1/sqrt(8), about 0.354.
  const float s = inv_sqrt_f32(n);
  if (n >= 8 && use_avx2()) {
    detail::scale_avx2(out.data(), n, s);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] *= s;
  }
}

void hadamard_rotate_inverse(std::span<const float> y, std::span<const float> signs,
                             std::span<float> out) {
  const size_t d = out.size();
  const size_t n = next_pow2(d);
  MIVO_CHECK(y.size() == n, "hadamard_rotate_inverse: y.len() must equal next_power_of_two(d)");
  MIVO_CHECK(signs.size() >= n, "assertion failed: signs.len() >= n");
  thread_local std::vector<float> scratch;
  // The buffer only grows; its first n values are overwritten before use.
  if (scratch.size() < n) scratch.resize(n, 0.0f);
  std::copy(y.begin(), y.end(), scratch.begin());
  fwht(std::span<float>(scratch.data(), n));
  const float s = inv_sqrt_f32(n);
  // The padded tail past d is dropped, and the signs are applied last, reversing the forward
  // order.
  for (size_t i = 0; i < d; ++i) out[i] = (scratch[i] * s) * signs[i];
}

}  // namespace mivo
