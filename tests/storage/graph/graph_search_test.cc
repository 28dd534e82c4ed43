// The graph walk on small hand-made graphs whose scores are given per node,
// so each case shows one rule: the greedy descent, the allowed set, the stop
// rule at equal scores, the 32 pairs carried from level 1, non-finite scores;
// and the code scorer: neighbour lists scored as blocks give the bits of the
// one-code kernel, and a walk with either gives the same hits and scores.
#include "storage/graph/graph_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "common/coding.h"
#include "common/file.h"
#include "common/rng.h"
#include "quantizer/packing.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"
#include "storage/graph/graph_build.h"
#include "storage/graph/graph_index.h"
#include "storage/graph/graph_test_util.h"
#include "storage/storage_backend.h"
#include "test_support.h"

namespace mivo {
namespace {

using graph_test::layout_of;

class TableScorer : public GraphNodeScorer {
 public:
  explicit TableScorer(std::vector<double> scores) : scores_(std::move(scores)) {}
  double score(uint32_t node) override {
    ++calls;
    return scores_.at(node);
  }
  int calls = 0;

 private:
  std::vector<double> scores_;
};

struct MappedGraph {
  test::ScratchDir dir;
  GraphIndex graph;
};

std::unique_ptr<MappedGraph> map_layout(const GraphLayout& layout) {
  auto m = std::make_unique<MappedGraph>();
  auto backend = std::make_shared<LocalStorageBackend>(m->dir.path());
  Result<GraphIndex> g = GraphIndex::open(backend, m->dir.path());
  EXPECT_TRUE(g.ok());
  m->graph = std::move(g).value();
  EXPECT_TRUE(m->graph.save(serialize_graph(layout)).ok());
  return m;
}

std::vector<uint32_t> nodes_of(const std::vector<GraphHit>& hits) {
  std::vector<uint32_t> out;
  for (const GraphHit& h : hits) out.push_back(h.node);
  return out;
}

// A path 0 - 1 - 2 - 3 - 4 on level 0 only.
GraphLayout chain() { return layout_of({{{1}}, {{0, 2}}, {{1, 3}}, {{2, 4}}, {{3}}}, 0, 0); }

TEST(GraphSearch, TopLevelZeroWalksLevelZeroFromTheEntry) {
  auto m = map_layout(chain());
  TableScorer s({0, 1, 2, 3, 4});
  EXPECT_EQ(nodes_of(search_graph(m->graph, s, 1)), (std::vector<uint32_t>{4}));
  TableScorer all({0, 1, 2, 3, 4});
  const std::vector<GraphHit> hits = search_graph(m->graph, all, 3);
  EXPECT_EQ(nodes_of(hits), (std::vector<uint32_t>{4, 3, 2}));
  EXPECT_EQ(hits[0].score, 4.0);
}

TEST(GraphSearch, AllowedSetFiltersOutputButNotTheWalk) {
  auto m = map_layout(chain());
  struct Row {
    const char* name;
    std::vector<uint32_t> allowed;
    uint64_t ef;
    std::vector<uint32_t> expected;
  } rows[] = {
      // The entry point and the nodes between guide the walk to node 4.
      {"only the far end allowed", {4}, 1, {4}},
      // Few allowed nodes: the walk keeps expanding until it holds ef of them.
      {"both ends allowed", {0, 4}, 2, {4, 0}},
      {"nothing reachable is allowed", {}, 3, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TableScorer s({0, 1, 2, 3, 4});
    const auto allowed = [&](uint32_t node) {
      return std::find(r.allowed.begin(), r.allowed.end(), node) != r.allowed.end();
    };
    EXPECT_EQ(nodes_of(search_graph(m->graph, s, r.ef, allowed)), r.expected);
  }
}

TEST(GraphSearch, WorstResultEqualToBestCandidateDoesNotStop) {
  // Node 1 scores like the entry point; only behind it lies node 2.
  auto m = map_layout(layout_of({{{1}}, {{0, 2}}, {{1}}}, 0, 0));
  TableScorer s({5, 5, 9});
  EXPECT_EQ(nodes_of(search_graph(m->graph, s, 1)), (std::vector<uint32_t>{2}));
}

TEST(GraphSearch, LevelOneCarriesUpTo32PairsEvenForSmallEf) {
  // 40 nodes on level 1, all linked to each other; no edges on level 0.
  std::vector<std::vector<std::vector<uint32_t>>> lists(40);
  std::vector<double> scores;
  for (uint32_t v = 0; v < 40; ++v) {
    std::vector<uint32_t> others;
    for (uint32_t w = 0; w < 40; ++w) {
      if (w != v) others.push_back(w);
    }
    lists[v] = {{}, others};
    scores.push_back(v);
  }
  auto m = map_layout(layout_of(lists, 0, 1));
  TableScorer s(scores);
  const std::vector<GraphHit> hits = search_graph(m->graph, s, 1);
  ASSERT_EQ(hits.size(), 32u);
  EXPECT_EQ(hits.front().node, 39u);
  EXPECT_EQ(hits.back().node, 8u);
}

TEST(GraphSearch, NonFiniteScoresRankLowest) {
  auto m = map_layout(layout_of({{{1, 2, 3}}, {{0}}, {{0}}, {{0}}}, 0, 0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TableScorer s({-1e300, nan, std::numeric_limits<double>::infinity(), 2.0});
  const std::vector<GraphHit> hits = search_graph(m->graph, s, 4);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].node, 3u);
  EXPECT_EQ(hits[1].node, 0u);
  // +inf is not finite either: both it and NaN become -inf.
  EXPECT_EQ(hits[2].score, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(hits[3].score, -std::numeric_limits<double>::infinity());
}

TEST(GraphSearch, DescendsThroughUpperLevels) {
  // Level 2: 0 - 5; level 1: 5 - 7; level 0: a path 0..9. Node 9 is best.
  std::vector<std::vector<std::vector<uint32_t>>> lists(10);
  for (uint32_t v = 0; v < 10; ++v) {
    std::vector<uint32_t> l0;
    if (v > 0) l0.push_back(v - 1);
    if (v < 9) l0.push_back(v + 1);
    lists[v] = {l0};
  }
  lists[0] = {{1}, {5}, {5}};
  lists[5] = {{4, 6}, {0, 7}, {0}};
  lists[7] = {{6, 8}, {5}};
  auto m = map_layout(layout_of(lists, 0, 2));
  TableScorer s({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Level 1 carries its three pairs (0, 5, 7) into level 0, where 8 and 9
  // push out the two worst.
  EXPECT_EQ(nodes_of(search_graph(m->graph, s, 1)), (std::vector<uint32_t>{9, 8, 7}));
  // Scored: 0, 5 and 7 above, then only 6, 8 and 9 on level 0; the upper
  // levels skipped nodes 1 to 4.
  EXPECT_EQ(s.calls, 6);
}

TEST(GraphSearch, UnmappedGraphGivesNothing) {
  GraphIndex none;
  TableScorer s({1});
  EXPECT_TRUE(search_graph(none, s, 10).empty());
}

// Drawn neighbours as a list of node `self`: ascending, once each, without
// the node itself.
void make_list(std::vector<uint32_t>& list, uint32_t self) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  std::erase(list, self);
}

// Code records of `count` random unit vectors, norms 1 + i / 8.
std::vector<uint8_t> code_records(const ProdQuantizer& q, size_t count, ChaChaRng& rng) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) {
    std::vector<float> x(q.d);
    double norm = 0.0;
    for (float& v : x) {
      v = float(standard_normal(rng));
      norm += double(v) * v;
    }
    for (float& v : x) v = float(v / std::sqrt(norm));
    const EncodedVector e = q.quantize(x);
    const std::vector<uint8_t> packed = pack_mse_indices(q, e.indices);
    out.insert(out.end(), packed.begin(), packed.end());
    if (!q.fast_mode) out.insert(out.end(), e.qjl_signs.begin(), e.qjl_signs.end());
    uint8_t tail[9] = {};
    store_f32(tail, float(e.gamma));
    store_f32(tail + 4, 1.0f + float(i) / 8.0f);
    out.insert(out.end(), tail, tail + 9);
  }
  return out;
}

TEST(GraphSearch, CodeScorerListsAndWalksMatchTheOneCodeKernel) {
  struct Case {
    uint64_t bits;
    bool fast;
    Metric metric;
  };
  const Case cases[] = {{4, true, Metric::ip}, {4, true, Metric::cosine}, {2, true, Metric::ip},
                        {7, true, Metric::ip}, {5, false, Metric::ip},    {4, false, Metric::cosine}};
  ChaChaRng rng(12);
  const uint32_t nodes = 300;
  // A random graph, each node with 6..25 neighbours; node v is slot
  // (7 v) mod 300, so lists touch records all over the file.
  GraphLayout layout(std::vector<uint32_t>(nodes, 0));
  for (uint32_t a = 0; a < nodes; ++a) {
    const uint32_t degree = 6 + rng.next_u32() % 20;
    std::vector<uint32_t>& list = layout.list(a, 0);
    for (uint32_t k = 0; k < degree; ++k) list.push_back(rng.next_u32() % nodes);
    make_list(list, a);
  }
  layout.entry_point = 0;
  layout.top_level = 0;
  auto g = map_layout(layout);
  std::vector<uint32_t> ids(nodes);
  for (uint32_t v = 0; v < nodes; ++v) ids[v] = 7 * v % nodes;
  for (const Case& c : cases) {
    SCOPED_TRACE("bits " + std::to_string(c.bits) + (c.fast ? " fast " : " normal ") +
                 std::string(metric_name(c.metric)));
    const size_t d = 72;
    const ProdQuantizer q = c.fast ? ProdQuantizer::new_dense_fast(d, c.bits, 5) : ProdQuantizer::new_dense(d, c.bits, 5);
    std::vector<uint8_t> bytes = code_records(q, nodes, rng);
    const RecordView codes{bytes.data(), nodes, CodeRecordLayout::of(q).stride()};
    std::vector<double> query(d);
    for (double& v : query) v = standard_normal(rng);
    const double qnorm = 1.7;
    const PreparedQuery blocks = prepare_query(q, query, QueryTables::scan_layout);
    const PreparedQuery one = prepare_query(q, query, QueryTables::one_code);
    CodeGraphScorer by_block(q, blocks, c.metric, query, qnorm, codes, ids);
    CodeGraphScorer by_code(q, one, c.metric, query, qnorm, codes, ids);
    // Lists of every length up to past one block.
    std::vector<uint32_t> list;
    for (uint32_t len = 1; len <= 40; ++len) {
      list.push_back(rng.next_u32() % nodes);
      std::vector<double> got(len);
      by_block.score_many(list, got.data());
      for (uint32_t i = 0; i < len; ++i) {
        const double want = by_code.score(list[i]);
        ASSERT_EQ(0, std::memcmp(&got[i], &want, sizeof want)) << "length " << len << " entry " << i;
      }
    }
    const std::vector<GraphHit> walked = search_graph(g->graph, by_block, 40);
    EXPECT_EQ(walked, search_graph(g->graph, by_code, 40));
    EXPECT_EQ(walked.size(), 40u);
    // A slot past the limit is never read: -inf, and the scorer says so.
    CodeGraphScorer limited(q, blocks, c.metric, query, qnorm, codes, ids, 150);
    std::vector<double> got(8);
    const std::vector<uint32_t> some = {0, 1, 21, 22, 3, 4, 5, 6};  // slots 0 7 147 154 21 28 35 42
    limited.score_many(some, got.data());
    EXPECT_TRUE(limited.bad());
    EXPECT_EQ(got[3], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(got[2], by_code.score(21));
  }
}

// A fingerprint of the walk's output (nodes and score bits) over a seeded
// graph of three levels and codes of a few bits over a few coordinates,
// where scores tie all the time: the heaps
// decide the order among equal scores, and any change to how the walk
// queues, expands or keeps nodes shows here. Recorded from the walk as it
// was before its lists were scored in blocks.
TEST(GraphSearch, WalkOutputIsUnchangedOnASeededGraph) {
  ChaChaRng rng(77);
  const uint32_t nodes = 3000;
  std::vector<uint32_t> levels(nodes, 0);
  for (uint32_t v = 0; v < nodes; ++v) levels[v] = v % 16 == 0 ? (v % 64 == 0 ? 2 : 1) : 0;
  GraphLayout layout(levels);
  for (uint32_t a = 0; a < nodes; ++a) {
    for (uint32_t l = 0; l <= levels[a]; ++l) {
      std::vector<uint32_t>& list = layout.list(a, l);
      const uint32_t step = l == 0 ? 1 : l == 1 ? 16 : 64;
      for (uint32_t k = 0; k < (l == 0 ? 12u : 6u); ++k) list.push_back(rng.next_u32() % (nodes / step) * step);
      make_list(list, a);
    }
  }
  layout.entry_point = 0;
  layout.top_level = 2;
  auto g = map_layout(layout);
  std::vector<uint32_t> ids(nodes);
  for (uint32_t v = 0; v < nodes; ++v) ids[v] = (v * 11 + 5) % nodes;
  uint64_t hash = 1469598103934665603ull;
  const auto mix = [&](uint64_t x) {
    for (int i = 0; i < 8; ++i) hash = (hash ^ ((x >> (8 * i)) & 255)) * 1099511628211ull;
  };
  for (const uint64_t bits : {1, 2}) {
    const size_t d = 6 * bits;
    const ProdQuantizer q = ProdQuantizer::new_dense_fast(d, bits, 9);
    std::vector<uint8_t> bytes = code_records(q, nodes, rng);
    const RecordView codes{bytes.data(), nodes, CodeRecordLayout::of(q).stride()};
    for (int qi = 0; qi < 12; ++qi) {
      std::vector<double> query(d);
      for (double& v : query) v = standard_normal(rng);
      const PreparedQuery p = prepare_query(q, query);
      CodeGraphScorer scorer(q, p, qi % 2 ? Metric::cosine : Metric::ip, query, 2.0, codes, ids);
      const std::function<bool(uint32_t)> odd = [](uint32_t v) { return v % 2 == 1; };
      for (uint64_t ef : {1, 10, 60}) {
        for (const GraphHit& h : search_graph(g->graph, scorer, ef, qi % 3 == 0 ? odd : nullptr)) {
          uint64_t bits;
          std::memcpy(&bits, &h.score, 8);
          mix(h.node);
          mix(bits);
        }
      }
    }
  }
  EXPECT_EQ(hash, 2454144291212749595ull);
}

}  // namespace
}  // namespace mivo
