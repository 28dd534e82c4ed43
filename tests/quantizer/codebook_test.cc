// Codebook levels against known values of the Lloyd-Max quantizer for the
// rotated-coordinate density, and ln_gamma against exact values.
#include "quantizer/codebook.h"

#include <gtest/gtest.h>

#include <cmath>

namespace mivo {
namespace {

TEST(LnGamma, KnownValues) {
  EXPECT_NEAR(ln_gamma(1.0), 0.0, 1e-12);
  EXPECT_NEAR(ln_gamma(2.0), 0.0, 1e-12);
  EXPECT_NEAR(ln_gamma(0.5), 0.5723649429247001, 1e-12);
  // Tolerances track the magnitude of each value: ln_gamma(64) is about 201, so the 1e-9 bound is
  // roughly 5e-12 relative, comparable to the 1e-12 absolute bound near zero.
  EXPECT_NEAR(ln_gamma(64.0), 201.00931639928, 1e-9);
  EXPECT_NEAR(ln_gamma(0.25), std::lgamma(0.25), 1e-12);  // reflection branch
}

TEST(Codebook, KnownLevels) {
  struct Case {
    uint32_t bits;
    uint64_t dim;
    std::vector<double> want;
    double tol;
  } cases[] = {
      {1, 128, {-0.0707, 0.0707}, 5e-4},
      {2, 128, {-0.1331, -0.0400, 0.0400, 0.1331}, 5e-4},
      {1, 3, {-0.49998, 0.49998}, 5e-5},
      {1, 0, {-0.495, 0.495}, 1e-12},  // no grid: start levels with c = 0.99
      {1, 1, {-0.495, 0.495}, 1e-12},
  };
  // Each case checks the level count first, so the per-level loop never reads past either vector,
  // and each level is then held to that case's own tolerance.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits=" << c.bits << " dim=" << c.dim);
    const auto levels = build_codebook(c.bits, c.dim);
    ASSERT_EQ(levels.size(), c.want.size());
    for (size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(levels[i], c.want[i], c.tol);
  }
}

TEST(Codebook, SymmetricAscendingAndDeterministic) {
  // bits runs from 0 to 8, so the expected level count 1 << bits runs from 1 to 256.
  for (uint32_t bits = 0; bits <= 8; ++bits) {
    for (uint64_t dim : {2u, 16u, 100u, 1024u}) {
      SCOPED_TRACE(testing::Message() << "bits=" << bits << " dim=" << dim);
      const auto levels = build_codebook(bits, dim);
      ASSERT_EQ(levels.size(), size_t{1} << bits);
      // A single level has no neighbour to be ordered against, and symmetry alone pins it to zero.
      if (bits == 0) {
        EXPECT_NEAR(levels[0], 0.0, 1e-9);
        continue;
      }
      for (size_t i = 0; i + 1 < levels.size(); ++i) EXPECT_LT(levels[i], levels[i + 1]);
      // Level i mirrors level size-1-i; with four levels, levels[0] = -levels[3] and levels[1] =
      // -levels[2].
      for (size_t i = 0; i < levels.size(); ++i)
        EXPECT_NEAR(levels[i], -levels[levels.size() - 1 - i], 1e-6);
      // A second build with the same arguments must match element for element, with no tolerance.
      EXPECT_EQ(levels, build_codebook(bits, dim));
    }
  }
}

}  // namespace
}  // namespace mivo
