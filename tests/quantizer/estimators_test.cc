// Table-free estimators. Faults caught: a lite query that differs from the
// table query's rotation or projection, the lite estimate disagreeing with the
// table estimate, the portable lite body not returning the table body's bits,
// the AVX2 body leaving its lane order (fused multiply-adds, the partial sign
// byte added to T) for any codebook size, the gamma = 0 rule, wrong fatal
// texts, and sign agreement counting bits it must not.
#include "quantizer/estimators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/cpu_features.h"
#include "quantizer/query.h"
#include "scoring_test_util.h"

namespace mivo {
namespace {

using scoring_test::cached_quantizer;
using scoring_test::Code;
using scoring_test::fatal_text;
using scoring_test::make_code;
using scoring_test::random_unit;
using scoring_test::same_bits;
using scoring_test::test_quantizer;
using Bytes = std::vector<uint8_t>;

// The AVX2 lane order written out with std::fma: lanes over full groups, lane
// totals left to right, the tail; the sign lanes, the partial byte in s, and
// T = s + lane total.
float lane_order_model(const ProdQuantizer& q, const PreparedQueryLite& p, const Code& c,
                       bool with_signs) {
  const size_t n = q.n;
  const auto& cent = q.mse_quantizer.centroids;
  const auto& idx = c.encoded.indices;
  float lanes[8] = {};
  // Coordinate g+t always lands in lane t through a fused multiply-add; with n = 20 the groups
  // start at 0 and 8, and coordinates 16 to 19 are left for the tail.
  for (size_t g = 0; g + 8 <= n; g += 8) {
    for (int t = 0; t < 8; ++t) lanes[t] = std::fma(cent[idx[g + t]], p.rotated[g + t], lanes[t]);
  }
  // Lanes are reduced strictly left to right with plain adds, not pairwise, so the sum rounds in
  // the same order as the vector body.
  float s = lanes[0];
  for (int t = 1; t < 8; ++t) s = s + lanes[t];
  // Tail products are rounded before they are added, unlike the fused lane updates, and they join
  // the lane total rather than a lane.
  for (size_t j = n / 8 * 8; j < n; ++j) s = s + cent[idx[j]] * p.rotated[j];
  if (!with_signs) return s;
  float tl[8] = {}, part = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    // Sign bit i is bit i % 8 of byte i / 8, lowest bit first; a set bit counts +1 and a clear bit
    // -1.
    const float su = ((c.signs[i / 8] >> (i % 8)) & 1) ? 1.0f : -1.0f;
    // Coordinates inside full groups go to their sign lane; the rest build the partial-byte sum in
    // part.
    if (i < n / 8 * 8) {
      tl[i % 8] = std::fma(su, p.projected[i], tl[i % 8]);
    } else {
      part = part + su * p.projected[i];
    }
  }
  float total = tl[0];
  for (int t = 1; t < 8; ++t) total = total + tl[t];
  // The scale gamma * qjl_factor is applied once to the whole sign sum, and part is added before
  // the lane total, which fixes where the rounding falls.
  const float e = c.gamma * p.qjl_factor;
  return s + e * (part + total);
}

TEST(PrepareQueryLite, MatchesTheTableQuery) {
  ChaChaRng rng(1);
  // Both quantizer modes must give a lite query that matches the table query exactly.
  for (bool fast : {false, true}) {
    const ProdQuantizer& q = cached_quantizer(20, 3, fast, true);
    const std::vector<double> x = random_unit(rng, 20);
    const PreparedQueryLite lite = prepare_query_lite(q, x);
    const PreparedQuery full = prepare_query(q, x);
    std::vector<float> r(q.n);
    q.mse_quantizer.rotate(scoring_test::to_f32(x), r);
    // The lite rotation must equal the quantizer's own rotate of the float-converted query, bit
    // for bit.
    EXPECT_EQ(std::vector<float>(lite.rotated.begin(), lite.rotated.end()), r);
    EXPECT_TRUE(std::equal(lite.projected.begin(), lite.projected.end(), full.projected.begin(),
                           full.projected.end()));
    EXPECT_EQ(lite.qjl_factor, full.qjl_factor);
  }
  const ProdQuantizer& q = cached_quantizer(20, 3, false, true);
  // A 21-long query against d = 20 must stop with this exact text.
  EXPECT_EQ(fatal_text([&] { (void)prepare_query_lite(q, std::vector<double>(21)); }),
            "prepare_query_lite: query.len() must equal quantizer.d (20)");
}

TEST(CentroidValues, LevelsOfTheCodeAndRangeChecks) {
  const ProdQuantizer& q = cached_quantizer(10, 2, false, true);
  std::vector<uint16_t> idx{0, 1, 2, 3, 3, 2, 1, 0, 1, 2, 3};  // one more than n is fine
  const PreparedQueryLite p = centroid_values(q, idx);
  ASSERT_EQ(p.rotated.size(), 10u);
  for (size_t j = 0; j < 10; ++j) EXPECT_EQ(p.rotated[j], q.mse_quantizer.centroids[idx[j]]);
  // No projected query exists here, so every projected entry is zero and any sign term adds
  // nothing.
  for (float v : p.projected) EXPECT_EQ(v, 0.0f);
  // The factor depends only on n = 10, not on the indices passed.
  EXPECT_EQ(p.qjl_factor, 1.2533141f / std::sqrt(10.0f));
  // Nine indices for n = 10 is too few; the count is checked before any index is read.
  EXPECT_EQ(fatal_text([&] { (void)centroid_values(q, std::span(idx).first(9)); }),
            "centroid_values: index out of range: 9 indices for n = 10");
  // With 2 bits there are 4 levels, so 4 is the first index out of range.
  idx[4] = 4;
  EXPECT_EQ(fatal_text([&] { (void)centroid_values(q, idx); }),
            "centroid_values: index out of range: 4 with 4 levels");
}

// Every fetch strategy of the AVX2 body (up to 8 levels, 16, more) and every
// tail around the groups of eight.
TEST(ScoreIpEncodedLite, BodiesFollowTheirOrders) {
  ChaChaRng rng(2);
  // b = 1 and 3 use up to 8 levels, b = 4 uses 16 and b = 5 and 8 use more; d = 1 and 5 fill no
  // group, 8 is exact, 9 and 23 leave tails of 1 and 7.
  for (uint64_t b : {1, 3, 4, 5, 8}) {
    for (size_t d : {1, 5, 8, 9, 16, 23, 64}) {
      SCOPED_TRACE("b=" + std::to_string(b) + " d=" + std::to_string(d));
      const ProdQuantizer& q = test_quantizer(d, b, false, true);
      const std::vector<double> y = random_unit(rng, d);
      const PreparedQueryLite lite = prepare_query_lite(q, y);
      const PreparedQuery table = prepare_query(q, y);
      const Code c = make_code(q, random_unit(rng, d));
      for (bool with_signs : {true, false}) {
        // A zero gamma exercises the body that skips the sign term.
        const double gamma = with_signs ? c.gamma : 0.0;
        double portable_lite, portable_table;
        {
          ScopedPortableKernels portable;
          portable_lite = score_ip_encoded_lite(q, lite, c.encoded.indices, c.signs, gamma);
          portable_table = score_ip_encoded(q, table, c.encoded.indices, c.signs, gamma);
        }
        // Each product is the table entry, so the portable bodies agree exactly.
        EXPECT_TRUE(same_bits(portable_lite, portable_table));
        if (use_avx2()) {
          const double fast = score_ip_encoded_lite(q, lite, c.encoded.indices, c.signs, gamma);
          EXPECT_TRUE(same_bits(fast, lane_order_model(q, lite, c, with_signs)))
              << fast << " vs " << lane_order_model(q, lite, c, with_signs);
          // Fewer than eight coordinates use no lane: the plain ordered sum.
          if (d < 8 && !with_signs) {
            EXPECT_TRUE(same_bits(fast, portable_lite));
          }
        }
      }
    }
  }
}

TEST(ScoreIpEncodedLite, GammaZeroSkipsTheSignTermAndFastModeHasNone) {
  ChaChaRng rng(3);
  const ProdQuantizer& q = cached_quantizer(12, 2, false, true);
  const PreparedQueryLite p = prepare_query_lite(q, random_unit(rng, 12));
  const Code c = make_code(q, random_unit(rng, 12));
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable" : "dispatched");
    // The flag picks the kernels for the whole iteration, and the trace names them as portable or
    // dispatched.
    ScopedPortableKernels force(portable);
    const double alone = score_ip_encoded_lite(q, p, c.encoded.indices, {}, 0.0);
    EXPECT_TRUE(same_bits(alone, score_ip_encoded_lite(q, p, c.encoded.indices, c.signs, 0.0)));
    // Under gamma = 0 the sign bytes are not read, so empty, real and all-set bytes give identical
    // bits.
    EXPECT_TRUE(same_bits(alone, score_ip_encoded_lite(q, p, c.encoded.indices, Bytes{0xff}, 0.0)));
    EXPECT_NE(alone, score_ip_encoded_lite(q, p, c.encoded.indices, c.signs, 0.5));
  }
  const ProdQuantizer& fast = cached_quantizer(12, 2, true, true);
  const PreparedQueryLite pf = prepare_query_lite(fast, random_unit(rng, 12));
  const Code cf = make_code(fast, random_unit(rng, 12));
  const double base = score_ip_encoded_lite(fast, pf, cf.encoded.indices, {}, 0.0);
  // Fast-mode codes carry no sign term, so any sign bytes and a non-zero gamma leave the score at
  // base.
  EXPECT_EQ(score_ip_encoded_lite(fast, pf, cf.encoded.indices, Bytes{0xff, 0x0f}, 0.7), base);
  EXPECT_EQ(score_ip_encoded_lite(fast, pf, cf.encoded.indices, Bytes{0x00, 0x00}, 0.7), base);
}

TEST(ScoreIpEncodedLite, ContractsAreFatal) {
  const ProdQuantizer& q = cached_quantizer(12, 2, false, true);
  const PreparedQueryLite p = prepare_query_lite(q, std::vector<double>(12, 0.1));
  const std::vector<uint16_t> idx(12, 1);
  // n = 12 needs ceil(12/8) = 2 sign bytes whenever gamma is not zero.
  const std::string wrong_signs =
      "score_ip_encoded_lite: qjl.len() must equal ceil(n/8) (2) when gamma is non-zero";
  EXPECT_EQ(fatal_text([&] {
              (void)score_ip_encoded_lite(q, p, std::vector<uint16_t>(13, 1), {}, 0.0);
            }),
            "score_ip_encoded_lite: idx.len() must equal quantizer.n (12)");
  EXPECT_EQ(fatal_text([&] { (void)score_ip_encoded_lite(q, p, idx, Bytes{0}, 1.0); }), wrong_signs);
  // A NaN gamma counts as non-zero, so empty sign bytes still hit the length rule.
  EXPECT_EQ(fatal_text([&] {
              (void)score_ip_encoded_lite(q, p, idx, {}, std::numeric_limits<double>::quiet_NaN());
            }),
            wrong_signs);
  std::vector<uint16_t> bad = idx;
  // The range check covers the last coordinate too, not just the first groups.
  bad[11] = 4;
  EXPECT_EQ(fatal_text([&] { (void)score_ip_encoded_lite(q, p, bad, {}, 0.0); }),
            "score_ip_encoded_lite: index out of range: 4 with 4 levels");
}

TEST(QjlSignAgreement, CountsOnlyTheFirstBits) {
  struct Case {
    const char* name;
    uint64_t m;
    std::vector<uint8_t> a, b;
    double expected;
  };
  // An empty comparison (m = 0 or no bytes) gives 0.5. With m = 10 only bits 0 and 1 of the second
  // byte count, and 0x01 and 0xfd agree there. In the 75-bit case 0x55 and 0x54 differ only in bit
  // 0: nine full bytes give 9 disagreements and bits 72 to 74 give one more, so 65 of 75 agree.
  const Case cases[] = {
      {"m = 0", 0, {0xff}, {0x00}, 0.5},
      {"empty inputs", 16, {}, {}, 0.5},
      {"one side empty", 8, {0xff}, {}, 0.5},
      {"identical", 20, {0x12, 0x34, 0x05}, {0x12, 0x34, 0x05}, 1.0},
      {"complementary", 16, {0x0f, 0xf0}, {0xf0, 0x0f}, 0.0},
      {"only the low m % 8 bits of the last byte", 10, {0xaa, 0x01}, {0xaa, 0xfd}, 1.0},
      {"half of a partial byte", 4, {0x03}, {0x00}, 0.5},
      {"m beyond the shorter input is cut to it", 64, {0xff, 0x00}, {0xff}, 1.0},
      {"whole words and a tail", 75,
       std::vector<uint8_t>(10, 0x55), std::vector<uint8_t>(10, 0x54), 65.0 / 75.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(qjl_sign_agreement(c.m, c.a, c.b), c.expected);
  }
}

}  // namespace
}  // namespace mivo
