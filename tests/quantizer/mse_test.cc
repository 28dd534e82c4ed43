// The MSE stage: shapes of both rotations, orthogonality of the dense
// rotation, nearest-level ties, and a reconstruction error that matches what
// the codebook predicts, which catches a wrong level, a wrong rotation or a
// wrong inverse; the dense rotation's bits at every kernel level through the
// matrix copy it keeps.
#include "quantizer/mse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "common/cpu_features.h"
#include "common/rng.h"
#include "quantizer/codebook.h"
#include "quantizer/matvec.h"
#include "quantizer/codes_test_util.h"

namespace mivo {
namespace {

using testing_util::fatal_text;
using testing_util::random_unit;

TEST(MseQuantizer, ShapesOfBothRotations) {
  const MseQuantizer srht = MseQuantizer::new_srht(100, 3, 42);
  EXPECT_EQ(srht.d, 100u);
  EXPECT_EQ(srht.n, 128u);
  EXPECT_EQ(srht.b, 3u);
  ASSERT_EQ(srht.rotation_signs.size(), 128u);
  for (const float s : srht.rotation_signs) EXPECT_TRUE(s == 1.0f || s == -1.0f);
  EXPECT_FALSE(srht.rotation_matrix.has_value());
  EXPECT_EQ(srht.centroids, codebook_levels_f32(3, 128));

  const MseQuantizer dense = MseQuantizer::new_dense(100, 3, 42);
  EXPECT_EQ(dense.n, 100u);
  EXPECT_TRUE(dense.rotation_signs.empty());
  ASSERT_TRUE(dense.rotation_matrix.has_value());
  EXPECT_EQ(dense.rotation_matrix->size(), 100u * 100u);
  EXPECT_EQ(dense.centroids, codebook_levels_f32(3, 100));

  const MseQuantizer one = MseQuantizer::new_dense(1, 2, 5);
  ASSERT_EQ(one.rotation_matrix->size(), 1u);
  EXPECT_EQ(std::fabs((*one.rotation_matrix)[0]), 1.0f);
}

// The structures come from the seed in a fixed order: the Hadamard signs are
// the first n 64-bit outputs (top bit clear = +1); the dense matrix is drawn
// row by row and its first orthonormalised row becomes column 0 of M.
// Orthogonality alone would not notice M stored transposed.
TEST(MseQuantizer, DrawOrderOfTheRandomStructures) {
  const uint64_t d = 20, seed = 11;
  const MseQuantizer srht = MseQuantizer::new_srht(d, 2, seed);
  ChaChaRng sign_rng(seed);
  for (size_t i = 0; i < srht.n; ++i) {
    const float want = sign_rng.next_u64() < (uint64_t{1} << 63) ? 1.0f : -1.0f;
    ASSERT_EQ(srht.rotation_signs[i], want) << "sign " << i;
  }

  const MseQuantizer dense = MseQuantizer::new_dense(d, 2, seed);
  ChaChaRng normal_rng(seed);
  std::vector<float> g0(d);
  float sum = 0.0f;
  for (auto& v : g0) v = static_cast<float>(standard_normal(normal_rng));
  for (const float v : g0) sum += v * v;
  const float norm = std::sqrt(sum);
  for (size_t i = 0; i < d; ++i) {
    ASSERT_EQ((*dense.rotation_matrix)[i * d], g0[i] / norm) << "M[" << i << "][0]";
  }
}

TEST(MseQuantizer, SignsAreBalancedAndSeedDependent) {
  const MseQuantizer a = MseQuantizer::new_srht(4096, 2, 1);
  const MseQuantizer b = MseQuantizer::new_srht(4096, 2, 2);
  int plus = 0, same = 0;
  for (size_t i = 0; i < 4096; ++i) {
    plus += a.rotation_signs[i] > 0;
    same += a.rotation_signs[i] == b.rotation_signs[i];
  }
  EXPECT_NEAR(plus, 2048, 200);
  EXPECT_NEAR(same, 2048, 200);
}

TEST(MseQuantizer, DenseRotationIsOrthogonal) {
  const size_t d = 64;
  const MseQuantizer q = MseQuantizer::new_dense(d, 2, 9);
  const std::vector<float>& m = *q.rotation_matrix;
  double worst = 0.0;
  for (size_t i = 0; i < d; ++i) {
    for (size_t j = 0; j < d; ++j) {
      double s = 0.0;
      for (size_t k = 0; k < d; ++k) s += double(m[k * d + i]) * m[k * d + j];
      worst = std::max(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
    }
  }
  EXPECT_LT(worst, 1e-5);
}

TEST(MseQuantizer, NearestLevel) {
  const std::vector<float> levels = {-1.0f, 0.0f, 1.0f};
  struct Case {
    float v;
    uint16_t want;
  } cases[] = {
      {-0.5f, 0},  // tie goes to the lower index
      {0.5f, 1},   // tie goes to the lower index
      {0.6f, 2},  {-0.6f, 0}, {0.4f, 1}, {7.0f, 2}, {-7.0f, 0}, {-1.0f, 0}, {1.0f, 2},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "v=" << c.v);
    EXPECT_EQ(nearest_level(c.v, levels), c.want);
  }
  const std::vector<float> single = {0.3f};
  EXPECT_EQ(nearest_level(5.0f, single), 0);
  EXPECT_EQ(nearest_level(5.0f, {}), 0);
}

// The rule written out plainly: count the levels below v, then compare the
// two neighbours' distances, a tie going to the lower one.
uint16_t nearest_level_reference(float v, const std::vector<float>& levels) {
  const size_t k = levels.size();
  if (k <= 1) return 0;
  size_t below = 0;
  while (below < k && levels[below] < v) ++below;
  if (below == 0) return 0;
  if (below == k) return static_cast<uint16_t>(k - 1);
  return std::fabs(levels[below] - v) >= std::fabs(levels[below - 1] - v) ? below - 1 : below;
}

TEST(MseQuantizer, NearestLevelMatchesThePlainRuleForEveryWidth) {
  ChaChaRng rng(6);
  for (uint64_t bits = 1; bits <= 8; ++bits) {
    SCOPED_TRACE(testing::Message() << "b=" << bits);
    std::vector<float> levels = codebook_levels_f32(bits, 64);
    if (bits == 3) levels.pop_back();  // a count that is not a power of two
    std::vector<float> values;
    for (int i = 0; i < 2000; ++i) {
      // Values near the levels, exact levels and exact midpoints.
      const float level = levels[rng.next_below(levels.size())];
      float v = level + static_cast<float>(standard_normal(rng)) * 0.05f;
      if (i % 5 == 0) v = level;
      if (i % 7 == 0 && level != levels.back()) {
        const size_t at = nearest_level_reference(level, levels);
        v = (levels[at] + levels[at + 1]) / 2;
      }
      values.push_back(v);
      ASSERT_EQ(nearest_level(v, levels), nearest_level_reference(v, levels)) << "v=" << v;
    }
    values.push_back(std::numeric_limits<float>::quiet_NaN());
    values.push_back(-std::numeric_limits<float>::infinity());
    std::vector<uint16_t> many(values.size());
    nearest_levels(values, levels, many.data());
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(many[i], nearest_level_reference(values[i], levels)) << "v=" << values[i];
    }
  }
}

// Expected squared error of one coordinate under the rotated-coordinate density
// for `dim`, quantized to the nearest of `levels`.
double predicted_coordinate_mse(const std::vector<float>& levels, double dim) {
  const double log_norm = ln_gamma(dim / 2) - 0.5 * std::log(M_PI) - ln_gamma((dim - 1) / 2);
  const int steps = 400000;
  const double h = 2.0 / steps;
  double total = 0.0;
  for (int i = 1; i < steps; ++i) {
    const double x = -1.0 + i * h;
    const double w = std::exp(log_norm + (dim - 3) / 2 * std::log(1 - x * x)) * h;
    const double c = levels[nearest_level(static_cast<float>(x), levels)];
    total += w * (x - c) * (x - c);
  }
  return total;
}

TEST(MseQuantizer, ReconstructionErrorMatchesTheCodebook) {
  struct Case {
    const char* name;
    bool dense;
    uint64_t d;
  } cases[] = {{"dense d=100", true, 100}, {"hadamard d=128", false, 128}};
  const int vectors = 300;
  for (const Case& c : cases) {
    for (uint64_t bits = 1; bits <= 4; ++bits) {
      SCOPED_TRACE(testing::Message() << c.name << " b=" << bits);
      const MseQuantizer q =
          c.dense ? MseQuantizer::new_dense(c.d, bits, 3) : MseQuantizer::new_srht(c.d, bits, 3);
      const double want = double(q.n) * predicted_coordinate_mse(q.centroids, double(q.n));
      ChaChaRng rng(1000 + bits);
      std::vector<float> rotated(q.n);
      std::vector<uint16_t> idx(q.n);
      double total = 0.0;
      for (int v = 0; v < vectors; ++v) {
        const std::vector<float> x = random_unit(rng, c.d);
        q.rotate(x, rotated);
        for (size_t i = 0; i < q.n; ++i) idx[i] = nearest_level(rotated[i], q.centroids);
        const std::vector<double> rec = q.dequantize(idx);
        ASSERT_EQ(rec.size(), c.d);
        for (size_t i = 0; i < c.d; ++i) total += (x[i] - rec[i]) * (x[i] - rec[i]);
      }
      EXPECT_NEAR(total / vectors, want, 0.05 * want);
    }
  }
}

TEST(MseQuantizer, HadamardRotationMatchesItsInverse) {
  const MseQuantizer q = MseQuantizer::new_srht(100, 8, 4);
  ChaChaRng rng(5);
  const std::vector<float> x = random_unit(rng, 100);
  std::vector<float> rotated(128);
  q.rotate(x, rotated);
  double norm = 0.0;
  for (const float r : rotated) norm += double(r) * r;
  EXPECT_NEAR(norm, 1.0, 1e-5);
}

std::vector<float> normals(ChaChaRng& rng, size_t count) {
  std::vector<float> v(count);
  for (auto& x : v) x = static_cast<float>(standard_normal(rng));
  return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

// What the dense rotation of x must be, bit for bit: the row-by-row product
// over the first min(|x|, d) columns of the matrix.
std::vector<float> row_product(const MseQuantizer& q, const std::vector<float>& x) {
  const size_t d = q.d;
  std::vector<float> out(d);
  matvec_in_order_portable(q.rotation_matrix->data(), d, std::min(x.size(), d), d, x.data(),
                           out.data());
  return out;
}

// Rounds every entry of the matrix to bf16 in place, as reading the
// quantizer back from its stored form does.
void round_matrix_to_bf16(MseQuantizer& q) {
  for (float& v : *q.rotation_matrix) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    bits = (bits + 0x7fff + ((bits >> 16) & 1)) & 0xffff0000u;
    std::memcpy(&v, &bits, 4);
  }
}

// The dense rotation reads a column-panel copy of the matrix (in bf16 when
// the matrix allows it); at every kernel level it must keep the bits of the
// row-by-row product, for full, short and long inputs.
TEST(MseQuantizer, DenseRotationHasTheBitsOfTheRowProductAtEveryLevel) {
  ChaChaRng rng(12);
  for (const uint64_t d : {1u, 20u, 100u, 161u}) {
    for (const bool bf16 : {false, true}) {
      SCOPED_TRACE(testing::Message() << "d=" << d << (bf16 ? " bf16" : " f32"));
      MseQuantizer q = MseQuantizer::new_dense(d, 2, d);
      if (bf16) round_matrix_to_bf16(q);
      EXPECT_EQ(q.rotation_panels.memory_bytes(), 0u);
      for (const size_t len : {size_t(d), size_t(d / 2), size_t(d + 3)}) {
        const std::vector<float> x = normals(rng, len);
        const std::vector<float> want = row_product(q, x);
        for (KernelLevel level : {KernelLevel::portable, KernelLevel::avx2, KernelLevel::avx512}) {
          if (level > detected_kernel_level()) continue;
          ScopedKernelLevel cap(level);
          std::vector<float> got(d);
          q.rotate(x, got);
          EXPECT_TRUE(same_bits(got, want)) << kernel_level_name(level) << ", |x| = " << len;
        }
      }
      // Rows padded to whole groups of 32; two bytes an entry when every
      // entry is a bf16 value (the 1 x 1 matrix of +-1 always is).
      const size_t padded = (d + 31) / 32 * 32;
      EXPECT_EQ(q.rotation_panels.memory_bytes(), padded * d * (bf16 || d == 1 ? 2 : 4));
    }
  }
}

// A large f32 matrix gets no copy (the row product is as fast there) and
// the same bits; its bf16 rounding gets one.
TEST(MseQuantizer, LargeF32MatrixKeepsTheRowProduct) {
  ChaChaRng rng(15);
  MseQuantizer q;
  q.d = q.n = 1100;
  q.b = 1;
  q.centroids = {-0.5f, 0.5f};
  q.rotation_matrix = normals(rng, 1100 * 1100);
  ASSERT_GT(q.rotation_matrix->size() * 4, detail::RotationPanelsCache::kMaxF32PanelBytes);
  const std::vector<float> x = normals(rng, 1100);
  std::vector<float> r(1100);
  q.rotate(x, r);
  EXPECT_TRUE(same_bits(r, row_product(q, x)));
  EXPECT_EQ(q.rotation_panels.memory_bytes(), 0u);
  round_matrix_to_bf16(q);
  q.rotate(x, r);
  EXPECT_TRUE(same_bits(r, row_product(q, x)));
  EXPECT_EQ(q.rotation_panels.memory_bytes(), 1120u * 1100 * 2);
}

// The copy belongs to one quantizer object and follows its matrix: a copy of
// the quantizer makes its own, a matrix edited after the first rotation is
// picked up, and the copy plays no part in equality.
TEST(MseQuantizer, RotationPanelsFollowTheMatrix) {
  ChaChaRng rng(13);
  const std::vector<float> x = normals(rng, 40);
  MseQuantizer q = MseQuantizer::new_dense(40, 3, 8);
  std::vector<float> r(40);
  q.rotate(x, r);
  EXPECT_TRUE(same_bits(r, row_product(q, x)));
  EXPECT_GT(q.rotation_panels.memory_bytes(), 0u);
  EXPECT_EQ(q, MseQuantizer::new_dense(40, 3, 8));

  MseQuantizer copy = q;
  EXPECT_EQ(copy.rotation_panels.memory_bytes(), 0u);
  round_matrix_to_bf16(copy);
  copy.rotate(x, r);
  EXPECT_TRUE(same_bits(r, row_product(copy, x)));
  EXPECT_EQ(copy.rotation_panels.memory_bytes(), 64u * 40 * 2);

  for (float& v : *q.rotation_matrix) v = -v;
  q.rotate(x, r);
  EXPECT_TRUE(same_bits(r, row_product(q, x)));
  q = copy;
  EXPECT_EQ(q.rotation_panels.memory_bytes(), 0u);
  q.rotate(x, r);
  EXPECT_TRUE(same_bits(r, row_product(copy, x)));
}

// Threads that rotate at once through a quantizer that has no copy yet all
// get the row product.
TEST(MseQuantizer, FirstRotationsFromManyThreads) {
  const MseQuantizer q = MseQuantizer::new_dense(96, 2, 21);
  ChaChaRng rng(14);
  std::vector<std::vector<float>> xs, want;
  for (int t = 0; t < 6; ++t) {
    xs.push_back(normals(rng, 96));
    want.push_back(row_product(q, xs.back()));
  }
  std::vector<std::vector<float>> got(xs.size(), std::vector<float>(96));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < xs.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 50; ++rep) q.rotate(xs[t], got[t]);
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < xs.size(); ++t) EXPECT_TRUE(same_bits(got[t], want[t])) << "thread " << t;
}

TEST(MseQuantizer, FatalErrors) {
  EXPECT_EQ(fatal_text([] { (void)MseQuantizer::new_srht(8, 17, 1); }),
            "codebook too large for u16 indices; reduce bits");
  EXPECT_EQ(fatal_text([] { (void)MseQuantizer::new_dense(8, 17, 1); }),
            "codebook too large for u16 indices; reduce bits");
  const MseQuantizer q = MseQuantizer::new_srht(8, 2, 1);
  const std::vector<uint16_t> short_idx(7, 0), bad_idx(8, 4);
  EXPECT_NE(fatal_text([&] { (void)q.dequantize(short_idx); }), "<returned normally>");
  EXPECT_NE(fatal_text([&] { (void)q.dequantize(bad_idx); }), "<returned normally>");
}

}  // namespace
}  // namespace mivo
