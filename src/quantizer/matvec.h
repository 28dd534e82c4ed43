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

// The same products for `count` vectors at once (vector r at xs + r*x_stride,
// its result at out + r*out_stride), with every output summed exactly as the
// one-vector forms do. The matrix is walked in blocks that stay in cache while
// all vectors pass over them, so a batch reads it from memory about once.
void matmat_in_order(const float* m, size_t rows, size_t cols, size_t stride, const float* xs,
                     size_t count, size_t x_stride, float* out, size_t out_stride);
void matmat_transposed_in_order(const float* m, size_t rows, size_t cols, const float* ys,
                                size_t count, size_t y_stride, float* out, size_t out_stride);

namespace detail {
// AVX2 twin of matvec_in_order_portable for whole blocks of 8 rows; returns
// the number of rows done. Only call when use_avx2() is true.
size_t matvec_in_order_avx2(const float* m, size_t rows, size_t cols, size_t stride,
                            const float* x, float* out);
// 8 (or 16) vectors at once, laid out interleaved: xt[j * 8 + t] is entry j
// of vector t; writes out[i * 8 + t]. rows must be a multiple of 8 (of 4 for
// the 16-vector form, with 16 in place of 8 in the layout).
void matmat8_interleaved_avx2(const float* m, size_t rows, size_t cols, size_t stride,
                              const float* xt, float* out);
void matmat16_interleaved_avx2(const float* m, size_t rows, size_t cols, size_t stride,
                               const float* xt, float* out);
// matmat_transposed_in_order for vectors in groups of eight; returns how many
// vectors it did (count rounded down to a multiple of 8).
size_t matmat_transposed_avx2(const float* m, size_t rows, size_t cols, const float* ys,
                              size_t count, size_t y_stride, float* out, size_t out_stride);
}  // namespace detail

}  // namespace mivo
