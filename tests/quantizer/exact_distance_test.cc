// Exact distances on both bodies. Faults caught: a wrong metric formula or
// orientation, a mishandled zero vector under cosine, tails lost or counted
// twice around the four-lane blocks, and the two bodies drifting apart by more
// than rounding. Tolerance between bodies: both sum L terms of the same
// products, so each is within L * 2^-53 * sum|term| of the exact sum (plus one
// rounding per square root and division for cosine and l2); 4 * L * 2^-53
// relative to the term magnitudes covers both.
#include "quantizer/exact_distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/cpu_features.h"
#include "common/rng.h"

namespace mivo {
namespace {

double on_path(bool portable, Metric m, const std::vector<double>& a, const std::vector<double>& b) {
  ScopedPortableKernels force(portable);
  return exact_distance(m, a, b);
}

TEST(ExactDistance, CaseTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Metric metric;
    std::vector<double> a, b;
    double expected;
  };
  const Case cases[] = {
      {"ip", Metric::ip, {1, 2, 3}, {4, -5, 6}, 12},
      {"ip five", Metric::ip, {1, 1, 1, 1, 2}, {1, 2, 3, 4, 5}, 20},
      {"cosine parallel", Metric::cosine, {1, 2, 3, 4, 5}, {2, 4, 6, 8, 10}, 1},
      {"cosine opposite", Metric::cosine, {3, 4}, {-3, -4}, -1},
      {"cosine orthogonal", Metric::cosine, {1, 0, 0, 0}, {0, 1, 0, 0}, 0},
      {"cosine zero left", Metric::cosine, {0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}, 0},
      {"cosine zero right", Metric::cosine, {1, 2, 3}, {0, 0, 0}, 0},
      {"cosine both zero", Metric::cosine, {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
      {"l2 3-4-5", Metric::l2, {0, 0, 0, 0, 0}, {3, 4, 0, 0, 0}, -5},
      {"l2 self", Metric::l2, {1.5, -2, 7, 0.25, 9}, {1.5, -2, 7, 0.25, 9}, 0},
      {"other bytes are l2", static_cast<Metric>(7), {1, 1}, {4, 5}, -5},
      {"empty ip", Metric::ip, {}, {}, 0},
      {"infinity propagates", Metric::ip, {inf, 1}, {1, 1}, inf},
  };
  for (bool portable : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (portable ? " portable" : " dispatched"));
      const double got = on_path(portable, c.metric, c.a, c.b);
      if (std::isinf(c.expected)) {
        EXPECT_EQ(got, c.expected);
      } else {
        EXPECT_NEAR(got, c.expected, 1e-12);
      }
      if (c.metric == Metric::cosine && c.expected == 0.0 && std::string(c.name) != "cosine orthogonal") {
        EXPECT_FALSE(std::signbit(got)) << "a zero vector gives +0.0";
      }
    }
  }
}

TEST(ExactDistance, L2OfAVectorWithItselfIsNegativeZero) {
  ChaChaRng rng(1);
  for (size_t len : {1, 4, 7, 768}) {
    std::vector<double> a(len);
    for (auto& x : a) x = standard_normal(rng);
    for (bool portable : {false, true}) {
      const double got = on_path(portable, Metric::l2, a, a);
      EXPECT_EQ(got, 0.0);
      EXPECT_TRUE(std::signbit(got));
    }
  }
}

TEST(ExactDistance, NaNPropagates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (bool portable : {false, true}) {
    for (Metric m : {Metric::ip, Metric::cosine, Metric::l2}) {
      EXPECT_TRUE(std::isnan(on_path(portable, m, {1, nan, 2, 3, 4}, {1, 1, 1, 1, 1})));
    }
  }
}

// Lengths 1 to 9 and around larger block counts: every tail length, with and
// without full blocks, on both bodies against a long-double oracle.
TEST(ExactDistance, BothBodiesMatchTheOracleAtEveryTailLength) {
  ChaChaRng rng(2);
  std::vector<size_t> lengths;
  for (size_t len = 1; len <= 9; ++len) lengths.push_back(len);
  for (size_t len : {15, 16, 17, 100, 768}) lengths.push_back(len);
  for (size_t len : lengths) {
    std::vector<double> a(len), b(len);
    for (auto& x : a) x = standard_normal(rng);
    for (auto& x : b) x = standard_normal(rng);
    long double dot = 0, aa = 0, bb = 0, l2 = 0, mag = 0;
    for (size_t i = 0; i < len; ++i) {
      dot += (long double)a[i] * b[i];
      aa += (long double)a[i] * a[i];
      bb += (long double)b[i] * b[i];
      l2 += ((long double)a[i] - b[i]) * ((long double)a[i] - b[i]);
      mag += std::fabs(a[i] * b[i]) + a[i] * a[i] + b[i] * b[i];
    }
    const double tol = 4.0 * (len + 2) * std::ldexp(1.0, -53) * static_cast<double>(mag);
    const double cos_ref = static_cast<double>(dot / (std::sqrt(aa) * std::sqrt(bb)));
    const double cos_tol = tol / static_cast<double>(std::sqrt(aa) * std::sqrt(bb)) + 1e-15;
    for (bool portable : {false, true}) {
      SCOPED_TRACE("len=" + std::to_string(len) + (portable ? " portable" : " dispatched"));
      EXPECT_NEAR(on_path(portable, Metric::ip, a, b), static_cast<double>(dot), tol);
      EXPECT_NEAR(on_path(portable, Metric::cosine, a, b), cos_ref, cos_tol);
      EXPECT_NEAR(on_path(portable, Metric::l2, a, b), -static_cast<double>(std::sqrt(l2)),
                  tol / static_cast<double>(std::sqrt(l2)) + 1e-15);
    }
  }
}

// The orders differ, so the bodies are not required to agree bit for bit;
// what matters is that both read exactly the common prefix of unequal inputs.
TEST(ExactDistance, ReadsOnlyTheCommonLength) {
  const std::vector<double> a{1, 2, 3, 4, 5, 6};
  const std::vector<double> b{1, 1, 1, 1, 1};
  for (bool portable : {false, true}) EXPECT_EQ(on_path(portable, Metric::ip, a, b), 15.0);
}

}  // namespace
}  // namespace mivo
