// The one-code kernels at every kernel level. Faults caught: an AVX-512
// kernel that forms a 16-bit entry differently from lut_i16 (rounding,
// clamping, NaN), misreads an index at a group, sixteen-coordinate or tail
// boundary, or loses entries in its 32-bit lanes; a dispatcher that leaves a
// width without a kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "quantizer/query.h"
#include "scoring_test_util.h"

namespace mivo {
namespace {

using scoring_test::Code;
using scoring_test::make_code;
using scoring_test::random_unit;
using scoring_test::same_bits;
using scoring_test::test_quantizer;

// f32(exact sum of lut_i16) * lut_scale: what the integer road returns.
double integer_road(const PreparedQuery& p, const Code& c) {
  int64_t sum = 0;
  for (size_t j = 0; j < p.n(); ++j) sum += p.lut_i16[j * p.k + c.encoded.indices[j]];
  return static_cast<double>(static_cast<float>(sum) * p.lut_scale);
}

TEST(ScoreLevels, OneCodeIntegerKernelsOfEveryLevelGiveTheIntegerRoad) {
  std::vector<KernelLevel> levels;
  if (detected_kernel_level() >= KernelLevel::avx2) levels.push_back(KernelLevel::avx2);
  if (detected_kernel_level() >= KernelLevel::avx512) levels.push_back(KernelLevel::avx512);
  if (levels.empty()) GTEST_SKIP() << "no accelerated level on this machine";
  ChaChaRng rng(1);
  struct Query {
    const char* name;
    bool nan;
  };
  const Query queries[] = {{"unit query", false}, {"query with a NaN", true}};
  for (uint64_t b = 1; b <= 8; ++b) {
    for (size_t d : {1, 7, 8, 9, 15, 16, 17, 24, 33, 100, 300}) {
      const ProdQuantizer& q = test_quantizer(d, b, true, true);
      for (const Query& qu : queries) {
        std::vector<double> x = random_unit(rng, d);
        if (qu.nan) x[d / 2] = std::numeric_limits<double>::quiet_NaN();
        PreparedQuery p = prepare_query(q, x);
        for (int i = 0; i < 3; ++i) {
          const Code c = make_code(q, random_unit(rng, d));
          const double want = integer_road(p, c);
          for (KernelLevel level : levels) {
            // The general entry path too, not only the one prepare_query chose.
            for (bool unclamped : {p.lut_i16_unclamped, false}) {
              SCOPED_TRACE("b=" + std::to_string(b) + " d=" + std::to_string(d) + " " + qu.name +
                           " " + kernel_level_name(level) + (unclamped ? "" : " general"));
              p.lut_i16_unclamped = unclamped;
              ScopedKernelLevel cap(level);
              const double got = score_ip_packed(q, p, c.packed, {}, 0.0);
              ASSERT_TRUE(same_bits(got, want)) << got << " vs " << want;
            }
          }
        }
      }
    }
  }
}

TEST(ScoreLevels, CapIsScopedAndNeverAboveTheProcessor) {
  const KernelLevel top = detected_kernel_level();
  const KernelLevel start = active_kernel_level();  // the environment may cap it
  {
    ScopedKernelLevel cap(KernelLevel::portable);
    EXPECT_EQ(active_kernel_level(), KernelLevel::portable);
    EXPECT_FALSE(use_avx2());
    {
      ScopedKernelLevel lift(KernelLevel::avx512);
      EXPECT_EQ(active_kernel_level(), top);
    }
    EXPECT_EQ(active_kernel_level(), KernelLevel::portable);
  }
  EXPECT_EQ(active_kernel_level(), start);
  {
    ScopedPortableKernels portable;
    EXPECT_EQ(active_kernel_level(), KernelLevel::portable);
  }
  EXPECT_EQ(active_kernel_level(), start);
}

}  // namespace
}  // namespace mivo
