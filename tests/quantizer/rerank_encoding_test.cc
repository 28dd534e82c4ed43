// Raw-vector records. Faults caught: a wrong record size, byte layout or
// scale, a rounding or clamping rule that differs (halfway cases, -128 / -8,
// NaN), a decode that reads past d or misplaces nibbles, a residual taken
// against the wrong reconstruction or norm, residual_dot or rerank_score
// combining terms wrongly, and the contracts of a missing or unmapped file.
#include "quantizer/rerank_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/coding.h"
#include "common/cpu_features.h"
#include "quantizer/exact_distance.h"
#include "quantizer/query.h"
#include "scoring_test_util.h"

namespace mivo {
namespace {

using scoring_test::cached_quantizer;
using scoring_test::fatal_text;
using Bytes = std::vector<uint8_t>;

const RerankPrecision kAll[] = {RerankPrecision::disabled, RerankPrecision::int8,
                                RerankPrecision::int4,     RerankPrecision::residualint4,
                                RerankPrecision::f16,      RerankPrecision::f32};

Bytes encode(RerankPrecision p, const std::vector<float>& x, size_t size,
             std::optional<std::vector<float>> residual = std::nullopt) {
  Bytes record(size, 0xee);
  std::optional<std::span<const float>> r;
  if (residual) r = std::span<const float>(*residual);
  encode_raw_record(p, record, x, r);
  return record;
}

std::vector<double> decode(RerankPrecision p, const Bytes& record, size_t d) {
  const ProdQuantizer& q = cached_quantizer(4, 1, true, true);
  std::vector<double> out(d);
  decode_raw_record(q, p, record, nullptr, out);
  return out;
}

TEST(RerankPrecision, BytesPerVector) {
  const uint64_t d1[] = {4, 5, 5, 5, 2, 4};
  const uint64_t d7[] = {28, 11, 8, 8, 14, 28};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bytes_per_vector(kAll[i], 1), d1[i]);
    EXPECT_EQ(bytes_per_vector(kAll[i], 7), d7[i]);
    EXPECT_EQ(bytes_per_vector(kAll[i], 0), kAll[i] == RerankPrecision::int8 ||
                                                    kAll[i] == RerankPrecision::int4 ||
                                                    kAll[i] == RerankPrecision::residualint4
                                                ? 4u
                                                : 0u);
  }
}

// Golden bytes of x = (1, -0.5, 0.25) in every precision: scale 1, so int8
// codes 127, round(-63.5) = -64, round(31.75) = 32 and int4 codes 7,
// round(-3.5) = -4, round(1.75) = 2.
TEST(EncodeRawRecord, GoldenBytes) {
  const std::vector<float> x{1.0f, -0.5f, 0.25f};
  struct Case {
    RerankPrecision precision;
    Bytes bytes;
  };
  const Case cases[] = {
      {RerankPrecision::int8, {0x00, 0x00, 0x80, 0x3f, 0x7f, 0xc0, 0x20}},
      {RerankPrecision::int4, {0x00, 0x00, 0x80, 0x3f, 0xc7, 0x02}},
      {RerankPrecision::residualint4, {0x00, 0x00, 0x80, 0x3f, 0xc7, 0x02}},
      {RerankPrecision::f16, {0x00, 0x3c, 0x00, 0xb8, 0x00, 0x34}},
      {RerankPrecision::f32, {0, 0, 0x80, 0x3f, 0, 0, 0, 0xbf, 0, 0, 0x80, 0x3e}},
      {RerankPrecision::disabled, {0, 0, 0x80, 0x3f, 0, 0, 0, 0xbf, 0, 0, 0x80, 0x3e}},
  };
  for (bool portable : {false, true}) {
    ScopedPortableKernels force(portable);
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.precision));
      const auto residual =
          c.precision == RerankPrecision::residualint4 ? std::optional(x) : std::nullopt;
      EXPECT_EQ(encode(c.precision, x, c.bytes.size(), residual), c.bytes);
    }
  }
}

TEST(EncodeRawRecord, ScaleRoundingAndClamping) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Zero vector: scale 1e-9 and zero elements, decoding to zeros.
  const Bytes zero8 = encode(RerankPrecision::int8, {0.0f, -0.0f, 0.0f}, 7);
  EXPECT_EQ(load_f32(zero8.data()), 1e-9f);
  EXPECT_EQ(Bytes(zero8.begin() + 4, zero8.end()), Bytes(3, 0));
  EXPECT_EQ(decode(RerankPrecision::int8, zero8, 3), std::vector<double>(3, 0.0));
  // Empty x writes only the scale.
  EXPECT_EQ(encode(RerankPrecision::int8, {}, 5), (Bytes{0x5f, 0x70, 0x89, 0x30, 0xee}));

  // The largest magnitude codes as +-127 / +-7; -128 and -8 never appear.
  const Bytes neg8 = encode(RerankPrecision::int8, {-4.0f, 2.0f}, 6);
  EXPECT_EQ(static_cast<int8_t>(neg8[4]), -127);
  const Bytes neg4 = encode(RerankPrecision::int4, {-4.0f, 4.0f, -4.0f}, 6);
  EXPECT_EQ(neg4[4], 0x79);  // lo -7, hi +7
  EXPECT_EQ(neg4[5], 0x09);  // lo -7, and the high nibble of odd d is 0

  // Halfway cases round away from zero: with scale 127 (int8) and 7 (int4),
  // x = +-2.5 scales back to exactly +-2.5.
  ASSERT_EQ((2.5f / 127.0f) * 127.0f, 2.5f);
  ASSERT_EQ((2.5f / 7.0f) * 7.0f, 2.5f);
  const Bytes half8 = encode(RerankPrecision::int8, {127.0f, 2.5f, -2.5f}, 7);
  EXPECT_EQ(static_cast<int8_t>(half8[5]), 3);
  EXPECT_EQ(static_cast<int8_t>(half8[6]), -3);
  const Bytes half4 = encode(RerankPrecision::int4, {7.0f, 2.5f, -2.5f, 0.0f}, 6);
  EXPECT_EQ(half4[4], 0x37);
  EXPECT_EQ(half4[5], 0x0d);  // -3 in the low nibble

  // NaN is skipped by the scale and codes as 0 in the integer precisions, NaN
  // in the float ones.
  const Bytes n8 = encode(RerankPrecision::int8, {nan, 2.0f}, 6);
  EXPECT_EQ(load_f32(n8.data()), 2.0f);
  EXPECT_EQ(n8[4], 0);
  EXPECT_EQ(n8[5], 127);
  EXPECT_EQ(encode(RerankPrecision::int4, {nan, 1.0f}, 5)[4], 0x70);
  EXPECT_TRUE(std::isnan(decode(RerankPrecision::f16, encode(RerankPrecision::f16, {nan}, 2), 1)[0]));
  EXPECT_TRUE(std::isnan(decode(RerankPrecision::f32, encode(RerankPrecision::f32, {nan}, 4), 1)[0]));

  // f16 overflow and underflow.
  EXPECT_EQ(encode(RerankPrecision::f16, {65520.0f, -std::ldexp(1.0f, -25)}, 4),
            (Bytes{0x00, 0x7c, 0x00, 0x80}));
}

TEST(DecodeRawRecord, RoundTripsWithinThePrecision) {
  ChaChaRng rng(1);
  for (size_t d : {1, 2, 7, 8, 33}) {
    std::vector<float> x(d);
    float largest = 0.0f;
    for (auto& v : x) {
      v = static_cast<float>(standard_normal(rng));
      largest = std::max(largest, std::fabs(v));
    }
    struct Tol {
      RerankPrecision p;
      double abs;
    };
    const Tol tols[] = {
        {RerankPrecision::int8, largest / 127.0 / 2 * 1.0001},
        {RerankPrecision::int4, largest / 7.0 / 2 * 1.0001},
        {RerankPrecision::f16, largest * std::ldexp(1.0, -11)},
        {RerankPrecision::f32, 0.0},
        {RerankPrecision::disabled, 0.0},
    };
    for (const Tol& t : tols) {
      SCOPED_TRACE("d=" + std::to_string(d) + " precision=" + std::to_string(int(t.p)));
      const Bytes record = encode(t.p, x, bytes_per_vector(t.p, d));
      // A longer output would read past d; exactly d values are decoded.
      const std::vector<double> back = decode(t.p, record, d);
      for (size_t i = 0; i < d; ++i) EXPECT_NEAR(back[i], x[i], t.abs) << i;
    }
  }
}

TEST(RawRecords, ContractsAreFatal) {
  const ProdQuantizer& q = cached_quantizer(4, 1, true, true);
  const std::vector<float> x{1, 2, 3};
  EXPECT_EQ(fatal_text([&] { encode(RerankPrecision::residualint4, x, 6); }),
            "ResidualInt4 requires precomputed_residual");
  EXPECT_EQ(fatal_text([&] { encode(RerankPrecision::int8, x, 6); }),
            "raw-vector record out of range: 7 bytes needed, 6 in the record");
  EXPECT_EQ(fatal_text([&] { encode(RerankPrecision::f16, x, 5); }),
            "raw-vector record out of range: 6 bytes needed, 5 in the record");
  EXPECT_EQ(fatal_text([&] { decode(RerankPrecision::int4, Bytes(5), 3); }),
            "raw-vector record out of range: 6 bytes needed, 5 in the record");
  EXPECT_EQ(fatal_text([&] { (void)residual_record_dot(Bytes(3), std::vector<double>{}); }),
            "raw-vector record out of range: 4 bytes needed, 3 in the record");
  EXPECT_EQ(residual_record_dot(Bytes(4), std::vector<double>{}), 0.0);
  std::vector<double> out(3);
  EXPECT_EQ(fatal_text([&] {
              decode_raw_record(q, RerankPrecision::residualint4, Bytes(6), nullptr, out);
            }),
            "residualint4 decode requires the slot's code");
}

// A small collection in memory: code records and raw-vector records of one
// quantizer, through RawVectorStore as the engine would use them.
struct Collection {
  const ProdQuantizer* q;
  RerankPrecision precision;
  Bytes codes, vectors;
  std::vector<std::vector<float>> rows;
  std::vector<scoring_test::Code> encoded;
  std::vector<float> norms;

  Collection(const ProdQuantizer& quantizer, RerankPrecision p, size_t count, uint64_t seed)
      : q(&quantizer), precision(p) {
    ChaChaRng rng(seed);
    const size_t d = q->d;
    vectors.assign(count * bytes_per_vector(p, d), 0);
    for (size_t s = 0; s < count; ++s) {
      std::vector<double> x = scoring_test::random_vector(rng, d, 0.5 + s);
      double len = 0.0;
      for (double v : x) len += v * v;
      len = std::sqrt(len);
      std::vector<double> unit = x;
      for (auto& v : unit) v /= len;
      encoded.push_back(scoring_test::make_code(*q, unit));
      norms.push_back(static_cast<float>(len));
      scoring_test::append_record(codes, encoded.back(), norms.back());
      rows.push_back(scoring_test::to_f32(x));
    }
  }
  RawVectorStore store(Metric metric, bool with_vectors = true) {
    RawVectorStore st;
    st.quantizer = q;
    st.metric = metric;
    st.precision = precision;
    const uint64_t code_stride = codes.size() / rows.size();
    st.codes = RecordView{codes.data(), rows.size(), code_stride};
    if (with_vectors) {
      st.vectors = RecordView{vectors.data(), rows.size(), bytes_per_vector(precision, q->d)};
    }
    return st;
  }
};

TEST(RawVectorStore, ResidualInt4ReconstructsFromCodeNormAndResidual) {
  const ProdQuantizer& q = cached_quantizer(24, 2, true, true);
  Collection c(q, RerankPrecision::residualint4, 3, 2);
  const RawVectorStore st = c.store(Metric::ip);
  for (uint64_t s = 0; s < 3; ++s) st.store_raw_vector(s, c.rows[s], c.encoded[s].encoded.indices);
  for (uint64_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    const std::vector<double> rec = q.mse_quantizer.dequantize(c.encoded[s].encoded.indices);
    const std::vector<float> r = rerank_residual(q, c.rows[s], c.encoded[s].encoded.indices);
    // The residual against the code scaled by |x| in f32.
    float sq = 0.0f;
    for (float v : c.rows[s]) sq = sq + v * v;
    const float nu = std::sqrt(sq);
    for (size_t i = 0; i < q.d; ++i) {
      ASSERT_EQ(r[i], c.rows[s][i] - static_cast<float>(rec[i]) * nu);
    }
    // Decoding adds the reconstruction times the stored norm back; the error
    // is the int4 rounding of the residual, at most scale / 14.
    float scale = 1e-9f;
    for (float v : r) scale = std::max(scale, std::fabs(v));
    const std::vector<double> back = st.decode_raw_vector(s);
    for (size_t i = 0; i < q.d; ++i) {
      EXPECT_NEAR(back[i], c.rows[s][i], scale / 14.0 * 1.001 + 1e-5 * c.norms[s]) << i;
    }
  }
}

TEST(RawVectorStore, RerankScoreByMetric) {
  const ProdQuantizer& q = cached_quantizer(24, 1, true, true);
  Collection c(q, RerankPrecision::residualint4, 4, 3);
  double err_base = 0.0, err_reranked = 0.0;
  ChaChaRng rng(4);
  const std::vector<double> query = scoring_test::random_vector(rng, 24);
  const PreparedQuery prepared = prepare_query(q, query);
  for (Metric m : {Metric::ip, Metric::cosine, Metric::l2}) {
    const RawVectorStore st = c.store(m);
    for (uint64_t s = 0; s < 4; ++s) st.store_raw_vector(s, c.rows[s], c.encoded[s].encoded.indices);
    for (uint64_t s = 0; s < 4; ++s) {
      SCOPED_TRACE("metric " + std::to_string(int(m)) + " slot " + std::to_string(s));
      const double dot = residual_record_dot(st.vectors->record(s), query);
      EXPECT_EQ(st.residual_dot(s, query), dot);
      // The dot product of the decoded residual with q, summed in order.
      const Bytes rec(st.vectors->record(s).begin(), st.vectors->record(s).end());
      std::vector<double> resid(q.d);
      decode_raw_record(q, RerankPrecision::int4, rec, nullptr, resid);
      EXPECT_NEAR(dot, scoring_test::dot(resid, query), 1e-12);
      const double est = score_ip_encoded(q, prepared, c.encoded[s].encoded.indices, {}, 0.0);
      const double truth = scoring_test::dot(std::vector<double>(c.rows[s].begin(), c.rows[s].end()), query);
      if (m == Metric::ip) {
        const double base = est * c.norms[s];
        EXPECT_EQ(st.rerank_score(s, query, base, 0.25), base + dot);
        // In fast mode the estimate holds no residual term, so adding the
        // stored residual brings it to the true inner product up to the int4
        // rounding of the residual.
        err_base += std::fabs(base - truth);
        err_reranked += std::fabs(base + dot - truth);
      } else if (m == Metric::cosine) {
        EXPECT_EQ(st.rerank_score(s, query, 0.5, 0.25), 0.5 + 0.25 * dot);
      } else {
        EXPECT_EQ(st.rerank_score(s, query, 123.0, 4.0),
                  exact_distance(Metric::l2, query, st.decode_raw_vector(s)));
      }
    }
  }
  EXPECT_LT(err_reranked, 0.5 * err_base);
}

TEST(RawVectorStore, WithoutARawVectorFile) {
  const ProdQuantizer& q = cached_quantizer(24, 2, true, true);
  Collection c(q, RerankPrecision::int8, 2, 5);
  const RawVectorStore st = c.store(Metric::ip, false);
  st.store_raw_vector(1, c.rows[1], c.encoded[1].encoded.indices);
  EXPECT_EQ(c.vectors, Bytes(c.vectors.size(), 0));
  EXPECT_EQ(st.decode_raw_vector(1), std::vector<double>(24, 0.0));
  EXPECT_EQ(st.residual_dot(1, std::vector<double>(24, 1.0)), 0.0);
  EXPECT_EQ(st.rerank_score(1, std::vector<double>(24, 1.0), 0.75, 2.0), 0.75);
}

TEST(RawVectorStore, UnmappedFileAndSlotsOutsideItAreFatal) {
  const ProdQuantizer& q = cached_quantizer(24, 2, true, true);
  Collection c(q, RerankPrecision::f32, 2, 6);
  RawVectorStore st = c.store(Metric::l2);
  EXPECT_EQ(fatal_text([&] { (void)st.decode_raw_vector(2); }),
            "record out of range: slot 2 of 2 mapped records");
  EXPECT_EQ(fatal_text([&] { (void)st.residual_dot(0, std::vector<double>(23, 1.0)); }),
            "residual_dot: query shorter than d");
  st.vectors->data = nullptr;
  EXPECT_EQ(fatal_text([&] { st.encode_raw_vector(0, c.rows[0], std::nullopt); }),
            "mmap not initialized");
  EXPECT_EQ(fatal_text([&] { (void)st.decode_raw_vector(0); }), "mmap not initialized");
}

}  // namespace
}  // namespace mivo
