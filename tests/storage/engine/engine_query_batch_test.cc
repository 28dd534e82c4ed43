// The query batch: the road chosen by row count, graph, live count, rerank
// and metric; every road giving what one search per row gives (the batched
// scan bit for bit, through the multi-query kernel, at top_k around the
// bounded-list limit, with filters, cosine and normalisation); the dimension
// check naming its row; hybrid rows; and the empty cases.
#include <gtest/gtest.h>

#include "engine_search_test_util.h"
#include "storage/engine/search_rules.h"

namespace mivo::search_test {
namespace {

using search::BatchRoad;

// The table pins the road choice: fewer than 4 rows is sequential; 4 or more is parallel unless
// all of these hold: at least 8 rows, no ANN, no rerank, at least 500000 live, and metric ip or
// cosine. In that case it is the batched scan. For example, 7 rows with 1000000 live stays
// parallel, and l2 stays parallel even at 5000000 live.
TEST(QueryBatch, RoadByRowsGraphLiveRerankAndMetric) {
  struct Case {
    const char* name;
    uint64_t rows;
    bool use_ann;
    uint64_t live;
    bool rerank;
    Metric metric;
    BatchRoad road;
  } cases[] = {
      {"3 rows", 3, false, 1'000'000, false, Metric::ip, BatchRoad::sequential},
      {"4 rows", 4, false, 1'000'000, false, Metric::ip, BatchRoad::parallel},
      {"7 rows", 7, false, 1'000'000, false, Metric::ip, BatchRoad::parallel},
      {"8 rows, 499999 live", 8, false, 499'999, false, Metric::ip, BatchRoad::parallel},
      {"8 rows, 500000 live", 8, false, 500'000, false, Metric::ip, BatchRoad::batched_scan},
      {"8 rows, cosine", 8, false, 500'000, false, Metric::cosine, BatchRoad::batched_scan},
      {"8 rows, use_ann", 8, true, 500'000, false, Metric::ip, BatchRoad::parallel},
      {"3 rows, use_ann", 3, true, 500'000, false, Metric::ip, BatchRoad::sequential},
      {"8 rows, rerank", 8, false, 500'000, true, Metric::ip, BatchRoad::parallel},
      {"8 rows, l2", 8, false, 5'000'000, false, Metric::l2, BatchRoad::parallel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search::batch_road(c.rows, c.use_ann, c.live, c.rerank, c.metric), c.road);
  }
}

// Shared setup: an engine filled with `count` vectors and nine fixed Gaussian query rows, so
// batched and per-row answers can be compared on identical inputs.
struct BatchFixture {
  ScratchDir dir;
  std::unique_ptr<Engine> e;
  std::vector<std::vector<double>> rows;

  BatchFixture(Metric metric, size_t d, size_t count, bool normalize = false) {
    OpenOptions o = options(dir, d, metric);
    o.normalize = normalize;
    e = open_engine(o);
    // Metadata is {"m": i % 3}, so a filter on m = 1 keeps about a third of the vectors. Every
    // fourth vector has no document; the others carry "word" + (i % 5), which is what the hybrid
    // test searches for.
    fill(*e, count, 41, false, [](size_t i) { return std::string("{\"m\": ") + std::to_string(i % 3) + "}"; },
         [](size_t i) { return i % 4 ? std::optional<std::string>("word" + std::to_string(i % 5)) : std::nullopt; });
    ChaChaRng rng(42);
    // Seed 42 keeps the nine query rows identical across fixtures; spans(n) and one_by_one(n)
    // require n ≤ 9.
    for (int i = 0; i < 9; ++i) rows.push_back(widen(gaussian(rng, d, false)));
  }

  std::vector<std::span<const double>> spans(size_t n) const {
    return std::vector<std::span<const double>>(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(n));
  }

  std::vector<std::vector<SearchHit>> one_by_one(size_t n, const SearchParams& p) const {
    std::vector<std::vector<SearchHit>> out;
    // The result is dereferenced without a check, so a failed single search would break the test
    // rather than compare.
    for (size_t i = 0; i < n; ++i) out.push_back(*e->search(rows[i], p));
    return out;
  }
};

// Scores are compared with exact equality, so every road must reproduce the per-row search bit for
// bit. A size mismatch stops comparing that batch.
void expect_same(const std::vector<std::vector<SearchHit>>& got, const std::vector<std::vector<SearchHit>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t r = 0; r < got.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size()) << "row " << r;
    for (size_t i = 0; i < got[r].size(); ++i) {
      EXPECT_EQ(got[r][i].id, want[r][i].id) << "row " << r << " hit " << i;
      EXPECT_EQ(got[r][i].score, want[r][i].score) << "row " << r << " hit " << i;
      EXPECT_EQ(got[r][i].metadata, want[r][i].metadata);
      EXPECT_EQ(got[r][i].document, want[r][i].document);
    }
  }
}

TEST(QueryBatch, EveryRowCountEqualsOneSearchPerRow) {
  BatchFixture f(Metric::ip, 32, 500);
  // With 500 live vectors, 3 rows take the sequential road and 4 and 8 take the parallel one,
  // since 500 is far below the 500000 needed for the batched scan.
  for (const size_t n : {size_t{3}, size_t{4}, size_t{8}}) {
    SCOPED_TRACE(n);
    QueryBatchParams bp;
    bp.search = params(7);
    auto got = f.e->query_batch(f.spans(n), bp);
    ASSERT_TRUE(got.ok());
    expect_same(*got, f.one_by_one(n, bp.search));
  }
}

TEST(QueryBatch, BatchedScanEqualsOneSearchPerRow) {
  struct Case {
    const char* name;
    Metric metric;
    size_t d;
    bool normalize;
    bool filtered;
  } cases[] = {
      {"ip, d 128", Metric::ip, 128, false, false},
      {"cosine, d 64, normalised", Metric::cosine, 64, true, false},
      {"ip, d 40, filtered", Metric::ip, 40, false, true},
      {"ip, d 12 (per-query fallback)", Metric::ip, 12, false, false},
  };
  const MetadataFilter m1 = *json::parse(R"({"m": 1})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchFixture f(c.metric, c.d, 1100, c.normalize);
    // k = 32 and 33 sit on either side of the bounded-list limit; 1 and 200 cover the extremes.
    for (const uint64_t k : {uint64_t{1}, uint64_t{32}, uint64_t{33}, uint64_t{200}}) {
      SCOPED_TRACE(k);
      SearchParams p = params(k, c.filtered ? &m1 : nullptr);
      auto got = f.e->batched_scan(f.spans(9), p);
      ASSERT_TRUE(got.ok());
      expect_same(*got, f.one_by_one(9, p));
      // Long runs read the blocked layout; the record files give the same bits.
      f.e->scan_through_layout = false;
      auto from_records = f.e->batched_scan(f.spans(9), p);
      f.e->scan_through_layout = true;
      ASSERT_TRUE(from_records.ok());
      expect_same(*from_records, *got);
    }
  }
}

TEST(QueryBatch, DimensionCheckNamesTheFirstBadRow) {
  BatchFixture f(Metric::ip, 8, 20);
  std::vector<double> short_row(7, 0.0);
  std::vector<std::span<const double>> rows = f.spans(4);
  // Rows 2 and 3 both have 7 values; the error must name row 2, the first bad one.
  rows[2] = short_row;
  rows[3] = short_row;
  QueryBatchParams bp;
  auto r = f.e->query_batch(rows, bp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "query dimension mismatch: expected 8, got 7 (row 2)");
}

TEST(QueryBatch, EmptyCases) {
  BatchFixture f(Metric::ip, 8, 20);
  QueryBatchParams bp;
  // An empty batch yields an empty result. It is dereferenced directly, so it must also succeed.
  EXPECT_TRUE(f.e->query_batch({}, bp)->empty());
  // With top_k 0, each road still returns one empty list per row rather than an empty outer
  // vector.
  bp.search = params(0);
  for (size_t n : {size_t{3}, size_t{8}}) {
    auto r = f.e->query_batch(f.spans(n), bp);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), n);
    for (const auto& hits : *r) EXPECT_TRUE(hits.empty());
    auto scan = f.e->batched_scan(f.spans(n), bp.search);
    ASSERT_TRUE(scan.ok());
    for (const auto& hits : *scan) EXPECT_TRUE(hits.empty());
  }
  // m only takes the values 0, 1 and 2, so this filter matches nothing and every row must come
  // back empty.
  const MetadataFilter none = *json::parse(R"({"m": 9})");
  bp.search = params(5, &none);
  auto batch = f.e->query_batch(f.spans(8), bp);
  auto scan = f.e->batched_scan(f.spans(8), bp.search);
  ASSERT_TRUE(batch.ok() && scan.ok());
  for (const auto& hits : *batch) EXPECT_TRUE(hits.empty());
  for (const auto& hits : *scan) EXPECT_TRUE(hits.empty());
}

TEST(QueryBatch, HybridRowsAreAnsweredOneByOne) {
  BatchFixture f(Metric::ip, 8, 60);
  QueryBatchParams bp;
  bp.search = params(4);
  bp.hybrid = std::vector<HybridParams>(3);
  // Each hybrid row gets its own text ("word1" to "word3"), matching the fixture's documents. Each
  // batch row must equal a hybrid_search for that row alone.
  for (size_t i = 0; i < 3; ++i) (*bp.hybrid)[i].text = "word" + std::to_string(i + 1);
  auto got = f.e->query_batch(f.spans(3), bp);
  ASSERT_TRUE(got.ok());
  std::vector<std::vector<SearchHit>> want;
  for (size_t i = 0; i < 3; ++i) want.push_back(*f.e->hybrid_search(f.rows[i], bp.search, (*bp.hybrid)[i]));
  expect_same(*got, want);
}

TEST(QueryBatch, ClosedEngine) {
  BatchFixture f(Metric::ip, 8, 20);
  ASSERT_TRUE(f.e->close().ok());
  QueryBatchParams bp;
  auto r = f.e->query_batch(f.spans(8), bp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "database is closed: reopen it before running queries");
}

}  // namespace
}  // namespace mivo::search_test
