/*
 * Computes matrix-vector products in which every output adds its terms strictly in column order,
 * so the portable loops and the AVX2/AVX-512 kernels give the same bits. Each entry point lets an
 * accelerated kernel take whole blocks, either by the count it returns or by
 * active_kernel_level(), and finishes the rest with portable loops. ColumnPanels copies a matrix
 * once into column-major panels, bf16 halves when possible, and matvec_panels_in_order then reads
 * that copy front to back.
 */
#include "quantizer/matvec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/cpu_features.h"
#include "common/error.h"

namespace mivo {

namespace {

constexpr size_t kRowBlock = 8;
// Matrix rows per cache block of the many-vector products: 32 rows of a
// 1536-wide matrix are 192 KiB.
constexpr size_t kMatrixBlockRows = 32;

// Rows [first, rows): eight independent sums at a time keep the adder busy
// while each sum still runs j = 0, 1, ... in order.
void matvec_rows_portable(const float* m, size_t first, size_t rows, size_t cols, size_t stride,
                          const float* x, float* out) {
  // This starts at first so matvec_in_order can hand over the rows the AVX2 kernel left. Each
  // acc[t] is its own row's sum, so grouping rows changes no bits.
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
  // Fewer than eight rows remain here. With first 0 and rows 13, rows 0-7 go through the block and
  // rows 8-12 one at a time.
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
  // The AVX2 kernel returns how many leading rows it did, a multiple of 8. For rows 45 it does 40,
  // and the portable loop finishes rows 40-44.
  size_t done = 0;
  if (use_avx2()) done = detail::matvec_in_order_avx2(m, rows, cols, stride, x, out);
  matvec_rows_portable(m, done, rows, cols, stride, x, out);
}

// ORs the low 16 bits of every entry of a row and stops at the first row where any bit is set.
// With rows 0 or cols 0 the answer is true.
bool ColumnPanels::all_bf16(const float* m, size_t rows, size_t cols, size_t stride) {
  for (size_t i = 0; i < rows; ++i) {
    uint32_t low = 0;
    for (size_t j = 0; j < cols; ++j) {
      uint32_t bits;
      std::memcpy(&bits, m + i * stride + j, 4);
      low |= bits & 0xffff;
    }
    if (low != 0) return false;
  }
  return true;
}

ColumnPanels::ColumnPanels(const float* m, size_t rows, size_t cols, size_t stride)
    : rows_(rows), cols_(cols) {
  bf16_ = all_bf16(m, rows, cols, stride);
  // Rows are rounded up to a multiple of kGroupRows, so 100 rows store 128, and the extra rows
  // stay zero.
  const size_t padded = (rows + kGroupRows - 1) / kGroupRows * kGroupRows;
  if (bf16_) {
    halves_.assign(padded * cols, 0);
  } else {
    words_.assign(padded * cols, 0.0f);
  }
  // Row by row within a panel: the matrix is read in order and the writes
  // stay inside one panel, which fits in the second-level cache.
  for (size_t first = 0; first < rows; first += kPanelRows) {
    // width counts the padded rows of this panel and live the real ones. For 300 rows, the panel
    // at 256 has width 64 and live 44.
    const size_t width = panel_rows(first);
    const size_t live = std::min(width, rows - first);
    for (size_t t = 0; t < live; ++t) {
      const float* row = m + (first + t) * stride;
      if (bf16_) {
        // Column 0 of this row's slot is the start of its 32-row group plus bf16_group_slot of its
        // place in the group; column j lies j * width further on.
        uint16_t* column = halves_.data() + column_offset(first, 0) + t / kGroupRows * kGroupRows +
                           bf16_group_slot(t % kGroupRows);
        for (size_t j = 0; j < cols; ++j) {
          uint32_t bits;
          std::memcpy(&bits, row + j, 4);
          column[j * width] = static_cast<uint16_t>(bits >> 16);
        }
      } else {
        float* column = words_.data() + column_offset(first, 0) + t;
        for (size_t j = 0; j < cols; ++j) column[j * width] = row[j];
      }
    }
  }
}

size_t ColumnPanels::panel_rows(size_t first) const {
  // Rows left from first, rounded up to a whole group and capped at kPanelRows. With 300 rows and
  // first 256, the 44 left round up to 64.
  const size_t left = (rows_ - first + kGroupRows - 1) / kGroupRows * kGroupRows;
  return std::min(kPanelRows, left);
}

float ColumnPanels::at(size_t i, size_t j) const {
  MIVO_CHECK(i < rows_ && j < cols_, "ColumnPanels::at: entry out of range");
  const size_t first = i / kPanelRows * kPanelRows;
  const size_t t = i - first;
  if (!bf16_) return words_[column_offset(first, j) + t];
  const uint32_t bits = uint32_t{halves_[column_offset(first, j) + t / kGroupRows * kGroupRows +
                                         bf16_group_slot(t % kGroupRows)]}
                        << 16;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

void matvec_panels_in_order_portable(const ColumnPanels& p, size_t cols, const float* x,
                                     float* out) {
  MIVO_CHECK(cols <= p.cols(), "matvec_panels_in_order: more columns than the matrix has");
  constexpr size_t kGroup = ColumnPanels::kGroupRows;
  // Where each slot of a bf16 group lands among the group's rows.
  size_t row_of_slot[kGroup];
  // Inverts bf16_group_slot so each loaded slot adds into the accumulator of the row it holds.
  for (size_t t = 0; t < kGroup; ++t) row_of_slot[bf16_group_slot(t)] = t;
  float acc[ColumnPanels::kPanelRows];
  for (size_t first = 0; first < p.rows(); first += ColumnPanels::kPanelRows) {
    const size_t width = p.panel_rows(first);
    std::fill(acc, acc + width, 0.0f);
    if (p.is_bf16()) {
      const uint16_t* column = p.halves() + p.column_offset(first, 0);
      for (size_t j = 0; j < cols; ++j, column += width) {
        const float xj = x[j];
        for (size_t s = 0; s < width; ++s) {
          const uint32_t bits = uint32_t{column[s]} << 16;
          float v;
          std::memcpy(&v, &bits, 4);
          // Slot s of group s / kGroup belongs to row row_of_slot[s % kGroup] of that group, so
          // each row's sum still runs over j in order.
          float& a = acc[s / kGroup * kGroup + row_of_slot[s % kGroup]];
          a = a + v * xj;
        }
      }
    } else {
      const float* column = p.words() + p.column_offset(first, 0);
      for (size_t j = 0; j < cols; ++j, column += width) {
        const float xj = x[j];
        for (size_t t = 0; t < width; ++t) acc[t] = acc[t] + column[t] * xj;
      }
    }
    std::copy(acc, acc + std::min(width, p.rows() - first), out + first);
  }
}

void matvec_panels_in_order(const ColumnPanels& p, size_t cols, const float* x, float* out) {
  MIVO_CHECK(cols <= p.cols(), "matvec_panels_in_order: more columns than the matrix has");
  switch (active_kernel_level()) {
    case KernelLevel::avx512:
      detail::matvec_panels_avx512(p, cols, x, out);
      return;
    case KernelLevel::avx2:
      detail::matvec_panels_avx2(p, cols, x, out);
      return;
    case KernelLevel::portable:
      break;
  }
  matvec_panels_in_order_portable(p, cols, x, out);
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

namespace {

// Vectors [first, first + 8V) through the interleaved AVX2 kernel. Matrix
// rows beyond the kernel's step go through the one-vector path.
template <int V>
void matmat_group_avx2(const float* m, size_t rows, size_t cols, size_t stride, const float* xs,
                       size_t first, size_t x_stride, float* out, size_t out_stride) {
  // kWidth vectors go through the kernel together, with kStep matrix rows per kernel step. V = 2
  // gives 16 vectors and 4 rows; V = 1 gives 8 and 8.
  constexpr size_t kWidth = 8 * V;
  constexpr size_t kStep = 8 / V;
  thread_local std::vector<float> xt, ot;
  xt.resize(cols * kWidth);
  // Rows the kernel can take: with V = 2 and rows 30, whole is 28, and rows 28-29 go to
  // matvec_in_order.
  const size_t whole = rows - rows % kStep;
  ot.resize(whole * kWidth);
  // Interleaves the vectors so entry j of vector t sits at xt[j * kWidth + t], the layout the
  // kernel reads.
  for (size_t t = 0; t < kWidth; ++t) {
    const float* x = xs + (first + t) * x_stride;
    for (size_t j = 0; j < cols; ++j) xt[j * kWidth + t] = x[j];
  }
  if constexpr (V == 2) {
    detail::matmat16_interleaved_avx2(m, whole, cols, stride, xt.data(), ot.data());
  } else {
    detail::matmat8_interleaved_avx2(m, whole, cols, stride, xt.data(), ot.data());
  }
  for (size_t t = 0; t < kWidth; ++t) {
    float* o = out + (first + t) * out_stride;
    for (size_t i = 0; i < whole; ++i) o[i] = ot[i * kWidth + t];
    if (whole < rows) {
      matvec_in_order(m + whole * stride, rows - whole, cols, stride,
                      xs + (first + t) * x_stride, o + whole);
    }
  }
}

}  // namespace

void matmat_in_order(const float* m, size_t rows, size_t cols, size_t stride, const float* xs,
                     size_t count, size_t x_stride, float* out, size_t out_stride) {
  size_t done = 0;
  if (use_avx2()) {
    // Vectors go in groups of 16, then of 8. Count 27 gives one group of each, leaving 3 for the
    // blocked loop below.
    for (; done + 16 <= count; done += 16) {
      matmat_group_avx2<2>(m, rows, cols, stride, xs, done, x_stride, out, out_stride);
    }
    for (; done + 8 <= count; done += 8) {
      matmat_group_avx2<1>(m, rows, cols, stride, xs, done, x_stride, out, out_stride);
    }
  }
  if (done == count) return;
  // Each block of up to 32 matrix rows serves all remaining vectors before the next block. Every
  // output is still one whole in-order sum.
  for (size_t i = 0; i < rows; i += kMatrixBlockRows) {
    const size_t len = std::min(kMatrixBlockRows, rows - i);
    for (size_t r = done; r < count; ++r) {
      matvec_in_order(m + i * stride, len, cols, stride, xs + r * x_stride,
                      out + r * out_stride + i);
    }
  }
}

void matmat_transposed_in_order(const float* m, size_t rows, size_t cols, const float* ys,
                                size_t count, size_t y_stride, float* out, size_t out_stride) {
  if (use_avx2()) {
    // The AVX2 kernel handles count rounded down to a multiple of 8. The pointers and count then
    // move past those vectors, so the loops below see only the rest.
    const size_t done =
        detail::matmat_transposed_avx2(m, rows, cols, ys, count, y_stride, out, out_stride);
    ys += done * y_stride;
    out += done * out_stride;
    count -= done;
  }
  for (size_t r = 0; r < count; ++r) std::fill(out + r * out_stride, out + r * out_stride + cols, 0.0f);
  // Blocks of matrix rows in order: each output still gains term j before
  // term j + 1.
  for (size_t j0 = 0; j0 < rows; j0 += kMatrixBlockRows) {
    const size_t j1 = std::min(rows, j0 + kMatrixBlockRows);
    for (size_t r = 0; r < count; ++r) {
      const float* y = ys + r * y_stride;
      float* o = out + r * out_stride;
      for (size_t j = j0; j < j1; ++j) {
        const float yj = y[j];
        const float* row = m + j * cols;
        for (size_t i = 0; i < cols; ++i) o[i] += row[i] * yj;
      }
    }
  }
}

}  // namespace mivo
