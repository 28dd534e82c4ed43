// Dense single-precision matrix-vector products whose every output is summed
// in index order (out[i] = ((0 + a_0 x_0) + a_1 x_1) + ..., each product
// rounded before it is added). The order is part of the result: rotations and
// projections must give the same bits in every build and on every processor.
// Speed comes from working on many outputs at once, never from reordering
// one output's sum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quantizer/aligned_buffer.h"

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

// A copy of a row-major rows x cols matrix laid out for matvec_in_order of
// one vector at a time as a sweep over the columns: the outputs are split
// into panels of at most kPanelRows rows (a multiple of 32, the last one
// padded with zero rows), and each panel holds, column after column, that
// column's entries of its rows. A product then reads the copy once from
// front to back, and every output still adds its terms j = 0, 1, ... in
// order, so the result has the bits of matvec_in_order on the original.
//
// When every entry is a bf16 value (the low 16 bits of its f32 pattern are
// zero, as in a matrix read back from its bf16 stored form), only the upper
// halves are kept: half the bytes to stream, widened back exactly by the
// kernels. Within each 32 rows of a bf16 column the halves are stored in the
// order that two 16-bit interleaves with zero turn into rows in order: slot
// 8L + 4h + q holds row 16h + 4L + q (L < 4, h < 2, q < 4).
class ColumnPanels {
 public:
  static constexpr size_t kPanelRows = 128;
  static constexpr size_t kGroupRows = 32;

  ColumnPanels() = default;
  ColumnPanels(const float* m, size_t rows, size_t cols, size_t stride);
  // Whether every entry of the matrix is a bf16 value.
  static bool all_bf16(const float* m, size_t rows, size_t cols, size_t stride);

  size_t rows() const { return rows_; }
  size_t cols() const { return cols_; }
  bool is_bf16() const { return bf16_; }
  // Bytes held by the copy.
  size_t memory_bytes() const { return halves_.size() * 2 + words_.size() * 4; }
  // The entry the copy holds for row i, column j.
  float at(size_t i, size_t j) const;

  // Rows [first, first + panel_rows(first)) form the panel starting at
  // `first` (a multiple of kPanelRows); its column j starts at element
  // column_offset(first, j) of the halves or the words.
  size_t panel_rows(size_t first) const;
  size_t column_offset(size_t first, size_t j) const {
    return first * cols_ + j * panel_rows(first);
  }
  const uint16_t* halves() const { return halves_.data(); }
  const float* words() const { return words_.data(); }

 private:
  size_t rows_ = 0;
  size_t cols_ = 0;
  bool bf16_ = false;
  KernelVector<uint16_t> halves_;  // bf16 upper halves, or empty
  KernelVector<float> words_;      // f32 entries when not all are bf16, or empty
};

// Slot of row t (t < 32) within a 32-row group of a bf16 column.
constexpr size_t bf16_group_slot(size_t t) {
  return 8 * ((t % 16) / 4) + 4 * (t / 16) + t % 4;
}

// out[i] = sum over j < cols of m[i][j] * x[j] for i < p.rows(), where m is
// the matrix p was made from and cols <= p.cols(): matvec_in_order's bits.
void matvec_panels_in_order(const ColumnPanels& p, size_t cols, const float* x, float* out);
void matvec_panels_in_order_portable(const ColumnPanels& p, size_t cols, const float* x,
                                     float* out);

namespace detail {
// The panel product of the accelerated levels, every panel. Only call when
// the level is usable (use_avx2(); active_kernel_level() == avx512).
void matvec_panels_avx2(const ColumnPanels& p, size_t cols, const float* x, float* out);
void matvec_panels_avx512(const ColumnPanels& p, size_t cols, const float* x, float* out);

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
