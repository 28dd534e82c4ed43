// The l2 road that ranks candidates by the table estimate of their distance
// against the road that decodes every candidate (Engine::l2_through_estimate
// false), which stays the reference: on clustered, unnormalised data the
// top-k ids and score bits must match on at least 99% of positions, across
// fast and normal mode, widths, reranking, filters, k, the record-file and
// layout roads, queries without their tables, the parallel scan, the graph
// walk, and codes written after
// the lengths the estimate needs were made; a graph built through the
// estimate finds what one built by decoding finds. Also the bound that
// rules blocks out of the scan: it never exceeds what a code of the block
// needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine_search_test_util.h"
#include "json/reader.h"
#include "storage/engine/search_rules.h"

namespace mivo::search_test {
namespace {

// Rows around `clusters` centres, each its centre plus noise scaled by a
// length in [0.5, 1.5), so norms and distances vary; property "grp" is the
// row's index mod 3. Row ids follow id_for from `first`.
std::vector<BatchRow> clustered_rows(size_t first, size_t count, size_t d, size_t clusters, uint64_t seed) {
  ChaChaRng centres_rng(1000 + clusters);
  std::vector<std::vector<float>> centres;
  for (size_t c = 0; c < clusters; ++c) centres.push_back(gaussian(centres_rng, d, true));
  ChaChaRng rng(seed);
  std::vector<BatchRow> rows;
  for (size_t i = first; i < first + count; ++i) {
    const std::vector<float>& centre = centres[rng.next_u64() % clusters];
    const double len = 0.5 + static_cast<double>(rng.next_u64() % 1000) / 1000.0;
    BatchRow r;
    r.id = id_for(i);
    r.vector.resize(d);
    for (size_t j = 0; j < d; ++j) {
      r.vector[j] = static_cast<float>(len * (centre[j] + standard_normal(rng) * 0.3 / std::sqrt(double(d))));
    }
    r.properties = parse_props("{\"grp\": " + std::to_string(i % 3) + "}");
    rows.push_back(std::move(r));
  }
  return rows;
}

struct Agreement {
  size_t same = 0;
  size_t total = 0;
  double share() const { return total == 0 ? 1.0 : double(same) / double(total); }
};

// Positions where the estimate road returns the decoding road's id and
// score bits, over queries drawn from the same clusters.
void compare_roads(Engine& e, size_t clusters, const SearchParams& p, size_t queries, Agreement& a) {
  const std::vector<BatchRow> qs = clustered_rows(0, queries, static_cast<size_t>(e.d), clusters, 4242);
  for (const BatchRow& row : qs) {
    const std::vector<double> q = widen(row.vector);
    e.l2_through_estimate = false;
    auto want = e.search(q, p);
    e.l2_through_estimate = true;
    auto got = e.search(q, p);
    ASSERT_TRUE(want.ok() && got.ok());
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < want->size(); ++i) {
      ++a.total;
      if ((*got)[i].id == (*want)[i].id && bits_of((*got)[i].score) == bits_of((*want)[i].score)) ++a.same;
    }
  }
}

TEST(EngineL2Estimate, MatchesTheDecodingRoadOnClusteredData) {
  const MetadataFilter grp = *json::parse(R"({"grp": 1})");
  struct Case {
    const char* name;
    size_t d;
    uint64_t bits;
    bool fast;
    bool rerank;
    RerankPrecision precision;
    bool filter;
    uint64_t top_k;
    size_t count;
    const char* rotation;  // quantizer type
    bool layout;           // scan_through_layout
    bool table_free = false;  // queries prepared without their tables
  } cases[] = {
      {"fast b4 k10", 64, 4, true, false, RerankPrecision::disabled, false, 10, 4000, "dense", true},
      {"normal b4 k10", 64, 4, false, false, RerankPrecision::disabled, false, 10, 4000, "dense", true},
      {"normal b3 k1", 64, 3, false, false, RerankPrecision::disabled, false, 1, 4000, "dense", true},
      {"fast b8 k50", 64, 8, true, false, RerankPrecision::disabled, false, 50, 4000, "dense", true},
      {"fast b2 hadamard d100 k10", 100, 2, true, false, RerankPrecision::disabled, false, 10, 4000, "srht", true},
      {"normal b4 hadamard k10", 64, 4, false, false, RerankPrecision::disabled, false, 10, 4000, "srht", true},
      // n = d: the codes' lengths are taken from their levels alone (the
      // road of every fast collection from d = 1024 on).
      {"fast b4 hadamard k10", 64, 4, true, false, RerankPrecision::disabled, false, 10, 4000, "srht", true},
      {"fast b4 record file k10", 64, 4, true, false, RerankPrecision::disabled, false, 10, 4000, "dense", false},
      {"normal b4 table-free k10", 64, 4, false, false, RerankPrecision::disabled, false, 10, 4000, "dense", true, true},
      {"fast b4 table-free filter k10", 64, 4, true, false, RerankPrecision::disabled, true, 10, 4000, "dense", true,
       true},
      {"fast b4 filter k10", 64, 4, true, false, RerankPrecision::disabled, true, 10, 4000, "dense", true},
      {"normal b4 filter k5", 64, 4, false, false, RerankPrecision::disabled, true, 5, 4000, "dense", true},
      {"fast b4 rerank int8 k10", 64, 4, true, true, RerankPrecision::int8, false, 10, 4000, "dense", true},
      {"normal b4 rerank f32 filter k10", 64, 4, false, true, RerankPrecision::f32, true, 10, 4000, "dense", true},
      {"normal b4 rerank residualint4 k10", 64, 4, false, true, RerankPrecision::residualint4, false, 10, 4000, "dense",
       true},
      {"fast b4 rerank without raw vectors k10", 64, 4, true, true, RerankPrecision::disabled, false, 10, 4000, "dense",
       true},
      // Past the sequential threshold (20000 at d = 32): the parallel road,
      // whose chunks share their floors.
      {"fast b4 parallel k10", 32, 4, true, false, RerankPrecision::disabled, false, 10, 24000, "dense", true},
      {"normal b4 parallel k20", 32, 4, false, false, RerankPrecision::disabled, false, 20, 24000, "dense", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    OpenOptions o = options(dir, c.d, Metric::l2, c.fast, c.rerank, c.precision);
    o.bits = c.bits;
    o.quantizer_type = c.rotation;
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->insert_batch(clustered_rows(0, c.count, c.d, 40, 7), WriteMode::upsert).ok());
    e->scan_through_layout = c.layout;
    if (c.table_free) e->query_table_budget = 1;
    SearchParams p = params(c.top_k, c.filter ? &grp : nullptr);
    p.include_metadata = false;
    Agreement a;
    compare_roads(*e, 40, p, 12, a);
    EXPECT_GE(a.share(), 0.99) << a.same << " of " << a.total;
  }
}

TEST(EngineL2Estimate, CodesWrittenAfterTheLengthsWereMadeAndAfterCompaction) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 64, Metric::l2, false));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->insert_batch(clustered_rows(0, 2000, 64, 30, 1), WriteMode::upsert).ok());
  const SearchParams p = params(10);
  Agreement a;
  compare_roads(*e, 30, p, 4, a);  // makes the lengths
  // Old slots written again with other vectors (the slot count stays),
  // then new slots.
  ASSERT_TRUE(e->insert_batch(clustered_rows(0, 1500, 64, 30, 2), WriteMode::upsert).ok());
  compare_roads(*e, 30, p, 8, a);
  ASSERT_TRUE(e->insert_batch(clustered_rows(2000, 1500, 64, 30, 3), WriteMode::upsert).ok());
  compare_roads(*e, 30, p, 8, a);
  // Deletes, then a flush that compacts: every slot renumbered.
  std::vector<std::string> gone;
  for (size_t i = 0; i < 3500; i += 3) gone.push_back(id_for(i));
  ASSERT_TRUE(e->delete_batch(gone).ok());
  compare_roads(*e, 30, p, 4, a);
  ASSERT_TRUE(e->flush().ok());
  compare_roads(*e, 30, p, 8, a);
  EXPECT_GE(a.share(), 0.99) << a.same << " of " << a.total;
}

TEST(EngineL2Estimate, ParallelBatchOnAFreshEngineFinishesWithEachRowsHits) {
  // The rows of a batch are searched on the worker pool, each asking for the
  // codes' lengths the first time at once; the pool's threads that wait for
  // the lengths to be made may take up other rows meanwhile. The batch must
  // finish and give each row what a search of its own gives.
  ScratchDir dir;
  auto e = open_engine(options(dir, 64, Metric::l2, false));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->insert_batch(clustered_rows(0, 30000, 64, 40, 5), WriteMode::upsert).ok());
  const std::vector<BatchRow> rows = clustered_rows(0, 16, 64, 40, 77);
  std::vector<std::vector<double>> queries;
  for (const BatchRow& r : rows) queries.push_back(widen(r.vector));
  std::vector<std::span<const double>> spans(queries.begin(), queries.end());
  QueryBatchParams bp;
  bp.search = params(10);
  bp.use_ann = false;
  auto batch = e->query_batch(spans, bp);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(i);
    auto one = e->search(queries[i], params(10));
    ASSERT_TRUE(one.ok());
    expect_same_hits(*one, (*batch)[i]);
  }
}

TEST(EngineL2Estimate, GraphWalkMatchesTheDecodingWalk) {
  for (const bool rerank : {false, true}) {
    SCOPED_TRACE(rerank ? "rerank f32" : "no rerank");
    ScratchDir dir;
    auto e = open_engine(options(dir, 64, Metric::l2, true, rerank, rerank ? RerankPrecision::f32 : RerankPrecision::disabled));
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->insert_batch(clustered_rows(0, 6000, 64, 40, 3), WriteMode::upsert).ok());
    ASSERT_TRUE(e->create_index(32, 100, 64, 0, 1.2).ok());
    SearchParams p = params(10);
    p.use_ann = true;
    Agreement a;
    compare_roads(*e, 40, p, 40, a);
    EXPECT_GE(a.share(), 0.99) << a.same << " of " << a.total;
  }
}

TEST(EngineL2Estimate, GraphBuiltByTheEstimateFindsWhatTheDecodingBuildFinds) {
  // Recall@10 of the graph walk against the exhaustive scan's hits, for a
  // graph built by comparing nodes through the estimate and one built by
  // decoding them (with and without raw vectors, which the build compares
  // a node's raw vector through). Builds draw their levels at random, so
  // the two are compared with a little room.
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw vectors" : "codes only");
    double recall[2];
    for (const bool estimate : {false, true}) {
      ScratchDir dir;
      auto e = open_engine(options(dir, 64, Metric::l2, true, raw, raw ? RerankPrecision::f32 : RerankPrecision::disabled));
      ASSERT_TRUE(e);
      ASSERT_TRUE(e->insert_batch(clustered_rows(0, 6000, 64, 40, 3), WriteMode::upsert).ok());
      e->rerank = false;
      e->l2_through_estimate = estimate;
      ASSERT_TRUE(e->create_index(8, 16, 10, 0, 1.2).ok());
      e->l2_through_estimate = true;
      size_t found = 0, total = 0;
      for (const BatchRow& row : clustered_rows(0, 30, 64, 40, 99)) {
        const std::vector<double> q = widen(row.vector);
        SearchParams p = params(10);
        auto exhaustive = e->search(q, p);
        p.use_ann = true;
        auto walked = e->search(q, p);
        ASSERT_TRUE(exhaustive.ok() && walked.ok());
        const std::vector<std::string> want = ids_of(*exhaustive);
        for (const std::string& id : ids_of(*walked)) found += std::count(want.begin(), want.end(), id);
        total += want.size();
      }
      recall[estimate] = double(found) / double(total);
    }
    // Both land between 0.8 and 0.95 from build to build at these narrow
    // widths; a build whose similarity misleads it lands far below (0.05
    // for one that ignores the candidate).
    EXPECT_GE(recall[1], recall[0] - 0.15) << "decoding build " << recall[0] << ", estimate build " << recall[1];
    EXPECT_GE(recall[1], 0.7);
  }
}

TEST(EngineL2Estimate, BlockBoundNeverExceedsWhatACodeNeeds) {
  // A code of norm n and length len reaches the floor exactly when its
  // estimate e >= (floor + |q|^2 + n^2 len) / 2n; the block's bound must lie
  // at or below that for every code of the block.
  ChaChaRng rng(5);
  for (int trial = 0; trial < 2000; ++trial) {
    SCOPED_TRACE(trial);
    float norms[32], lens[32];
    const size_t count = 1 + rng.next_u64() % 32;
    for (size_t i = 0; i < count; ++i) {
      norms[i] = static_cast<float>(0.01 + 3.0 * rng.next_f64());
      lens[i] = static_cast<float>(0.5 + rng.next_f64());
    }
    const double query_sq = 4.0 * rng.next_f64();
    const double floor = -6.0 * rng.next_f64();
    const search::L2BlockBound b = search::l2_block_bound(norms, lens, count);
    ASSERT_FALSE(b.open);
    const double bound = search::l2_block_floor(floor, query_sq, b);
    for (size_t i = 0; i < count; ++i) {
      const double n = norms[i];
      EXPECT_LE(bound, (floor + query_sq + n * n * lens[i]) / (2.0 * n));
    }
  }
  struct Edge {
    const char* name;
    float norm;
    float len;
    double floor;
    bool minus_inf;  // nothing ruled out
  } edges[] = {
      {"zero norm", 0.0f, 1.0f, -1.0, true},
      {"NaN norm", std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0, true},
      {"NaN length", 1.0f, std::numeric_limits<float>::quiet_NaN(), -1.0, true},
      {"floor -inf", 1.0f, 1.0f, -std::numeric_limits<double>::infinity(), true},
      {"finite", 1.0f, 1.0f, -1.0, false},
  };
  for (const Edge& edge : edges) {
    SCOPED_TRACE(edge.name);
    const search::L2BlockBound b = search::l2_block_bound(&edge.norm, &edge.len, 1);
    const double bound = search::l2_block_floor(edge.floor, 0.5, b);
    EXPECT_EQ(bound == -std::numeric_limits<double>::infinity(), edge.minus_inf) << bound;
  }
  const search::L2BlockBound b = search::l2_block_bound(std::vector<float>{1.0f}.data(), std::vector<float>{1.0f}.data(), 1);
  EXPECT_TRUE(std::isnan(search::l2_block_floor(std::numeric_limits<double>::quiet_NaN(), 0.5, b)));
}

}  // namespace
}  // namespace mivo::search_test
