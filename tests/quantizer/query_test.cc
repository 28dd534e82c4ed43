// Query preparation and table scoring. Faults caught: a wrong table or
// projection, an estimate that does not track the inner product, the packed
// kernels disagreeing with unpacked scoring (bits, at every width and around
// every group and sign-byte boundary), the integer road drifting beyond its
// rounding bound, sign bits past n leaking in, the batch scan disagreeing with
// one-code scoring, and wrong fatal texts.
//
// Tolerances: the AVX2 and portable roads add the same f32 terms in different
// orders, so each lies within (terms - 1) * 2^-24 * sum|term| of the exact sum
// (the classic bound for recursive summation, with unit roundoff 2^-24); the
// test allows that for each road plus the same for the sign terms scaled by e.
#include "quantizer/query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/cpu_features.h"
#include "quantizer/query_kernels.h"
#include "quantizer/score_kernels.h"
#include "scoring_test_util.h"

namespace mivo {
namespace {

using scoring_test::Code;
using scoring_test::fatal_text;
using scoring_test::make_code;
using scoring_test::cached_quantizer;
using scoring_test::test_quantizer;
using scoring_test::random_unit;
using scoring_test::same_bits;

// The exact value of the estimate and the sum of absolute terms, in double.
struct Reference {
  double value = 0.0;
  double abs_sum = 0.0;
};

Reference reference(const ProdQuantizer& q, const PreparedQuery& p, const Code& c) {
  const size_t n = q.n;
  Reference r;
  double table = 0.0, table_abs = 0.0;
  for (size_t j = 0; j < n; ++j) {
    const double v = p.lut[j * p.k + c.encoded.indices[j]];
    table += v;
    table_abs += std::fabs(v);
  }
  double sketch = 0.0, sketch_abs = 0.0;
  for (size_t i = 0; i < n && i / 8 < c.signs.size(); ++i) {
    const double s = ((c.signs[i / 8] >> (i % 8)) & 1) ? 1.0 : -1.0;
    sketch += s * p.projected[i];
    sketch_abs += std::fabs(p.projected[i]);
  }
  const double e = static_cast<float>(c.gamma) * p.qjl_factor;
  r.value = table + e * sketch;
  r.abs_sum = table_abs + std::fabs(e) * sketch_abs;
  return r;
}

double f32_bound(size_t n, double abs_sum) { return (n + 8) * std::ldexp(1.0, -23) * abs_sum; }

struct Width {
  uint64_t index_bits;
  bool fast;
};

std::vector<Width> all_widths() {
  std::vector<Width> w;
  for (uint64_t b = 1; b <= 8; ++b) {
    w.push_back({b, false});
    w.push_back({b, true});
  }
  return w;
}

std::string width_name(const Width& w) {
  return "b=" + std::to_string(w.index_bits) + (w.fast ? " fast" : " normal");
}

TEST(PrepareQuery, TableProjectionAndFactor) {
  const ProdQuantizer& q = cached_quantizer(20, 3, false, true);
  ChaChaRng rng(1);
  const std::vector<double> x = random_unit(rng, 20);
  const PreparedQuery p = prepare_query(q, x);
  const std::vector<float> xf = scoring_test::to_f32(x);
  std::vector<float> r(q.n), proj(q.n);
  q.mse_quantizer.rotate(xf, r);
  q.qjl_quantizer.project(xf, proj);
  ASSERT_EQ(p.k, 8u);
  ASSERT_EQ(p.lut.size(), q.n * 8);
  ASSERT_EQ(p.lut_i16.size(), q.n * 8);
  for (size_t j = 0; j < q.n; ++j) {
    for (size_t c = 0; c < 8; ++c) {
      EXPECT_EQ(p.lut[j * 8 + c], r[j] * q.mse_quantizer.centroids[c]);
    }
  }
  EXPECT_EQ(std::vector<float>(p.projected.begin(), p.projected.end()), proj);
  EXPECT_EQ(p.qjl_factor, 1.2533141f / std::sqrt(20.0f));

  const ProdQuantizer& fast = cached_quantizer(20, 3, true, false);
  const PreparedQuery pf = prepare_query(fast, x);
  EXPECT_EQ(pf.projected.size(), 32u);
  for (float v : pf.projected) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(pf.qjl_factor, 1.2533141f / std::sqrt(32.0f));
}

TEST(PrepareQuery, WrongLengthIsFatal) {
  const ProdQuantizer& q = cached_quantizer(8, 2, false, true);
  const std::vector<double> x(7, 0.5);
  EXPECT_EQ(fatal_text([&] { (void)prepare_query(q, x); }),
            "prepare_query: query.len() must equal quantizer.d (8)");
}

TEST(LutToI16, ScaleRoundingClampingAndNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> lut;
    float scale;
    std::vector<int16_t> expected;
  };
  const Case cases[] = {
      {"all zero", {0.0f, -0.0f, 0.0f}, 1.0f, {0, 0, 0}},
      {"largest maps to +-32767", {32767.0f, -32767.0f, 1.0f}, 1.0f, {32767, -32767, 1}},
      {"halfway rounds away from zero", {32767.0f, 0.5f, 1.5f, 2.5f, -2.5f, -0.5f},
       1.0f, {32767, 1, 2, 3, -3, -1}},
      {"NaN skipped for the scale and coded 0", {nan, 65534.0f, -32767.0f}, 2.0f,
       {0, 32767, -16384}},
      {"NaN alone leaves scale 1", {nan, 0.0f}, 1.0f, {0, 0}},
  };
  for (const Case& c : cases) {
    for (const bool portable : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (portable ? " portable" : ""));
      ScopedPortableKernels force(portable);
      std::vector<int16_t> out(c.lut.size());
      EXPECT_EQ(detail::lut_to_i16(c.lut, out.data()), c.scale);
      EXPECT_EQ(out, c.expected);
    }
  }
}

// The two passes of lut_to_i16 against the plain rules, and their AVX2 twins
// against the portable forms bit for bit: lengths around the 16-value steps,
// NaN in the vector part and in the tail, infinities, signed zeros, and
// products exactly halfway between integers.
TEST(LutToI16, PassesMatchThePlainRulesOnEveryPath) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  ChaChaRng rng(9);
  for (const size_t len : {0u, 1u, 15u, 16u, 17u, 40u, 100u, 12544u}) {
    for (int variant = 0; variant < 4; ++variant) {
      SCOPED_TRACE(testing::Message() << "len=" << len << " variant=" << variant);
      std::vector<float> v(len);
      for (auto& x : v) x = static_cast<float>(standard_normal(rng)) * 3.0f;
      if (len > 0 && variant == 1) v[rng.next_below(len)] = nan;
      if (len > 0 && variant == 1) v[len - 1] = -nan;
      if (len > 2 && variant == 2) v[len / 2] = -inf;
      if (len > 0 && variant == 3) std::fill(v.begin(), v.end(), -0.0f);
      float plain = 0.0f;
      bool plain_nan = false;
      for (float x : v) {
        plain_nan = plain_nan || std::isnan(x);
        if (std::fabs(x) > plain) plain = std::fabs(x);
      }
      bool nan_portable = !plain_nan, nan_avx2 = !plain_nan;
      const float top = detail::max_abs_skipping_nan_portable(v.data(), len, &nan_portable);
      EXPECT_EQ(std::memcmp(&top, &plain, 4), 0) << top << " vs " << plain;
      EXPECT_EQ(nan_portable, plain_nan);
      if (use_avx2()) {
        const float top2 = detail::max_abs_skipping_nan_avx2(v.data(), len, &nan_avx2);
        EXPECT_EQ(std::memcmp(&top2, &plain, 4), 0) << top2 << " vs " << plain;
        EXPECT_EQ(nan_avx2, plain_nan);
      }

      // Rounding: finite values with products below 32767.5 in magnitude,
      // every fourth one exactly halfway.
      std::vector<float> w(len);
      for (size_t i = 0; i < len; ++i) {
        const float k = static_cast<float>(rng.next_below(32767)) * (i % 2 ? -1.0f : 1.0f);
        w[i] = i % 4 == 0 ? (k + (k < 0 ? -0.5f : 0.5f)) / 2.0f
                          : static_cast<float>(standard_normal(rng)) * 4000.0f;
        if (variant == 3 && i % 3 == 0) w[i] = -0.0f;
      }
      if (len > 0) w[0] = 16383.7f;  // product 32767.4
      std::vector<int16_t> want(len), portable(len), avx2(len);
      for (size_t i = 0; i < len; ++i) want[i] = static_cast<int16_t>(std::roundf(w[i] * 2.0f));
      detail::scale_round_i16_portable(w.data(), len, 2.0f, portable.data());
      EXPECT_EQ(portable, want);
      if (use_avx2()) {
        detail::scale_round_i16_avx2(w.data(), len, 2.0f, avx2.data());
        EXPECT_EQ(avx2, want);
      }
    }
  }
}

TEST(PrepareQuery, ZeroQueryGivesUnitScaleAndZeroEstimates) {
  const ProdQuantizer& q = cached_quantizer(16, 4, true, false);
  const PreparedQuery p = prepare_query(q, std::vector<double>(16, 0.0));
  EXPECT_EQ(p.lut_scale, 1.0f);
  for (int16_t v : p.lut_i16) EXPECT_EQ(v, 0);
  ChaChaRng rng(2);
  const Code c = make_code(q, random_unit(rng, 16));
  EXPECT_EQ(score_ip_packed(q, p, c.packed, c.signs, c.gamma), 0.0);
  EXPECT_EQ(score_ip_encoded(q, p, c.encoded.indices, c.signs, c.gamma), 0.0);
}

// The estimate tracks the true inner product; more bits track it closer.
TEST(ScoreIpPacked, EstimateTracksInnerProductAtEveryWidth) {
  const size_t d = 128;
  ChaChaRng rng(3);
  for (const Width& w : all_widths()) {
    SCOPED_TRACE(width_name(w));
    const ProdQuantizer& q = cached_quantizer(d, w.index_bits, w.fast, false);
    double sq = 0.0;
    const int kPairs = 60;
    for (int i = 0; i < kPairs; ++i) {
      const std::vector<double> x = random_unit(rng, d);
      std::vector<double> y = random_unit(rng, d);
      // Mix in x so the inner products spread over [-1, 1].
      const double mix = (i % 5) * 0.2 * (i % 2 ? 1 : -1);
      for (size_t t = 0; t < d; ++t) y[t] = mix * x[t] + (1 - std::fabs(mix)) * y[t];
      const PreparedQuery p = prepare_query(q, y);
      const Code c = make_code(q, x);
      const double est = score_ip_packed(q, p, c.packed, c.signs, c.gamma);
      const double err = est - scoring_test::dot(x, y);
      sq += err * err;
    }
    const double rmse = std::sqrt(sq / kPairs);
    // Observed at d = 128: 0.18 for one fast-mode bit and 0.025 for one bit plus
    // the sketch, falling by a factor of about 2 per bit. The bounds leave 1.5x
    // to 2x of room and still catch a kernel that drops or misplaces a
    // coordinate or gets the sign term wrong.
    const double first = w.fast ? 0.3 : 0.05;
    const double per_bit = w.fast ? 0.45 : 0.55;
    const double bound = first * std::pow(per_bit, static_cast<double>(w.index_bits) - 1);
    EXPECT_LT(rmse, bound);
  }
}

// Around every group and sign-byte boundary: n < 8, n a multiple of 8, tails.
const size_t kDims[] = {1, 2, 5, 7, 8, 9, 15, 16, 17, 24, 31, 33, 100};

TEST(ScoreIpPacked, PackedEqualsEncodedBitForBitOnAvx2) {
  if (!use_avx2()) GTEST_SKIP() << "no AVX2 on this machine";
  ChaChaRng rng(4);
  for (const Width& w : all_widths()) {
    for (size_t d : kDims) {
      SCOPED_TRACE(width_name(w) + " d=" + std::to_string(d));
      const ProdQuantizer& q = test_quantizer(d, w.index_bits, w.fast, true);
      const PreparedQuery p = prepare_query(q, random_unit(rng, d));
      for (int i = 0; i < 4; ++i) {
        const Code c = make_code(q, random_unit(rng, d));
        const double packed = score_ip_packed(q, p, c.packed, c.signs, c.gamma);
        if (w.fast) {
          // Fast-mode codes carry no signs and take the integer road when packed;
          // with sign bytes present they take the f32 kernel like normal mode.
          const std::vector<uint8_t> zeros(q.sign_bytes(), 0);
          const double f32 = score_ip_packed(q, p, c.packed, zeros, 0.0);
          ASSERT_TRUE(same_bits(f32, score_ip_encoded(q, p, c.encoded.indices, zeros, 0.0)));
        } else {
          const double encoded = score_ip_encoded(q, p, c.encoded.indices, c.signs, c.gamma);
          ASSERT_TRUE(same_bits(packed, encoded)) << packed << " vs " << encoded;
        }
      }
    }
  }
}

TEST(ScoreIpPacked, AcceleratedAndPortableRoadsMatchTheExactSum) {
  ChaChaRng rng(5);
  for (const Width& w : all_widths()) {
    if (w.fast) continue;  // the f32 roads; the integer road has its own test
    for (size_t d : kDims) {
      SCOPED_TRACE(width_name(w) + " d=" + std::to_string(d));
      const ProdQuantizer& q = test_quantizer(d, w.index_bits, false, true);
      const PreparedQuery p = prepare_query(q, random_unit(rng, d));
      const Code c = make_code(q, random_unit(rng, d));
      const Reference ref = reference(q, p, c);
      const double bound = f32_bound(q.n, ref.abs_sum);
      const double fast_road = score_ip_packed(q, p, c.packed, c.signs, c.gamma);
      double portable_packed, portable_encoded;
      {
        ScopedPortableKernels portable;
        portable_packed = score_ip_packed(q, p, c.packed, c.signs, c.gamma);
        portable_encoded = score_ip_encoded(q, p, c.encoded.indices, c.signs, c.gamma);
      }
      EXPECT_TRUE(same_bits(portable_packed, portable_encoded));
      EXPECT_NEAR(fast_road, ref.value, bound);
      EXPECT_NEAR(portable_packed, ref.value, bound);
    }
  }
}

// The two f32 orders written out term by term, so that a road which drifts
// from its order shows as a changed bit even when packed and unpacked drift
// together. Lane order: eight table lanes, their total left to right from 0,
// the tail; full sign bytes into eight lanes by fused multiply-add, the
// partial byte summed alone and added to S times e; then S + e * H.
float lane_order_model(const PreparedQuery& p, const Code& c, float gamma) {
  const size_t n = p.n(), k = p.k;
  const auto& idx = c.encoded.indices;
  float a[8] = {};
  for (size_t g = 0; 8 * g + 8 <= n; ++g) {
    for (size_t t = 0; t < 8; ++t) a[t] = a[t] + p.lut[(8 * g + t) * k + idx[8 * g + t]];
  }
  float s = 0.0f;
  for (float v : a) s = s + v;
  for (size_t j = n / 8 * 8; j < n; ++j) s = s + p.lut[j * k + idx[j]];
  const float e = gamma * p.qjl_factor;
  float h_lanes[8] = {};
  for (size_t t = 0; t < c.signs.size() && 8 * t < n; ++t) {
    if (8 * t + 8 <= n) {
      for (size_t u = 0; u < 8; ++u) {
        const float su = ((c.signs[t] >> u) & 1) ? 1.0f : -1.0f;
        h_lanes[u] = std::fma(su, p.projected[8 * t + u], h_lanes[u]);
      }
    } else {
      float part = 0.0f;
      for (size_t u = 0; 8 * t + u < n; ++u) {
        part = part + (((c.signs[t] >> u) & 1) ? 1.0f : -1.0f) * p.projected[8 * t + u];
      }
      s = s + part * e;
    }
  }
  float h = 0.0f;
  for (float v : h_lanes) h = h + v;
  return s + e * h;
}

// Sequential order: one table sum and one sign sum, in coordinate order.
float sequential_model(const PreparedQuery& p, const Code& c, float gamma) {
  const size_t n = p.n();
  float s = 0.0f;
  for (size_t j = 0; j < n; ++j) s = s + p.lut[j * p.k + c.encoded.indices[j]];
  float t = 0.0f;
  for (size_t i = 0; i < n && i / 8 < c.signs.size(); ++i) {
    t = t + (((c.signs[i / 8] >> (i % 8)) & 1) ? 1.0f : -1.0f) * p.projected[i];
  }
  return s + (gamma * p.qjl_factor) * t;
}

TEST(ScoreIpPacked, EachRoadKeepsItsAccumulationOrder) {
  ChaChaRng rng(12);
  for (uint64_t b = 1; b <= 8; ++b) {
    for (size_t d : kDims) {
      SCOPED_TRACE("b=" + std::to_string(b) + " d=" + std::to_string(d));
      const ProdQuantizer& q = test_quantizer(d, b, false, true);
      const PreparedQuery p = prepare_query(q, random_unit(rng, d));
      const Code c = make_code(q, random_unit(rng, d));
      {
        ScopedPortableKernels portable;
        const double seq = sequential_model(p, c, c.gamma);
        EXPECT_TRUE(same_bits(score_ip_packed(q, p, c.packed, c.signs, c.gamma), seq));
        EXPECT_TRUE(same_bits(score_ip_encoded(q, p, c.encoded.indices, c.signs, c.gamma), seq));
      }
      if (use_avx2()) {
        const double lanes = lane_order_model(p, c, c.gamma);
        EXPECT_TRUE(same_bits(score_ip_packed(q, p, c.packed, c.signs, c.gamma), lanes));
        EXPECT_TRUE(same_bits(score_ip_encoded(q, p, c.encoded.indices, c.signs, c.gamma), lanes));
      }
    }
  }
}

// The integer road replaces each entry by lut_scale * lut_i16, off by at most
// lut_scale / 2 per entry, then rounds the sum to f32 and multiplies.
TEST(ScoreIpPacked, IntegerRoadWithinHalfAUnitPerCoordinate) {
  if (!use_avx2()) GTEST_SKIP() << "no AVX2 on this machine";
  ChaChaRng rng(6);
  for (uint64_t b = 1; b <= 8; ++b) {
    for (size_t d : {5, 8, 33, 100, 300}) {
      SCOPED_TRACE("b=" + std::to_string(b) + " d=" + std::to_string(d));
      const ProdQuantizer& q = test_quantizer(d, b, true, true);
      const PreparedQuery p = prepare_query(q, random_unit(rng, d));
      const Code c = make_code(q, random_unit(rng, d));
      const Reference ref = reference(q, p, c);
      const double est = score_ip_packed(q, p, c.packed, {}, 0.0);
      const double bound = q.n * p.lut_scale / 2 + 2 * std::ldexp(std::fabs(ref.value) + 1e-30, -23) +
                           f32_bound(q.n, ref.abs_sum);
      EXPECT_NEAR(est, ref.value, bound);
      // The integer sum is exact, so the result is exactly f32(sum) * scale.
      int64_t sum = 0;
      for (size_t j = 0; j < q.n; ++j) sum += p.lut_i16[j * p.k + c.encoded.indices[j]];
      EXPECT_EQ(est, static_cast<double>(static_cast<float>(sum) * p.lut_scale));
    }
  }
}

TEST(ScoreIpPacked, SignBitsPastNAndBytesPastTheSketchAreIgnored) {
  ChaChaRng rng(7);
  for (bool portable : {false, true}) {
    ScopedPortableKernels force(portable);
    for (size_t d : {3, 13, 21}) {
      SCOPED_TRACE(std::string(portable ? "portable" : "dispatched") + " d=" + std::to_string(d));
      const ProdQuantizer& q = cached_quantizer(d, 3, false, true);
      const PreparedQuery p = prepare_query(q, random_unit(rng, d));
      const Code c = make_code(q, random_unit(rng, d));
      std::vector<uint8_t> dirty = c.signs;
      dirty.back() |= static_cast<uint8_t>(0xFF << (d % 8));
      const double clean = score_ip_packed(q, p, c.packed, c.signs, c.gamma);
      EXPECT_TRUE(same_bits(clean, score_ip_packed(q, p, c.packed, dirty, c.gamma)));
      EXPECT_TRUE(same_bits(clean, score_ip_encoded(q, p, c.encoded.indices, dirty, c.gamma)));
    }
  }
}

TEST(ScoreIpPacked, GammaZeroWithoutSignsScoresTheTableAlone) {
  ChaChaRng rng(8);
  const ProdQuantizer& q = cached_quantizer(19, 2, false, true);
  const PreparedQuery p = prepare_query(q, random_unit(rng, 19));
  const Code c = make_code(q, random_unit(rng, 19));
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable" : "dispatched");
    ScopedPortableKernels force(portable);
    const double with_zero_signs =
        score_ip_encoded(q, p, c.encoded.indices, std::vector<uint8_t>(3, 0), 0.0);
    EXPECT_TRUE(same_bits(score_ip_packed(q, p, c.packed, {}, 0.0), with_zero_signs));
    EXPECT_TRUE(same_bits(score_ip_encoded(q, p, c.encoded.indices, {}, 0.0), with_zero_signs));
    double table = 0.0;
    for (size_t j = 0; j < q.n; ++j) table += p.lut[j * p.k + c.encoded.indices[j]];
    EXPECT_NEAR(with_zero_signs, table, 1e-5);
  }
}

TEST(ScoreIpPacked, WidthsAboveEightTakeThePortableRoad) {
  ChaChaRng rng(9);
  const ProdQuantizer& q = cached_quantizer(12, 9, true, true);
  const PreparedQuery p = prepare_query(q, random_unit(rng, 12));
  const Code c = make_code(q, random_unit(rng, 12));
  EXPECT_TRUE(same_bits(score_ip_packed(q, p, c.packed, {}, 0.0),
                        score_ip_encoded(q, p, c.encoded.indices, {}, 0.0)));
}

TEST(ScoreIpEncoded, LengthContractsAreFatal) {
  const ProdQuantizer& q = cached_quantizer(12, 2, false, true);
  const PreparedQuery p = prepare_query(q, std::vector<double>(12, 0.1));
  const std::vector<uint16_t> idx(12, 1), short_idx(11, 1);
  const std::vector<uint8_t> signs(2, 0), short_signs(1, 0);
  const std::string wrong_signs =
      "score_ip_encoded: qjl.len() must equal ceil(n/8) (2) when gamma is non-zero";
  EXPECT_EQ(fatal_text([&] { (void)score_ip_encoded(q, p, short_idx, signs, 0.5); }),
            "score_ip_encoded: idx.len() must equal quantizer.n (12)");
  EXPECT_EQ(fatal_text([&] { (void)score_ip_encoded(q, p, idx, short_signs, 0.5); }), wrong_signs);
  EXPECT_EQ(fatal_text([&] {
              (void)score_ip_encoded(q, p, idx, {}, std::numeric_limits<double>::quiet_NaN());
            }),
            wrong_signs);
  EXPECT_EQ(fatal_text([&] { (void)score_ip_encoded(q, p, idx, short_signs, 0.0); }),
            "<returned normally>");
  ScopedPortableKernels portable;
  EXPECT_EQ(fatal_text([&] {
              (void)score_ip_packed(q, p, std::vector<uint8_t>(2, 0), signs, 0.5);
            }),
            "unpack_mse_indices: packed.len() must equal ceil(n*b/8) (3)");
}

TEST(ScoreIpPackedBatch, EqualsOneCodeScoringOnEveryRoad) {
  ChaChaRng rng(10);
  for (bool portable : {false, true}) {
    ScopedPortableKernels force(portable);
    for (const Width& w : all_widths()) {
      for (size_t d : {7, 40, 300}) {
        SCOPED_TRACE(std::string(portable ? "portable " : "dispatched ") + width_name(w) +
                     " d=" + std::to_string(d));
        const ProdQuantizer& q = test_quantizer(d, w.index_bits, w.fast, true);
        const PreparedQuery p = prepare_query(q, random_unit(rng, d));
        const CodeRecordLayout layout = CodeRecordLayout::of(q);
        std::vector<uint8_t> records;
        std::vector<Code> codes;
        for (int i = 0; i < 150; ++i) {
          codes.push_back(make_code(q, random_unit(rng, d)));
          scoring_test::append_record(records, codes.back(), 1.0f);
        }
        const size_t stride = records.size() / codes.size();
        ASSERT_EQ(stride, layout.stride());
        std::vector<double> out(codes.size());
        score_ip_packed_batch(q, p, records.data(), stride, layout, out);
        for (size_t i = 0; i < codes.size(); ++i) {
          const Code& c = codes[i];
          ASSERT_TRUE(same_bits(out[i], score_ip_packed(q, p, c.packed, c.signs, c.gamma))) << i;
        }
      }
    }
  }
}

// The shuffle scan of fast-mode codes of up to 7 bits splits entries into
// bytes and sums them in 16-bit lanes; at n = 1024 every lane is widened more
// than once. Extreme tables put the most weight on those sums; from 5 bits a
// lookup also picks between 16-entry byte tables.
TEST(ScoreIpPackedBatch, ShuffleScanIsExactAtTheExtremes) {
  if (!use_avx2()) GTEST_SKIP() << "no AVX2 on this machine";
  ChaChaRng rng(11);
  for (uint64_t b : {1, 2, 3, 4, 5, 6, 7}) {
    const ProdQuantizer& q = cached_quantizer(1024, b, true, false);
    PreparedQuery p = prepare_query(q, random_unit(rng, 1024));
    const CodeRecordLayout layout = CodeRecordLayout::of(q);
    const size_t stride = layout.stride();
    const size_t count = 40;
    std::vector<uint8_t> records(count * stride, 0);
    for (size_t c = 0; c < count; ++c) {
      for (size_t i = 0; i < layout.packed_len; ++i) records[c * stride + i] = uint8_t(rng.next_u32());
    }
    // Code 0 takes the largest index everywhere, code 1 index 0.
    std::fill_n(records.begin(), layout.packed_len, 0xff);
    std::fill_n(records.begin() + stride, layout.packed_len, 0x00);
    struct Fill {
      const char* name;
      int16_t (*entry)(size_t i, ChaChaRng& r);
    };
    const Fill fills[] = {
        {"as prepared", nullptr},
        {"all 32767", [](size_t, ChaChaRng&) -> int16_t { return 32767; }},
        {"all -32768", [](size_t, ChaChaRng&) -> int16_t { return -32768; }},
        {"alternating extremes",
         [](size_t i, ChaChaRng&) -> int16_t { return i % 3 ? int16_t(32767) : int16_t(-32768); }},
        {"low byte 0xff", [](size_t, ChaChaRng&) -> int16_t { return 0x00ff; }},
        {"random", [](size_t, ChaChaRng& r) -> int16_t { return int16_t(r.next_u32()); }},
    };
    for (const Fill& f : fills) {
      SCOPED_TRACE("b=" + std::to_string(b) + " " + f.name);
      if (f.entry != nullptr) {
        for (size_t i = 0; i < p.lut_i16.size(); ++i) p.lut_i16[i] = f.entry(i, rng);
        detail::build_i16_planes(p.lut_i16.data(), q.n, p.k, p.lut_i16_planes);
      }
      std::vector<double> out(count);
      score_ip_packed_batch(q, p, records.data(), stride, layout, out);
      std::vector<uint16_t> idx(q.n);
      for (size_t c = 0; c < count; ++c) {
        unpack_indices({&records[c * stride], layout.packed_len}, b, q.n, idx.data());
        int64_t sum = 0;
        for (size_t j = 0; j < q.n; ++j) sum += p.lut_i16[j * p.k + idx[j]];
        ASSERT_EQ(out[c], static_cast<double>(static_cast<float>(sum) * p.lut_scale)) << c;
      }
    }
  }
}

}  // namespace
}  // namespace mivo
