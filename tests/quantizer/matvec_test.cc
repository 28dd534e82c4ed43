// The in-order matrix-vector products must give the bits of the plain
// sequential sum on every path, whatever the shape.
#include "quantizer/matvec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/cpu_features.h"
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

}  // namespace
}  // namespace mivo
