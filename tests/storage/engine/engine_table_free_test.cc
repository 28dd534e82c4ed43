// Searches whose queries go without their lookup tables (past the engine's
// table budget) must return the hits and score bits of the same searches with
// the tables, on every road that prepares a query: the exhaustive scan
// (through the scan layout and through the record file, over all slots and
// over scattered ones), the graph walk, the IVF lists and the batched scan,
// whose rows are prepared in groups that fit the budget together. Shapes run
// around the default budget too (24 MiB of tables: built; 48 MiB: not).
// Faults caught: a road that reads a table the query does not have, a
// table-free score that differs from the table's, a batch cut into groups
// that loses, repeats or reorders rows, and a default budget that builds the
// tables of a shape past it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine_search_test_util.h"
#include "quantizer/query.h"
#include "json/reader.h"

namespace mivo::search_test {
namespace {

struct Shape {
  const char* name;
  uint64_t d;
  uint64_t bits;
  bool fast;
  Metric metric;
  bool indexes;  // also build the graph and the IVF index
};
const Shape kShapes[] = {
    {"fast b=4 d=64 ip", 64, 4, true, Metric::ip, true},
    {"fast b=1 d=40 cosine", 40, 1, true, Metric::cosine, true},
    {"fast b=8 srht d=1100 ip", 1100, 8, true, Metric::ip, true},
    {"fast b=12 d=24 ip (past the packed kernels)", 24, 12, true, Metric::ip, false},
    {"normal b=4 d=48 cosine", 48, 4, false, Metric::cosine, true},
    {"normal b=9 d=100 ip", 100, 9, false, Metric::ip, true},
    {"normal b=17 d=12 ip (65536 levels)", 12, 17, false, Metric::ip, false},
};

// Every road of the engine for the queries, with the engine's budget as set.
std::vector<std::vector<SearchHit>> every_road(Engine& e, const std::vector<std::vector<double>>& queries,
                                               const MetadataFilter& scattered, bool indexes) {
  std::vector<std::vector<SearchHit>> out;
  auto take = [&](Result<std::vector<SearchHit>> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    out.push_back(r.ok() ? std::move(r).value() : std::vector<SearchHit>());
  };
  for (const std::vector<double>& q : queries) {
    for (const bool layout : {true, false}) {
      e.scan_through_layout = layout;
      take(e.search(q, params(7)));
      take(e.search(q, params(7, &scattered)));
    }
    e.scan_through_layout = true;
    if (indexes) {
      SearchParams walk = params(7);
      walk.use_ann = true;
      take(e.search(q, walk));
      take(e.ivf_search(q, 2, params(7)));
    }
  }
  std::vector<std::span<const double>> rows(queries.begin(), queries.end());
  QueryBatchParams batch;
  batch.search = params(5);
  batch.use_ann = false;
  Result<std::vector<std::vector<SearchHit>>> all = e.query_batch(rows, batch);
  EXPECT_TRUE(all.ok()) << (all.ok() ? "" : all.error().text());
  if (all.ok()) {
    for (std::vector<SearchHit>& hits : all.value()) out.push_back(std::move(hits));
  }
  // The scan that reads every record once for all rows, which query_batch
  // takes only for collections far larger than these.
  Result<std::vector<std::vector<SearchHit>>> scanned = e.batched_scan(rows, params(5, &scattered));
  EXPECT_TRUE(scanned.ok()) << (scanned.ok() ? "" : scanned.error().text());
  if (scanned.ok()) {
    for (std::vector<SearchHit>& hits : scanned.value()) out.push_back(std::move(hits));
  }
  e.scan_through_layout = false;
  scanned = e.batched_scan(rows, params(5));
  e.scan_through_layout = true;
  EXPECT_TRUE(scanned.ok()) << (scanned.ok() ? "" : scanned.error().text());
  if (scanned.ok()) {
    for (std::vector<SearchHit>& hits : scanned.value()) out.push_back(std::move(hits));
  }
  return out;
}

TEST(EngineTableFree, SameHitsAndScoresWithoutTheTables) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    ScratchDir dir;
    OpenOptions o = options(dir, shape.d, shape.metric, shape.fast);
    o.bits = shape.bits;
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    // Runs long enough for the layout, and a filter that leaves every third slot.
    fill(*e, 90, shape.d + shape.bits, false, [](size_t i) { return "{\"g\": " + std::to_string(i % 3) + "}"; },
         [](size_t) { return std::optional<std::string>(); });
    const MetadataFilter scattered = *json::parse(R"({"g": 1})");
    if (shape.indexes) {
      ASSERT_TRUE(e->create_index(8, 32, 32, 1, 1.2).ok());
      ASSERT_TRUE(e->create_coarse_index(4).ok());
    }
    ChaChaRng rng(11);
    std::vector<std::vector<double>> queries;
    for (int i = 0; i < 4; ++i) queries.push_back(widen(gaussian(rng, static_cast<size_t>(shape.d), false)));

    e->query_table_budget = UINT64_MAX;
    const auto want = every_road(*e, queries, scattered, shape.indexes);
    // No tables at all; then tables for one row at a time, so the batch scan
    // runs one group per row.
    const uint64_t one_row = query_table_bytes(*e->quantizer, QueryTables::all);
    for (const uint64_t budget : {uint64_t{0}, one_row}) {
      SCOPED_TRACE("budget " + std::to_string(budget));
      e->query_table_budget = budget;
      const auto got = every_road(*e, queries, scattered, shape.indexes);
      ASSERT_EQ(got.size(), want.size());
      for (size_t r = 0; r < want.size(); ++r) {
        SCOPED_TRACE("road " + std::to_string(r));
        ASSERT_FALSE(want[r].empty());
        expect_same_hits(want[r], got[r]);
      }
    }
  }
}

// Around the default budget: a 13-bit collection (4096 levels) of 1024
// coded dimensions builds its 24 MiB of tables, one of 2048 (48 MiB) goes
// without, and both answer as their tables would.
TEST(EngineTableFree, DefaultBudgetAroundItsBound) {
  struct Near {
    const char* name;
    uint64_t d;
    bool table_free;
  };
  const Near kNear[] = {{"d=1024: 24 MiB, within", 1024, false}, {"d=2048: 48 MiB, past", 2048, true}};
  for (const Near& near : kNear) {
    SCOPED_TRACE(near.name);
    ScratchDir dir;
    OpenOptions o = options(dir, near.d, Metric::ip, false);
    o.bits = 13;
    o.quantizer_type = "srht";
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    fill(*e, 40, 3, false);
    EXPECT_EQ(e->query_table_budget, kDefaultQueryTableBudget);
    ChaChaRng rng(5);
    const std::vector<double> q = widen(gaussian(rng, static_cast<size_t>(near.d), false));
    EXPECT_EQ(prepare_query(*e->quantizer, q, QueryTables::one_code, e->query_table_budget).table_free,
              near.table_free);
    const Result<std::vector<SearchHit>> by_default = e->search(q, params(5));
    ASSERT_TRUE(by_default.ok());
    e->query_table_budget = near.table_free ? UINT64_MAX : 0;
    const Result<std::vector<SearchHit>> other = e->search(q, params(5));
    ASSERT_TRUE(other.ok());
    expect_same_hits(*other, *by_default);
  }
}

}  // namespace
}  // namespace mivo::search_test
