// Queries prepared without their lookup tables (over the memory budget) must
// score every code with exactly the bits the tables give, on every road that
// scores codes: one code packed or unpacked, the record batch, the scan
// layout, the gathered blocks of a graph walk and the multi-query scan, on
// every kernel level this processor has. Faults caught: an entry formed in
// another order or with a fused multiply-add, a 16-bit entry rounded or
// clamped otherwise than the table's, a scale taken from another maximum
// (NaN and infinite entries included), a road that reads a table that is not
// there, and a budget that lets a query build more than it allows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/cpu_features.h"
#include "quantizer/gather_scan.h"
#include "quantizer/multi_query_scan.h"
#include "quantizer/query.h"
#include "quantizer/query_kernels.h"
#include "quantizer/scan_layout.h"
#include "quantizer/score_kernels.h"
#include "scoring_test_util.h"

namespace mivo {
namespace {

using scoring_test::Code;
using scoring_test::levels_here;
using scoring_test::make_records;
using scoring_test::random_vector;
using scoring_test::Records;
using scoring_test::same_bits;
using scoring_test::test_quantizer;

struct Shape {
  const char* name;
  size_t d;
  uint64_t index_bits;
  bool fast;
  bool dense;
};
// Widths of every kernel family (one- and multi-coordinate units, nibbles
// and bytes, past the packed kernels' 8 bits, the widest codebook), coded
// dimensions below 8, with tails and padded by the Hadamard rotation.
const Shape kShapes[] = {
    {"fast b=1 n=37", 37, 1, true, true},     {"fast b=2 srht d=100", 100, 2, true, false},
    {"fast b=3 n=45", 45, 3, true, true},     {"fast b=4 n=64", 64, 4, true, true},
    {"fast b=8 n=13", 13, 8, true, true},     {"fast b=11 n=24", 24, 11, true, true},
    {"fast b=16 n=6", 6, 16, true, true},     {"normal b=1 n=19", 19, 1, false, true},
    {"normal b=3 srht d=70", 70, 3, false, false}, {"normal b=4 n=40", 40, 4, false, true},
    {"normal b=6 n=9", 9, 6, false, true},    {"normal b=8 n=33", 33, 8, false, true},
    {"normal b=16 n=20", 20, 16, false, true},
};

struct QueryKind {
  const char* name;
  double scale;
  bool nan;  // coordinate 0 is NaN
};
// A query whose products overflow makes infinite and NaN entries: the scale
// and the clamped, NaN-to-zero 16-bit entries must come out as the table's.
const QueryKind kQueries[] = {
    {"gaussian", 1.0, false},
    {"zero", 0.0, false},
    {"huge", 1e37, false},
    {"nan", 1.0, true},
};

std::vector<double> query_of(const QueryKind& kind, ChaChaRng& rng, size_t d) {
  std::vector<double> x = random_vector(rng, d, kind.scale);
  if (kind.nan) x[0] = std::numeric_limits<double>::quiet_NaN();
  return x;
}

// Bytes the prepared query holds in its tables, as built.
uint64_t built_table_bytes(const PreparedQuery& p) {
  return p.lut.size() * 4 + p.lut_i16.size() * 2 + p.lut_f32_planes.size() + p.lut_i16_planes.size() +
         p.scan_planes.size() + p.scan_top.size() + p.scan_quads.size() * 4 + p.scan_rows.size() * 4;
}

bool f32_bits_equal(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

// Equal bits, or both NaN: which NaN a sum of NaN entries ends with (its
// sign) depends on the operand order of each addition, which the vector
// kernels choose freely; every caller treats any NaN score alike.
bool same_score(double a, double b) { return (std::isnan(a) && std::isnan(b)) || same_bits(a, b); }
bool same_score(float a, float b) { return (std::isnan(a) && std::isnan(b)) || f32_bits_equal(a, b); }

void expect_same_scores(const ProdQuantizer& q, const Records& recs, const PreparedQuery& table,
                        const PreparedQuery& free) {
  const CodeRecordLayout layout = CodeRecordLayout::of(q);
  const size_t count = recs.codes.size();
  // One code: packed (the per-width kernels' roads) and unpacked.
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* rec = recs.at(i);
    const std::span<const uint8_t> packed(rec, layout.packed_len);
    const std::span<const uint8_t> signs(rec + layout.packed_len, layout.signs_len);
    const double gamma = recs.codes[i].gamma;
    ASSERT_TRUE(same_score(score_ip_packed(q, free, packed, signs, gamma),
                          score_ip_packed(q, table, packed, signs, gamma)))
        << "packed, code " << i;
    const std::vector<uint16_t>& idx = recs.codes[i].encoded.indices;
    ASSERT_TRUE(same_score(score_ip_encoded(q, free, idx, signs, gamma), score_ip_encoded(q, table, idx, signs, gamma)))
        << "encoded, code " << i;
  }
  // The record batch.
  std::vector<double> want(count), got(count);
  score_ip_packed_batch(q, table, recs.bytes.data(), recs.stride, layout, want);
  score_ip_packed_batch(q, free, recs.bytes.data(), recs.stride, layout, got);
  for (size_t i = 0; i < count; ++i) ASSERT_TRUE(same_score(got[i], want[i])) << "batch, code " << i;
  // The multi-query scan, alone and beside a query with its tables.
  const PreparedQuery* both[] = {&free, &table};
  std::vector<double> multi(2 * count);
  score_ip_packed_multi(q, std::span<const PreparedQuery* const>(both, 1), recs.bytes.data(), recs.stride, layout,
                        count, multi.data(), count);
  for (size_t i = 0; i < count; ++i) ASSERT_TRUE(same_score(multi[i], want[i])) << "multi alone, code " << i;
  score_ip_packed_multi(q, both, recs.bytes.data(), recs.stride, layout, count, multi.data(), count);
  for (size_t i = 0; i < count; ++i) ASSERT_TRUE(same_score(multi[i], want[i])) << "multi beside, code " << i;

  if (!ScanLayout::supports(q)) return;
  ScanLayout blocks(q);
  blocks.rebuild(recs.bytes.data(), count);
  score_ip_packed_batch(q, table, recs.bytes.data(), recs.stride, layout, want);
  scan_layout_scores(q, free, blocks, 0, count, got.data());
  for (size_t i = 0; i < count; ++i) ASSERT_TRUE(same_score(got[i], want[i])) << "scan layout, code " << i;
  // A graph walk's gathered blocks.
  if (!GatherScorer::supports(q, table)) return;
  ASSERT_TRUE(GatherScorer::supports(q, free));
  GatherScorer with(q, table), without(q, free);
  std::vector<const uint8_t*> ptrs;
  for (size_t i = 0; i < std::min<size_t>(count, GatherScorer::kMaxRecords); ++i) ptrs.push_back(recs.at(count - 1 - i));
  float a[GatherScorer::kMaxRecords], b[GatherScorer::kMaxRecords];
  with.score(ptrs.data(), ptrs.size(), a);
  without.score(ptrs.data(), ptrs.size(), b);
  for (size_t i = 0; i < ptrs.size(); ++i) ASSERT_TRUE(same_score(a[i], b[i])) << "gather, record " << i;
}

TEST(TableFreeQuery, EveryRoadGivesTheTablesBits) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const ProdQuantizer& q = test_quantizer(shape.d, shape.index_bits, shape.fast, shape.dense);
    ChaChaRng rng(shape.d * 131 + shape.index_bits);
    // Two full blocks of the scan layout and a tail.
    const Records recs = make_records(q, rng, 70, 0.25f);
    for (const QueryKind& kind : kQueries) {
      SCOPED_TRACE(kind.name);
      const std::vector<double> x = query_of(kind, rng, shape.d);
      for (const KernelLevel level : levels_here()) {
        SCOPED_TRACE(kernel_level_name(level));
        ScopedKernelLevel cap(level);
        const PreparedQuery table = prepare_query(q, x, QueryTables::all, UINT64_MAX);
        const PreparedQuery free = prepare_query(q, x, QueryTables::all, 0);
        ASSERT_FALSE(table.table_free);
        ASSERT_TRUE(free.table_free);
        EXPECT_EQ(built_table_bytes(free), 0u);
        EXPECT_TRUE(f32_bits_equal(free.lut_scale, table.lut_scale));
        EXPECT_TRUE(f32_bits_equal(free.lut_inv_scale, table.lut_inv_scale));
        EXPECT_EQ(free.lut_i16_unclamped, table.lut_i16_unclamped);
        expect_same_scores(q, recs, table, free);
      }
    }
  }
}

// The AVX2 bodies of the lane and integer roads against their portable
// twin, on every shape and query (the huge one sends the integer road's
// clamped entries to the twin's rounding), codes with and without sign
// bytes, and coded dimensions with and without a tail.
TEST(TableFreeQuery, Avx2BodiesEqualTheirTwin) {
  if (!use_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const ProdQuantizer& q = test_quantizer(shape.d, shape.index_bits, shape.fast, shape.dense);
    ChaChaRng rng(shape.d + 3);
    const Records recs = make_records(q, rng, 9);
    for (const QueryKind& kind : kQueries) {
      SCOPED_TRACE(kind.name);
      const PreparedQuery free = prepare_query(q, query_of(kind, rng, shape.d), QueryTables::one_code, 0);
      for (const detail::FreeRoad road : {detail::FreeRoad::lanes, detail::FreeRoad::integer}) {
        SCOPED_TRACE(road == detail::FreeRoad::lanes ? "lanes" : "integer");
        for (size_t i = 0; i < recs.codes.size(); ++i) {
          const Code& code = recs.codes[i];
          const float e = code.gamma * free.qjl_factor;
          const float want = detail::score_table_free_portable(road, free, code.encoded.indices.data(),
                                                               code.signs.data(), code.signs.size(), e);
          const float got = detail::score_table_free_avx2(road, free, code.encoded.indices.data(),
                                                          code.signs.data(), code.signs.size(), e);
          ASSERT_TRUE(same_score(got, want)) << "code " << i << ": " << got << " vs " << want;
        }
      }
    }
  }
}

// The budget is a bound on what a query builds: at exactly the tables' count
// they are built, one byte less and none are; the count covers what every
// set of tables really takes.
TEST(TableFreeQuery, BudgetBoundsTheTablesBuilt) {
  const QueryTables kSets[] = {QueryTables::one_code, QueryTables::scan_layout, QueryTables::record_batch,
                               QueryTables::all};
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const ProdQuantizer& q = test_quantizer(shape.d, shape.index_bits, shape.fast, shape.dense);
    ChaChaRng rng(5);
    const std::vector<double> x = random_vector(rng, shape.d);
    for (const QueryTables set : kSets) {
      SCOPED_TRACE(static_cast<int>(set));
      const uint64_t bytes = query_table_bytes(q, set);
      const PreparedQuery at = prepare_query(q, x, set, bytes);
      EXPECT_FALSE(at.table_free);
      EXPECT_LE(built_table_bytes(at), bytes);
      EXPECT_TRUE(prepare_query(q, x, set, bytes - 1).table_free);
    }
  }
}

// max|r c| over the table, taken from the factors alone, against the same
// maximum over a table built entry by entry, for levels that hold zeros,
// infinities and NaN and rows that do.
TEST(TableFreeQuery, TableMaximumFromItsFactors) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> rotated;
    std::vector<float> centroids;
  };
  const Case kCases[] = {
      {"finite", {0.5f, -3.0f, 1e-3f}, {-1.5f, -0.25f, 0.25f, 1.5f}},
      {"a zero level and an infinite row", {inf, 2.0f}, {-1.0f, 0.0f, 1.0f}},
      {"only a zero level with an infinite row", {-inf}, {0.0f}},
      {"an infinite level and a zero row", {0.0f, 1.0f}, {-inf, 0.5f}},
      {"a NaN row", {nan, 0.25f}, {-2.0f, 2.0f}},
      {"a NaN level", {1.0f, -4.0f}, {nan, 3.0f}},
      {"products that overflow", {3e38f, 1.0f}, {-2.0f, 0.5f}},
      {"all zero", {0.0f, -0.0f}, {-1.0f, 1.0f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<float> lut;
    for (const float r : c.rotated) {
      for (const float l : c.centroids) lut.push_back(r * l);
    }
    bool want_nan = false, got_nan = false;
    const float want = detail::max_abs_skipping_nan_portable(lut.data(), lut.size(), &want_nan);
    const float got = detail::table_free_max_abs(c.rotated, c.centroids, &got_nan);
    EXPECT_TRUE(f32_bits_equal(got, want)) << got << " vs " << want;
    EXPECT_EQ(got_nan, want_nan);
  }
}

}  // namespace
}  // namespace mivo
