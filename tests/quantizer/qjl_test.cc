// The residual sign sketch: its three forms, the bit layout of the sign bytes,
// sign symmetries, and that the correction it adds to a reconstruction makes
// inner-product estimates unbiased.
#include "quantizer/qjl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "common/rng.h"
#include "quantizer/codes_test_util.h"
#include "quantizer/matvec.h"
#include "quantizer/prod.h"

namespace mivo {
namespace {

using testing_util::dot;
using testing_util::fatal_text;
using testing_util::random_unit;

std::vector<double> random_residual(ChaChaRng& rng, size_t d) {
  std::vector<double> r(d);
  for (auto& v : r) v = standard_normal(rng) * 0.1;
  return r;
}

TEST(QjlQuantizer, FormsAndSignByteLayout) {
  struct Case {
    const char* name;
    QjlQuantizer q;
    size_t m;
    size_t bytes;
  } cases[] = {
      {"hadamard d=100", QjlQuantizer::new_srht(100, 1), 128, 16},
      {"dense d=100", QjlQuantizer::new_dense(100, 1), 100, 13},
      {"hadamard d=3", QjlQuantizer::new_srht(3, 1), 4, 1},
  };
  ChaChaRng rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.q.n, c.m);
    EXPECT_EQ(c.q.projection_signs.size(), c.q.is_dense() ? 0 : c.m);
    if (c.q.is_dense()) {
      EXPECT_EQ(c.q.projection_matrix->size(), c.q.d * c.q.d);
    }
    for (int trial = 0; trial < 20; ++trial) {
      const std::vector<double> r = random_residual(rng, c.q.d);
      const std::vector<uint8_t> signs = c.q.quantize_signs(r);
      ASSERT_EQ(signs.size(), c.bytes);
      if (c.m % 8 != 0) {
        EXPECT_EQ(signs.back() >> (c.m % 8), 0) << "bits past m must be 0";
      }
      // Bit i is the sign of projection i.
      std::vector<float> r32(r.begin(), r.end()), projected(c.m);
      c.q.project(r32, projected);
      for (size_t i = 0; i < c.m; ++i) {
        ASSERT_EQ((signs[i / 8] >> (i % 8)) & 1, projected[i] >= 0.0f ? 1 : 0) << "bit " << i;
      }
    }
  }
}

// The sketch is drawn from the collection seed XOR 0xdeadbeef, so it is
// unrelated to the MSE rotation; the dense matrix is used exactly as drawn,
// row-major, and the Hadamard signs are one 64-bit output each.
TEST(QjlQuantizer, DrawnFromTheSeedXorDeadbeef) {
  const uint64_t d = 12, seed = 5;
  const ProdQuantizer dense = ProdQuantizer::new_dense(d, 3, seed);
  const ProdQuantizer srht = ProdQuantizer::new_srht(d, 3, seed);
  EXPECT_TRUE(dense.qjl_quantizer == QjlQuantizer::new_dense(d, seed ^ 0xdeadbeefULL));
  EXPECT_TRUE(srht.qjl_quantizer == QjlQuantizer::new_srht(d, seed ^ 0xdeadbeefULL));

  ChaChaRng normal_rng(seed ^ 0xdeadbeefULL);
  for (size_t i = 0; i < d * d; ++i) {
    ASSERT_EQ((*dense.qjl_quantizer.projection_matrix)[i],
              static_cast<float>(standard_normal(normal_rng)))
        << "entry " << i;
  }
  ChaChaRng sign_rng(seed ^ 0xdeadbeefULL);
  for (size_t i = 0; i < srht.qjl_quantizer.n; ++i) {
    const float want = sign_rng.next_u64() < (uint64_t{1} << 63) ? 1.0f : -1.0f;
    ASSERT_EQ(srht.qjl_quantizer.projection_signs[i], want) << "sign " << i;
  }
}

TEST(QjlQuantizer, SignSymmetries) {
  const QjlQuantizer forms[] = {QjlQuantizer::new_srht(40, 2), QjlQuantizer::new_dense(40, 2)};
  ChaChaRng rng(8);
  for (const QjlQuantizer& q : forms) {
    SCOPED_TRACE(q.is_dense() ? "dense" : "hadamard");
    const std::vector<uint8_t> zero = q.quantize_signs(std::vector<double>(40, 0.0));
    for (size_t i = 0; i < q.n; ++i) EXPECT_TRUE((zero[i / 8] >> (i % 8)) & 1) << "bit " << i;

    std::vector<double> r = random_residual(rng, 40);
    // Powers of two scale every projection exactly, so no sign moves.
    std::vector<double> twice(r), negated(r);
    for (auto& v : twice) v *= 2;
    for (auto& v : negated) v = -v;
    const std::vector<uint8_t> s = q.quantize_signs(r);
    EXPECT_EQ(q.quantize_signs(twice), s);
    const std::vector<uint8_t> neg = q.quantize_signs(negated);
    for (size_t i = 0; i < q.n; ++i) {
      EXPECT_NE((s[i / 8] >> (i % 8)) & 1, (neg[i / 8] >> (i % 8)) & 1) << "bit " << i;
    }
  }
}

TEST(QjlQuantizer, ZeroGammaContributesNothing) {
  const QjlQuantizer q = QjlQuantizer::new_dense(20, 4);
  const std::vector<uint8_t> all(3, 0xFF);
  std::vector<double> out(20, 7.0);
  qjl_dequantize_rows_job(q, all, 0.0, 0.5f, out);
  for (const double v : out) EXPECT_EQ(v, 0.0);
}

TEST(QjlQuantizer, EmptyFormRefusesToProject) {
  const QjlQuantizer q = QjlQuantizer::new_empty(16);
  EXPECT_EQ(q.n, 16u);
  EXPECT_TRUE(q.projection_signs.empty());
  EXPECT_FALSE(q.projection_matrix.has_value());
  std::vector<float> x(16, 1.0f), out(16);
  EXPECT_EQ(fatal_text([&] { q.project(x, out); }), "assertion failed: signs.len() >= n");
}

// Estimates <y, x> by <y, dequantize(quantize(x))> for correlated unit pairs
// (true product about 0.7). Without the sketch the low-bit reconstruction
// shrinks the estimate; the correction must remove that bias, and more bits
// must give a smaller error.
TEST(QjlQuantizer, CorrectionMakesInnerProductsUnbiased) {
  const size_t d = 64;
  const int pairs = 2000;
  struct Form {
    const char* name;
    bool dense;
  } forms[] = {{"dense", true}, {"hadamard", false}};
  for (const Form& f : forms) {
    double previous_rms = 1e9;
    for (uint64_t bits = 2; bits <= 4; ++bits) {
      SCOPED_TRACE(testing::Message() << f.name << " b=" << bits);
      const ProdQuantizer q =
          f.dense ? ProdQuantizer::new_dense(d, bits, 21) : ProdQuantizer::new_srht(d, bits, 21);
      ChaChaRng rng(77 + bits);
      double sum_err = 0.0, sum_sq = 0.0, sum_mse_only_err = 0.0;
      for (int p = 0; p < pairs; ++p) {
        const std::vector<float> x = random_unit(rng, d);
        std::vector<float> y = random_unit(rng, d);
        double norm = 0.0;
        for (size_t i = 0; i < d; ++i) {
          y[i] = x[i] + 0.7f * y[i];
          norm += double(y[i]) * y[i];
        }
        for (auto& v : y) v = static_cast<float>(v / std::sqrt(norm));
        const EncodedVector code = q.quantize(x);
        const double truth = dot(y, std::vector<double>(x.begin(), x.end()));
        const double est = dot(y, q.dequantize(code.indices, code.qjl_signs, code.gamma));
        const double mse_only = dot(y, q.mse_quantizer.dequantize(code.indices));
        sum_err += est - truth;
        sum_sq += (est - truth) * (est - truth);
        sum_mse_only_err += mse_only - truth;
      }
      const double bias = sum_err / pairs;
      const double rms = std::sqrt(sum_sq / pairs);
      const double stderr_of_mean = rms / std::sqrt(double(pairs));
      EXPECT_LT(std::fabs(bias), 4 * stderr_of_mean + 1e-3) << "rms " << rms;
      if (bits == 2) {
        EXPECT_LT(sum_mse_only_err / pairs, -0.1) << "one-bit codes shrink estimates";
      }
      EXPECT_LT(rms, previous_rms);
      previous_rms = rms;
    }
  }
}

// The dense projection goes through a column-panel copy of its matrix
// where there is one. Faults caught: a copy or a level whose products differ
// in one bit from the row-by-row product (bf16 and f32 matrices, inputs
// shorter and longer than d, dimensions around the 32-row groups and
// 128-row panels); a copy that outlives a replaced matrix; a quantizer copy
// that shares its original's panels; a copy made for a matrix too large to
// gain from one.
TEST(QjlQuantizer, DenseProjectionHasTheRowByRowBitsOnEveryLevel) {
  std::vector<KernelLevel> levels{KernelLevel::portable};
  if (detected_kernel_level() >= KernelLevel::avx2) levels.push_back(KernelLevel::avx2);
  if (detected_kernel_level() >= KernelLevel::avx512) levels.push_back(KernelLevel::avx512);
  ChaChaRng rng(77);
  for (size_t d : {size_t{1}, size_t{31}, size_t{33}, size_t{129}, size_t{300}}) {
    for (bool bf16 : {false, true}) {
      QjlQuantizer q = QjlQuantizer::new_dense(d, 5 + d);
      if (bf16) {
        for (float& v : *q.projection_matrix) {
          uint32_t bits;
          std::memcpy(&bits, &v, 4);
          bits &= 0xffff0000u;
          std::memcpy(&v, &bits, 4);
        }
      }
      const float scale = 1.0f / std::sqrt(static_cast<float>(d));
      for (size_t len : {d, d - d / 3, d + 3}) {
        std::vector<float> x(len);
        for (auto& v : x) v = static_cast<float>(standard_normal(rng));
        x[0] = -0.0f;
        std::vector<float> want(d), got(d);
        matvec_in_order_portable(q.projection_matrix->data(), d, std::min(len, d), d, x.data(),
                                 want.data());
        for (auto& v : want) v *= scale;
        for (KernelLevel level : levels) {
          SCOPED_TRACE("d=" + std::to_string(d) + " len=" + std::to_string(len) +
                       (bf16 ? " bf16 " : " f32 ") + kernel_level_name(level));
          ScopedKernelLevel cap(level);
          q.project(x, got);
          ASSERT_EQ(std::memcmp(got.data(), want.data(), d * 4), 0);
        }
      }
      EXPECT_GT(q.projection_panels.memory_bytes(), 0u);
      // A copy starts without the panels and still projects the same.
      const QjlQuantizer copy = q;
      EXPECT_EQ(copy.projection_panels.memory_bytes(), 0u);
      EXPECT_TRUE(copy == q);
      std::vector<float> x(d, 0.5f), a(d), b(d);
      q.project(x, a);
      copy.project(x, b);
      EXPECT_EQ(std::memcmp(a.data(), b.data(), d * 4), 0);
      // A replaced matrix gets a new copy.
      q.projection_matrix = QjlQuantizer::new_dense(d, 900 + d).projection_matrix;
      matvec_in_order_portable(q.projection_matrix->data(), d, d, d, x.data(), b.data());
      for (auto& v : b) v *= scale;
      q.project(x, a);
      EXPECT_EQ(std::memcmp(a.data(), b.data(), d * 4), 0);
    }
  }
}

TEST(QjlQuantizer, LargeF32ProjectionKeepsTheRowByRowProduct) {
  const size_t d = 1100;  // 4.8 MB of f32: no copy
  const QjlQuantizer q = QjlQuantizer::new_dense(d, 3);
  ChaChaRng rng(78);
  std::vector<float> x(d), want(d), got(d);
  for (auto& v : x) v = static_cast<float>(standard_normal(rng));
  matvec_in_order_portable(q.projection_matrix->data(), d, d, d, x.data(), want.data());
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  for (auto& v : want) v *= scale;
  q.project(x, got);
  EXPECT_EQ(std::memcmp(got.data(), want.data(), d * 4), 0);
  EXPECT_EQ(q.projection_panels.memory_bytes(), 0u);
}

TEST(QjlQuantizer, DenseProjectionOfAMatrixOfTheWrongSizeIsFatal) {
  QjlQuantizer q = QjlQuantizer::new_dense(8, 1);
  q.projection_matrix->pop_back();
  std::vector<float> x(8), out(8);
  EXPECT_EQ(fatal_text([&] { q.project(x, out); }),
            "QjlQuantizer::project: the matrix must hold d*d values");
}

}  // namespace
}  // namespace mivo
