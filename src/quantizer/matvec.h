// Dense single-precision matrix-vector products whose every output is summed
// in index order (out[i] = ((0 + a_0 x_0) + a_1 x_1) + ..., each product
// rounded before it is added). The order is part of the result: rotations and
// projections must give the same bits in every build and on every processor.
// Speed comes from working on many outputs at once, never from reordering
// one output's sum.
#pragma once

#include <cstddef>

namespace mivo {

// out[i] = sum over j < cols of m[i*stride + j] * x[j], for i < rows.
void matvec_in_order(const float* m, size_t rows, size_t cols, size_t stride, const float* x,
                     float* out);
void matvec_in_order_portable(const float* m, size_t rows, size_t cols, size_t stride,
                              const float* x, float* out);

// out[i] = sum over j < rows of m[j*cols + i] * y[j], for i < cols: the
// transpose of the row-major rows x cols matrix m times y.
void matvec_transposed_in_order(const float* m, size_t rows, size_t cols, const float* y,
                                float* out);

namespace detail {
// AVX2 twin of matvec_in_order_portable for whole blocks of 8 rows; returns
// the number of rows done. Only call when use_avx2() is true.
size_t matvec_in_order_avx2(const float* m, size_t rows, size_t cols, size_t stride,
                            const float* x, float* out);
}  // namespace detail

}  // namespace mivo
