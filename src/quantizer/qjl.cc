/*
 * Builds the three sketch forms and runs a sketch in both directions. new_srht draws n =
 * next_pow2(d) random signs, new_dense draws a d x d matrix of standard normals, and new_empty
 * holds neither. quantize_signs rounds a residual to f32, projects it and keeps one bit per
 * projection. qjl_dequantize_rows_job turns the bits back into +1 or -1 values, back-projects them
 * (transposed matrix, or inverse Hadamard) and scales the result by gamma and factor. Both keep
 * thread_local scratch, so threads sharing one quantizer never share buffers.
 */
#include "quantizer/qjl.h"

#include <algorithm>
#include <cmath>

#include "common/error.h"
#include "common/rng.h"
#include "linalg/hadamard.h"
#include "quantizer/matvec.h"

namespace mivo {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

// 1/sqrt(d) with every step in single precision.
float inv_sqrt_dim(uint64_t d) {
  const float root = std::sqrt(static_cast<float>(d));
  return 1.0f / root;
}

}  // namespace

QjlQuantizer QjlQuantizer::new_srht(uint64_t d, uint64_t seed) {
  ChaChaRng rng(seed);
  QjlQuantizer q;
  q.d = d;
  q.n = next_pow2(static_cast<size_t>(d));
  q.projection_signs.resize(static_cast<size_t>(q.n));
  // A draw below 2^63 (top bit clear) gives +1, any other gives -1, so each sign is an even split.
  for (auto& s : q.projection_signs) s = rng.next_u64() < kSignBit ? 1.0f : -1.0f;
  return q;
}

QjlQuantizer QjlQuantizer::new_dense(uint64_t d, uint64_t seed) {
  ChaChaRng rng(seed);
  std::vector<float> p(static_cast<size_t>(d) * static_cast<size_t>(d));
  for (auto& v : p) v = static_cast<float>(standard_normal(rng));
  QjlQuantizer q;
  q.d = d;
  q.n = d;
  q.projection_matrix = std::move(p);
  return q;
}

QjlQuantizer QjlQuantizer::new_empty(uint64_t d) {
  QjlQuantizer q;
  q.d = d;
  q.n = d;
  return q;
}

void QjlQuantizer::project(std::span<const float> x, std::span<float> out) const {
  if (!projection_matrix) {
    // The empty form has no signs: projecting with it is a caller bug.
    MIVO_CHECK(projection_signs.size() >= next_pow2(x.size()),
               "assertion failed: signs.len() >= n");
    MIVO_CHECK(out.size() == n, "QjlQuantizer::project: out.len() must equal n");
    hadamard_rotate(x, projection_signs, out);
    return;
  }
  MIVO_CHECK(out.size() == n, "QjlQuantizer::project: out.len() must equal n");
  const size_t dd = static_cast<size_t>(d);
  MIVO_CHECK(projection_matrix->size() == dd * dd,
             "QjlQuantizer::project: the matrix must hold d*d values");
  // At most d inputs are read; the matrix rows keep stride dd, so a shorter x uses only the first
  // columns of each row.
  const size_t cols = std::min(x.size(), dd);
  const float s = inv_sqrt_dim(d);
  if (const ColumnPanels* panels = projection_panels.get(*projection_matrix, dd)) {
    matvec_panels_in_order(*panels, cols, x.data(), out.data());
  } else {
    matvec_in_order(projection_matrix->data(), dd, cols, dd, x.data(), out.data());
  }
  // The scale is applied after the sum, so out[i] = (P x)[i] / sqrt(d); for d = 4 that is a factor
  // of 0.5.
  for (size_t i = 0; i < dd; ++i) out[i] *= s;
}

std::vector<uint8_t> QjlQuantizer::quantize_signs(std::span<const double> residual) const {
  MIVO_CHECK(residual.size() == d, "QjlQuantizer::quantize_signs: residual.len() must equal d");
  const size_t m = static_cast<size_t>(n);
  // After the first growth these buffers are reused, so a call allocates only its returned bytes.
  thread_local std::vector<float> r32;
  thread_local std::vector<float> projected;
  r32.resize(residual.size());
  projected.resize(m);
  for (size_t i = 0; i < residual.size(); ++i) r32[i] = static_cast<float>(residual[i]);
  project(r32, projected);
  // Zero-filled, so bits past m - 1 stay 0; for m = 12 this gives 2 bytes, and projection 11 is
  // bit 3 of byte 1.
  std::vector<uint8_t> bytes((m + 7) / 8, 0);
  for (size_t i = 0; i < m; ++i) {
    // -0.0 >= 0 holds and NaN >= 0 does not, as intended.
    if (projected[i] >= 0.0f) bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return bytes;
}

void qjl_dequantize_rows_job(const QjlQuantizer& qjl, std::span<const uint8_t> signs, double gamma,
                             float factor, std::span<double> out) {
  const size_t m = static_cast<size_t>(qjl.n);
  const size_t dd = static_cast<size_t>(qjl.d);
  MIVO_CHECK(signs.size() * 8 >= m, "qjl_dequantize_rows_job: sign bytes must cover n bits");
  MIVO_CHECK(out.size() == dd, "qjl_dequantize_rows_job: out.len() must equal d");
  thread_local std::vector<float> s;
  thread_local std::vector<float> v;
  s.resize(m);
  v.resize(dd);
  // Bit i % 8 of byte i / 8, least significant first: set gives +1, clear gives -1.
  for (size_t i = 0; i < m; ++i) s[i] = (signs[i / 8] >> (i % 8)) & 1u ? 1.0f : -1.0f;
  if (qjl.projection_matrix) {
    // (1/sqrt(d)) P^T s; each v[k] sums j = 0, 1, ... in order.
    matvec_transposed_in_order(qjl.projection_matrix->data(), dd, dd, s.data(), v.data());
    const float scale = inv_sqrt_dim(qjl.d);
    for (size_t k = 0; k < dd; ++k) v[k] *= scale;
  } else {
    hadamard_rotate_inverse(s, qjl.projection_signs, v);
  }
  // gamma is narrowed to f32 and multiplied by factor in f32 before widening, so every caller gets
  // the same product bits.
  const double e = static_cast<double>(static_cast<float>(gamma) * factor);
  for (size_t k = 0; k < dd; ++k) out[k] = static_cast<double>(v[k]) * e;
}

}  // namespace mivo
