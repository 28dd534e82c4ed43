// The in-order matrix-vector products must give the bits of the plain
// sequential sum on every path, whatever the shape, and so must the product
// over a column-panel copy of the matrix.
#include "quantizer/matvec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/cpu_features.h"
#include "common/error.h"
#include "common/rng.h"

namespace mivo {
namespace {

std::vector<float> normals(ChaChaRng& rng, size_t count) {
  std::vector<float> v(count);
  for (auto& x : v) x = static_cast<float>(standard_normal(rng));
  return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

TEST(Matvec, EveryPathSumsInIndexOrder) {
  struct Shape {
    size_t rows, cols, stride;
  } shapes[] = {{1, 1, 1},   {7, 5, 5},    {8, 8, 8},     {33, 17, 17},
                {64, 64, 64}, {100, 100, 100}, {40, 13, 20}, {96, 200, 200}};
  ChaChaRng rng(1);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.rows << "x" << s.cols << " stride " << s.stride);
    const std::vector<float> m = normals(rng, s.rows * s.stride);
    const std::vector<float> x = normals(rng, s.cols);
    std::vector<float> want(s.rows);
    for (size_t i = 0; i < s.rows; ++i) {
      float acc = 0.0f;
      for (size_t j = 0; j < s.cols; ++j) acc += m[i * s.stride + j] * x[j];
      want[i] = acc;
    }
    std::vector<float> fast(s.rows), portable(s.rows);
    matvec_in_order(m.data(), s.rows, s.cols, s.stride, x.data(), fast.data());
    {
      ScopedPortableKernels force;
      matvec_in_order(m.data(), s.rows, s.cols, s.stride, x.data(), portable.data());
    }
    EXPECT_TRUE(same_bits(fast, want));
    EXPECT_TRUE(same_bits(portable, want));

    // The transposed product over the same matrix viewed as rows x stride.
    const std::vector<float> y = normals(rng, s.rows);
    std::vector<float> want_t(s.stride, 0.0f), got_t(s.stride);
    for (size_t i = 0; i < s.stride; ++i) {
      float acc = 0.0f;
      for (size_t j = 0; j < s.rows; ++j) acc += m[j * s.stride + i] * y[j];
      want_t[i] = acc;
    }
    matvec_transposed_in_order(m.data(), s.rows, s.stride, y.data(), got_t.data());
    EXPECT_TRUE(same_bits(got_t, want_t));
  }
}

// Many vectors at once: counts around the 8- and 16-wide groups, rows that do
// not fill the last step, both paths; every result must equal the
// one-vector product bit for bit.
TEST(Matvec, ManyVectorProductsMatchOneAtATime) {
  struct Shape {
    size_t rows, cols, stride, count;
  } shapes[] = {{8, 8, 8, 1},     {13, 9, 9, 8},     {30, 21, 24, 16},
                {64, 64, 64, 25}, {100, 37, 37, 7}, {33, 70, 70, 33},
                {20, 48, 53, 4}};
  ChaChaRng rng(2);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.rows << "x" << s.cols << " count " << s.count);
    const std::vector<float> m = normals(rng, s.rows * s.stride);
    const size_t x_stride = s.cols + 3, out_stride = s.rows + 5;
    const std::vector<float> xs = normals(rng, s.count * x_stride);
    std::vector<float> want(s.count * out_stride, 0.0f);
    for (size_t r = 0; r < s.count; ++r) {
      matvec_in_order_portable(m.data(), s.rows, s.cols, s.stride, xs.data() + r * x_stride,
                               want.data() + r * out_stride);
    }
    for (const bool portable : {false, true}) {
      ScopedPortableKernels force(portable);
      std::vector<float> got(s.count * out_stride, 0.0f);
      matmat_in_order(m.data(), s.rows, s.cols, s.stride, xs.data(), s.count, x_stride,
                      got.data(), out_stride);
      EXPECT_TRUE(same_bits(got, want)) << "portable=" << portable;
    }

    // Transposed: the matrix as rows x stride, vectors of `rows` entries.
    const std::vector<float> ys = normals(rng, s.count * s.rows);
    std::vector<float> want_t(s.count * s.stride), got_t(s.count * s.stride);
    for (size_t r = 0; r < s.count; ++r) {
      matvec_transposed_in_order(m.data(), s.rows, s.stride, ys.data() + r * s.rows,
                                 want_t.data() + r * s.stride);
    }
    for (const bool portable : {false, true}) {
      ScopedPortableKernels force(portable);
      std::fill(got_t.begin(), got_t.end(), -1.0f);
      matmat_transposed_in_order(m.data(), s.rows, s.stride, ys.data(), s.count, s.rows,
                                 got_t.data(), s.stride);
      EXPECT_TRUE(same_bits(got_t, want_t)) << "portable=" << portable;
    }
  }
}

// The f32 value nearest to v among those whose low 16 bits are zero (ties
// to even), as a matrix read back from its bf16 stored form holds.
float bf16_rounded(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  bits = (bits + 0x7fff + ((bits >> 16) & 1)) & 0xffff0000u;
  std::memcpy(&v, &bits, 4);
  return v;
}

std::vector<KernelLevel> usable_levels() {
  std::vector<KernelLevel> levels;
  for (KernelLevel level : {KernelLevel::portable, KernelLevel::avx2, KernelLevel::avx512}) {
    if (level <= detected_kernel_level()) levels.push_back(level);
  }
  return levels;
}

// The column-panel copy against the row-by-row product on the original, at
// every level: square and oblong shapes around the 32-row groups and the
// 128-row panels, f32 and bf16 entries, all columns and a prefix of them.
// Zero rows, signed zeros and a large entry check that nothing is reordered
// or fused even where the values make it visible.
TEST(Matvec, ColumnPanelsGiveTheBitsOfTheRowProductAtEveryLevel) {
  struct Shape {
    size_t rows, cols;
  } shapes[] = {{1, 1},    {7, 5},    {31, 40},  {32, 32},  {33, 17},  {64, 3},
                {100, 100}, {127, 9}, {128, 128}, {129, 60}, {200, 33}, {300, 300}};
  ChaChaRng rng(3);
  for (const Shape& s : shapes) {
    for (const bool bf16 : {false, true}) {
      SCOPED_TRACE(testing::Message() << s.rows << "x" << s.cols << (bf16 ? " bf16" : " f32"));
      const size_t stride = s.cols + 2;
      std::vector<float> m = normals(rng, s.rows * stride);
      if (s.rows > 3) std::fill(m.begin() + 2 * stride, m.begin() + 3 * stride, -0.0f);
      m[0] = 1e30f;
      if (bf16) {
        for (float& v : m) v = bf16_rounded(v);
      }
      std::vector<float> x = normals(rng, s.cols);
      x[0] = -0.0f;
      if (s.cols > 2) x[2] = 0.0f;

      const ColumnPanels panels(m.data(), s.rows, s.cols, stride);
      EXPECT_EQ(panels.is_bf16(), bf16);
      const size_t padded = (s.rows + 31) / 32 * 32;
      EXPECT_EQ(panels.memory_bytes(), padded * s.cols * (bf16 ? 2 : 4));
      for (size_t i = 0; i < s.rows; ++i) {
        for (size_t j = 0; j < s.cols; ++j) {
          ASSERT_EQ(panels.at(i, j), m[i * stride + j]) << "entry " << i << "," << j;
        }
      }
      for (const size_t cols : {s.cols, s.cols / 2}) {
        std::vector<float> want(s.rows);
        matvec_in_order_portable(m.data(), s.rows, cols, stride, x.data(), want.data());
        for (KernelLevel level : usable_levels()) {
          ScopedKernelLevel cap(level);
          std::vector<float> got(s.rows + 1, 7.0f);
          matvec_panels_in_order(panels, cols, x.data(), got.data());
          EXPECT_EQ(got.back(), 7.0f) << "wrote past the outputs";
          got.pop_back();
          EXPECT_TRUE(same_bits(got, want))
              << kernel_level_name(level) << ", " << cols << " columns";
        }
      }
    }
  }
}

TEST(Matvec, ColumnPanelsRefuseMoreColumnsThanTheMatrixHas) {
  const std::vector<float> m(12, 1.0f);
  const ColumnPanels panels(m.data(), 3, 4, 4);
  const std::vector<float> x(5, 1.0f);
  std::vector<float> out(3);
  EXPECT_THROW(matvec_panels_in_order(panels, 5, x.data(), out.data()), InternalError);
  EXPECT_THROW(panels.at(3, 0), InternalError);
}

}  // namespace
}  // namespace mivo
