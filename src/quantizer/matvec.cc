#include "quantizer/matvec.h"

#include <algorithm>

#include "common/cpu_features.h"

namespace mivo {

namespace {

constexpr size_t kRowBlock = 8;

// Rows [first, rows): eight independent sums at a time keep the adder busy
// while each sum still runs j = 0, 1, ... in order.
void matvec_rows_portable(const float* m, size_t first, size_t rows, size_t cols, size_t stride,
                          const float* x, float* out) {
  size_t i = first;
  for (; i + kRowBlock <= rows; i += kRowBlock) {
    float acc[kRowBlock] = {};
    const float* base = m + i * stride;
    for (size_t j = 0; j < cols; ++j) {
      const float xj = x[j];
      for (size_t t = 0; t < kRowBlock; ++t) acc[t] += base[t * stride + j] * xj;
    }
    for (size_t t = 0; t < kRowBlock; ++t) out[i + t] = acc[t];
  }
  for (; i < rows; ++i) {
    const float* row = m + i * stride;
    float acc = 0.0f;
    for (size_t j = 0; j < cols; ++j) acc += row[j] * x[j];
    out[i] = acc;
  }
}

}  // namespace

void matvec_in_order_portable(const float* m, size_t rows, size_t cols, size_t stride,
                              const float* x, float* out) {
  matvec_rows_portable(m, 0, rows, cols, stride, x, out);
}

void matvec_in_order(const float* m, size_t rows, size_t cols, size_t stride, const float* x,
                     float* out) {
  size_t done = 0;
  if (use_avx2()) done = detail::matvec_in_order_avx2(m, rows, cols, stride, x, out);
  matvec_rows_portable(m, done, rows, cols, stride, x, out);
}

void matvec_transposed_in_order(const float* m, size_t rows, size_t cols, const float* y,
                                float* out) {
  // Row by row: every out[i] gains its j-th term in order, and the inner loop
  // runs over independent outputs, which the compiler vectorises.
  std::fill(out, out + cols, 0.0f);
  for (size_t j = 0; j < rows; ++j) {
    const float yj = y[j];
    const float* row = m + j * cols;
    for (size_t i = 0; i < cols; ++i) out[i] += row[i] * yj;
  }
}

}  // namespace mivo
