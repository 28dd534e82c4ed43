// The exhaustive scan against oracles: its pool must be the exact top of the
// one-code kernel's scores (on the sequential and the parallel road, on 1 and
// on 8 threads), its reranked hits must carry exact similarities, and recall
// of the default rerank pool against exact search must stay high. Also the
// include flags, the metric roads, candidate lists and the odd inputs (a NaN
// query, a zero query under cosine, top_k beyond the candidates).
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine_search_test_util.h"
#include "quantizer/code_record.h"
#include "quantizer/query.h"
#include "storage/engine/search_rules.h"

namespace mivo::search_test {
namespace {

// The top_k by the one-code kernel's estimate times the metric's factor,
// ties by lower slot: what the scan's pool must hold without reranking.
std::vector<std::string> kernel_top(const Engine& e, const std::vector<double>& q, size_t k,
                                    const std::vector<uint32_t>& slots) {
  const ProdQuantizer& pq = *e.quantizer;
  const PreparedQuery p = prepare_query(pq, q);
  const CodeRecordLayout layout = CodeRecordLayout::of(pq);
  double qs = 0.0;
  for (double v : q) qs += v * v;
  std::vector<search::ScoredSlot> all;
  for (uint32_t s : slots) {
    const uint8_t* rec = e.live_codes.record(s);
    float gamma, norm;
    std::memcpy(&gamma, rec + layout.gamma_offset(), 4);
    std::memcpy(&norm, rec + layout.norm_offset(), 4);
    const double est = score_ip_packed(pq, p, {rec, layout.packed_len}, {rec + layout.packed_len, layout.signs_len}, gamma);
    all.push_back({s, est * (e.metric == Metric::ip ? double(norm) : 1.0 / std::sqrt(qs))});
  }
  search::sort_ranked(all);
  std::vector<std::string> out;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(std::string(*e.id_pool.id_of(all[i].slot)));
  return out;
}

TEST(EngineScan, PoolIsTheKernelsExactTopOnBothRoadsAndAnyThreadCount) {
  ScratchDir dir;
  // d = 4096 makes the sequential threshold 1220: 1500 vectors take the
  // parallel road in chunks of 488, 1000 the sequential one.
  auto e = open_engine(options(dir, 4096));
  ASSERT_TRUE(e);
  fill(*e, 1500, 11, false);
  ChaChaRng rng(99);
  for (const Metric m : {Metric::ip, Metric::cosine}) {
    e->metric = m;
    const std::vector<double> q = widen(gaussian(rng, 4096, false));
    for (const size_t count : {size_t{1000}, size_t{1500}}) {
      SCOPED_TRACE(testing::Message() << "metric " << int(m) << " candidates " << count);
      std::vector<uint32_t> slots(count);
      for (size_t i = 0; i < count; ++i) slots[i] = static_cast<uint32_t>(i);
      for (const uint64_t k : {uint64_t{10}, uint64_t{32}, uint64_t{33}, uint64_t{200}}) {
        const std::vector<std::string> want = kernel_top(*e, q, k, slots);
        for (const int threads : {1, 8}) {
          tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
          auto hits = e->brute_force_search(q, k, nullptr, &slots, {}, true, false, false);
          ASSERT_TRUE(hits.ok());
          EXPECT_EQ(ids_of(*hits), want) << "k " << k << " threads " << threads;
          if (count == 1500) {
            // Every slot, without a list: the same road over a slot range.
            auto all = e->brute_force_search(q, k, nullptr, nullptr, {}, true, false, false);
            ASSERT_TRUE(all.ok());
            EXPECT_EQ(ids_of(*all), want) << "all slots, k " << k << " threads " << threads;
          }
        }
      }
    }
  }
}

TEST(EngineScan, DeadSlotsAreNeverHits) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 4096));
  ASSERT_TRUE(e);
  const auto vectors = fill(*e, 1300, 13, false);
  ASSERT_TRUE(e->delete_id("v7").ok());
  ASSERT_TRUE(e->delete_id("v1200").ok());
  const std::vector<double> q = widen(vectors[7]);
  std::vector<uint32_t> live = e->id_pool.live_slots();
  ASSERT_EQ(live.size(), 1298u);
  auto hits = e->brute_force_search(q, 50, nullptr, nullptr, {}, true, false, false);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(ids_of(*hits), kernel_top(*e, q, 50, live));
}

TEST(EngineScan, RecallOfTheDefaultRerankPool) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 128, Metric::ip, true, true, RerankPrecision::f32));
  ASSERT_TRUE(e);
  const auto vectors = fill(*e, 20000, 5, true);
  ChaChaRng rng(17);
  size_t found = 0, total = 0;
  for (int i = 0; i < 20; ++i) {
    const std::vector<double> q = widen(gaussian(rng, 128, true));
    auto hits = e->search(q, params(10));
    ASSERT_TRUE(hits.ok());
    const auto want = exact_top(vectors, q, Metric::ip, 10);
    for (const auto& id : ids_of(*hits)) found += std::count(want.begin(), want.end(), id);
    total += 10;
  }
  EXPECT_GE(double(found) / double(total), 0.99);
}

TEST(EngineScan, RerankRoadsGiveExactScores) {
  struct Case {
    const char* name;
    Metric metric;
    bool fast;
    RerankPrecision precision;
    double tolerance;  // of the reranked score against the exact similarity
  } cases[] = {
      {"f32 raw vectors, ip", Metric::ip, true, RerankPrecision::f32, 1e-6},
      {"f32 raw vectors, l2", Metric::l2, true, RerankPrecision::f32, 1e-6},
      {"f16 raw vectors, cosine", Metric::cosine, false, RerankPrecision::f16, 2e-3},
      {"decoded codes, ip", Metric::ip, true, RerankPrecision::disabled, 0.1},
      {"decoded codes, l2, normal mode", Metric::l2, false, RerankPrecision::disabled, 0.2},
      {"residualint4, ip", Metric::ip, true, RerankPrecision::residualint4, 0.05},
      {"residualint4, cosine", Metric::cosine, true, RerankPrecision::residualint4, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto e = open_engine(options(dir, 32, c.metric, c.fast, true, c.precision));
    ASSERT_TRUE(e);
    // Unit vectors: the residual of residualint4 is taken against the unit
    // reconstruction scaled by the norm, and the codes decode to unit length.
    const auto vectors = fill(*e, 300, 3, true);
    ChaChaRng rng(4);
    const std::vector<double> q = widen(gaussian(rng, 32, true));
    auto hits = e->search(q, params(5));
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 5u);
    for (size_t i = 0; i < hits->size(); ++i) {
      const SearchHit& h = (*hits)[i];
      const size_t slot = std::stoul(h.id.substr(1));
      EXPECT_NEAR(h.score, exact_distance(c.metric, q, widen(vectors[slot])), c.tolerance) << h.id;
      if (i > 0) {
        EXPECT_GE((*hits)[i - 1].score, h.score);
      }
    }
  }
}

TEST(EngineScan, L2RoadFindsTheNearest) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 64, Metric::l2));
  ASSERT_TRUE(e);
  const auto vectors = fill(*e, 500, 8, false);
  const std::vector<double> q = widen(vectors[123]);
  auto hits = e->search(q, params(3));
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].id, "v123");
  EXPECT_LE((*hits)[0].score, 0.0);
}

TEST(EngineScan, IncludeFlagsAndSmallCollections) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 16, Metric::ip, true, true, RerankPrecision::f32));
  ASSERT_TRUE(e);
  fill(*e, 5, 1, true, [](size_t i) { return std::string("{\"i\": ") + std::to_string(i) + "}"; },
       [](size_t i) { return i % 2 ? std::optional<std::string>("doc " + std::to_string(i)) : std::nullopt; });
  ChaChaRng rng(2);
  const std::vector<double> q = widen(gaussian(rng, 16, true));

  auto all = e->search(q, params(100));  // top_k beyond the collection: every vector
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 5u);
  for (const SearchHit& h : *all) {
    const int i = std::stoi(h.id.substr(1));
    EXPECT_EQ(h.metadata.at("i"), i);
    EXPECT_EQ(h.document.has_value(), i % 2 == 1);
  }

  SearchParams p = params(100);
  p.include_id = false;
  p.include_metadata = false;
  p.include_document = false;
  auto bare = e->search(q, p);
  ASSERT_TRUE(bare.ok());
  ASSERT_EQ(bare->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*bare)[i].id, "");
    EXPECT_TRUE((*bare)[i].metadata.empty());
    EXPECT_FALSE((*bare)[i].document.has_value());
    EXPECT_EQ((*bare)[i].score, (*all)[i].score);
  }

  p = params(1);
  p.rerank_factor = 1;  // pool top_k + 1 = 2; still one hit
  auto one = e->search(q, p);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].id, (*all)[0].id);

  p = params(std::numeric_limits<uint64_t>::max());
  p.rerank_factor = 7;  // the product overflows: the pool is the live count
  auto huge = e->search(q, p);
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge->size(), 5u);
}

TEST(EngineScan, OddQueries) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 16, Metric::cosine));
  ASSERT_TRUE(e);
  fill(*e, 50, 6, false);
  auto zero = e->search(std::vector<double>(16, 0.0), params(5));
  ASSERT_TRUE(zero.ok());
  ASSERT_EQ(zero->size(), 5u);
  for (const SearchHit& h : *zero) EXPECT_EQ(h.score, 0.0);

  // NaN scores rank last and never crash the pool or the sorts.
  e->metric = Metric::ip;
  std::vector<double> nan_query(16, std::numeric_limits<double>::quiet_NaN());
  auto nan_hits = e->search(nan_query, params(5));
  ASSERT_TRUE(nan_hits.ok());
  EXPECT_EQ(nan_hits->size(), 5u);
}

TEST(EngineScan, CandidatesFiltersAndEmptyCases) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 16));
  ASSERT_TRUE(e);
  fill(*e, 100, 9, true, [](size_t i) { return i % 10 == 0 ? "{\"tag\": \"ten\"}" : std::string("{}"); },
       [](size_t) { return std::optional<std::string>(); });
  ChaChaRng rng(3);
  const std::vector<double> q = widen(gaussian(rng, 16, true));

  const MetadataFilter ten = *json::parse(R"({"tag": "ten"})");
  auto hits = e->search(q, params(50, &ten));
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 10u);
  for (const SearchHit& h : *hits) EXPECT_EQ(std::stoi(h.id.substr(1)) % 10, 0);

  const MetadataFilter none = *json::parse(R"({"tag": "eleven"})");
  hits = e->search(q, params(5, &none));
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());

  // A candidate list in no order, with a repeat, filtered on top.
  const PostingList cand = {90, 3, 40, 3, 7};
  auto listed = e->brute_force_search(q, 10, &ten, &cand, {}, true, true, true);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> got = ids_of(*listed);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"v40", "v90"}));
  auto unfiltered = e->brute_force_search(q, 10, nullptr, &cand, {}, true, true, true);
  ASSERT_TRUE(unfiltered.ok());
  EXPECT_EQ(unfiltered->size(), 4u);

  EXPECT_TRUE(e->search(q, params(0))->empty());
}

TEST(EngineScan, EmptyCollectionAndClosedEngine) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 8));
  ASSERT_TRUE(e);
  const std::vector<double> q(8, 1.0);
  auto hits = e->search(q, params(5));
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
  fill(*e, 3, 1);
  ASSERT_TRUE(e->close().ok());
  EXPECT_TRUE(e->search(q, params(0)).ok()) << "top_k 0 answers before the closed check";
  auto closed = e->search(q, params(1));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "database is closed: reopen it before running queries");
}

TEST(EngineScan, SignPrefilterKeepsRecall) {
  // Fast mode, b = 4, d = 512 and 6000 scattered candidates (every other
  // slot: no run the layout would serve): the prefilter cuts the list to
  // max(6000 / 16, 10 * pool) before scoring.
  ScratchDir dir;
  auto e = open_engine(options(dir, 512));
  ASSERT_TRUE(e);
  const auto vectors = fill(*e, 12000, 12, true);
  std::vector<uint32_t> even;
  for (uint32_t s = 0; s < 12000; s += 2) even.push_back(s);
  size_t found = 0;
  for (int i = 0; i < 5; ++i) {
    // A query near a stored vector: the prefilter must not lose it.
    std::vector<double> q = widen(vectors[i * 1994]);
    auto hits = e->brute_force_search(q, 1, nullptr, &even, {}, true, false, false);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u);
    found += (*hits)[0].id == id_for(i * 1994);
  }
  EXPECT_EQ(found, 5u);
}

// Candidates in long runs skip the prefilter: the scan through the layout
// (its first pass on) returns the exact top of every slot, on 1 and 8
// threads, at a dimension where the prefilter would otherwise thin them.
TEST(EngineScan, LongRunsAreScannedWhole) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 512));
  ASSERT_TRUE(e);
  fill(*e, 6000, 13, true);
  std::vector<uint32_t> slots(6000);
  for (uint32_t s = 0; s < 6000; ++s) slots[s] = s;
  ChaChaRng rng(14);
  for (int i = 0; i < 3; ++i) {
    const std::vector<double> q = widen(gaussian(rng, 512, true));
    for (const int threads : {1, 8}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      auto hits = e->search(q, params(10));
      ASSERT_TRUE(hits.ok());
      EXPECT_EQ(ids_of(*hits), kernel_top(*e, q, 10, slots)) << threads;
    }
  }
}

// The engine that creates a dense collection rotates with the matrix its
// reopen reads back from quantizer.bin: the same hits with the same score
// bits before and after a close.
TEST(EngineScan, ACreatedCollectionScoresAsReopened) {
  ScratchDir dir;
  std::vector<std::vector<SearchHit>> before;
  ChaChaRng rng(15);
  std::vector<std::vector<double>> queries;
  for (int i = 0; i < 3; ++i) queries.push_back(widen(gaussian(rng, 96, true)));
  {
    auto e = open_engine(options(dir, 96));
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->quantizer->mse_quantizer.is_dense());
    fill(*e, 500, 16, true);
    for (const auto& q : queries) before.push_back(*e->search(q, params(10)));
    ASSERT_TRUE(e->close().ok());
  }
  auto e = open_engine(options(dir, 96));
  ASSERT_TRUE(e);
  for (size_t i = 0; i < queries.size(); ++i) {
    const auto after = *e->search(queries[i], params(10));
    ASSERT_EQ(ids_of(after), ids_of(before[i])) << i;
    for (size_t h = 0; h < after.size(); ++h) {
      EXPECT_EQ(std::memcmp(&after[h].score, &before[i][h].score, 8), 0) << i << " hit " << h;
    }
  }
}

}  // namespace
}  // namespace mivo::search_test
