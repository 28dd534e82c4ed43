// The graph build and extension apart from the engine: the degree and level
// rules, the selection, the edge cases of the walk (no candidates, more
// candidates than nodes, one node), the pruning's links out of a cluster,
// the extension's reverse links and their pruning, and the recall of a graph built over real codes against the
// exhaustive scan of the same codes.
#include "storage/graph/graph_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "common/coding.h"
#include "common/rng.h"
#include "quantizer/code_record.h"
#include "quantizer/packing.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"
#include "storage/graph/graph_codes.h"
#include "storage/graph/graph_index.h"
#include "storage/graph/graph_search.h"
#include "storage/graph/graph_test_util.h"
#include "storage/storage_backend.h"
#include "test_support.h"

namespace mivo {
namespace {

// Nodes on a line: similarity is minus the distance between positions.
GraphSimilarity line_similarity(const std::vector<double>& pos) {
  return [&pos](uint32_t v, std::span<const uint32_t> cands) {
    std::vector<std::pair<uint32_t, double>> out;
    for (uint32_t c : cands) out.emplace_back(c, -std::fabs(pos[v] - pos[c]));
    return out;
  };
}

// Build parameters for similarities that are negated distances.
GraphBuildParams line_params(uint64_t max_degree, uint64_t ef_construction, uint64_t n_refinements = 1) {
  GraphBuildParams p{max_degree, ef_construction, n_refinements};
  p.form = GraphSimilarityForm::negated_distance;
  return p;
}

// The nodes a walk of level 0 can reach from `from`.
std::vector<uint32_t> reached_from(const GraphLayout& g, uint32_t from) {
  std::vector<uint8_t> seen(g.node_count(), 0);
  std::vector<uint32_t> stack{from}, out;
  seen[from] = 1;
  while (!stack.empty()) {
    const uint32_t v = stack.back();
    stack.pop_back();
    out.push_back(v);
    for (uint32_t w : g.list(v, 0)) {
      if (!seen[w]) {
        seen[w] = 1;
        stack.push_back(w);
      }
    }
  }
  return out;
}

bool holds(const std::vector<uint32_t>& list, uint32_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

TEST(GraphBuild, DegreeRules) {
  struct Row {
    uint64_t max_degree, level0, upper;
  } rows[] = {{200, 127, 100}, {32, 32, 16}, {10, 10, 5}, {9, 9, 4}, {1, 1, 4}, {0, 0, 4}, {127, 127, 63}, {128, 127, 64}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.max_degree);
    EXPECT_EQ(graph_level0_degree(r.max_degree), r.level0);
    EXPECT_EQ(graph_upper_degree(r.max_degree), r.upper);
  }
}

TEST(GraphBuild, LevelZeroListsTakeReverseLinksUpToTwiceTheDegree) {
  // Node 0 is every other node's nearest, so reverse links would give it a
  // list of 39; no list passes 2 * 3, and every node stays reachable.
  const GraphSimilarity hub = [](uint32_t v, std::span<const uint32_t> cands) {
    std::vector<std::pair<uint32_t, double>> out;
    for (uint32_t c : cands) out.emplace_back(c, c == 0 ? 100.0 : -std::fabs(double(v) - double(c)));
    return out;
  };
  const GraphLayout g = build_graph(std::vector<uint32_t>(40, 0), 0, 0, line_params(3, 1000), hub);
  EXPECT_EQ(graph_level0_capacity(3), 6u);
  for (uint32_t v = 0; v < 40; ++v) EXPECT_LE(g.list(v, 0).size(), 6u);
  EXPECT_EQ(reached_from(g, 0).size(), 40u);
}

TEST(GraphBuild, LevelRule) {
  struct Row {
    double u;
    uint64_t m;
    uint32_t level;
  } rows[] = {
      {0.0, 16, 5},                            // U = 0 is the top level
      {1.0 / 16, 16, 1},                       // exactly m^-1
      {0.07, 16, 0},                           // above it
      {1.0 / 256, 16, 2},
      {0.5, 16, 0},
      {1e-300, 16, 5},  // capped at 5
      {0.25, 4, 1},
      {1.0 / 1024, 4, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.u);
    EXPECT_EQ(graph_level_of(r.u, r.m), r.level);
  }
}

TEST(GraphBuild, EntryPointIsTheLastNodeAtTheTopLevel) {
  ChaChaRng rng(7);
  uint32_t top = 0, entry = 0;
  const std::vector<uint32_t> levels = draw_graph_levels(2000, 0, 4, rng, top, entry);
  const uint32_t max_level = *std::max_element(levels.begin(), levels.end());
  ASSERT_GT(max_level, 0u);
  EXPECT_EQ(top, max_level);
  uint32_t last = 0;
  for (uint32_t v = 0; v < levels.size(); ++v) {
    if (levels[v] == max_level) last = v;
  }
  EXPECT_EQ(entry, last);

  // Continuing from a graph: a new node below the old top never takes over.
  uint32_t top2 = 5, entry2 = 3;
  const std::vector<uint32_t> more = draw_graph_levels(50, 2000, 4, rng, top2, entry2);
  bool any5 = false;
  for (uint32_t l : more) any5 |= l == 5;
  EXPECT_EQ(top2, 5u);
  if (!any5) {
    EXPECT_EQ(entry2, 3u);
  }
}

TEST(GraphBuild, SelectClosest) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    std::vector<std::pair<uint32_t, double>> cands;
    uint64_t k;
    std::vector<uint32_t> expected;
  } rows[] = {
      {"k = 0", {{1, 1.0}}, 0, {}},
      {"k above the count keeps all, ascending", {{9, 0.1}, {2, 0.5}, {4, 0.3}}, 10, {2, 4, 9}},
      {"best two by similarity", {{9, 0.1}, {2, 0.5}, {4, 0.3}, {7, 0.9}}, 2, {2, 7}},
      {"NaN never displaces a number", {{1, nan}, {2, -5.0}, {3, nan}, {4, -7.0}}, 2, {2, 4}},
      {"empty", {}, 3, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(select_closest(r.cands, r.k), r.expected);
  }
}

TEST(GraphBuild, SamplingEdgeCases) {
  std::vector<double> pos;
  for (int i = 0; i < 30; ++i) pos.push_back(i);
  const GraphSimilarity sim = line_similarity(pos);
  {
    SCOPED_TRACE("ef_construction 0: no edges");
    const GraphLayout g = build_graph(std::vector<uint32_t>(30, 0), 0, 0, line_params(32, 0, 5), sim);
    for (uint32_t v = 0; v < 30; ++v) EXPECT_TRUE(g.list(v, 0).empty());
  }
  {
    SCOPED_TRACE("ef_construction above the node count: the walk sees every node");
    const GraphLayout g = build_graph(std::vector<uint32_t>(30, 0), 0, 0, line_params(4, 1000000000, 0), sim);
    // On a line a node's nearest on each side covers every node beyond it,
    // so both are kept; the links back add at most 2 * 4 in all.
    for (uint32_t v = 1; v + 1 < 30; ++v) {
      SCOPED_TRACE(v);
      EXPECT_TRUE(holds(g.list(v, 0), v - 1));
      EXPECT_TRUE(holds(g.list(v, 0), v + 1));
      EXPECT_LE(g.list(v, 0).size(), 8u);
    }
    EXPECT_TRUE(holds(g.list(0, 0), 1));
  }
  {
    SCOPED_TRACE("one node: empty lists on every level");
    const GraphLayout g = build_graph({3}, 0, 3, line_params(32, 400, 5), sim);
    for (uint32_t l = 0; l <= 3; ++l) EXPECT_TRUE(g.list(0, l).empty());
    const std::string bytes = serialize_graph(g);
    EXPECT_TRUE(GraphIndex::validate(bytes).ok());
  }
  {
    SCOPED_TRACE("a walk six wide still finds the true neighbours");
    std::vector<uint32_t> levels(30, 0);
    const GraphLayout g = build_graph(levels, 0, 0, line_params(4, 6, 8), sim);
    const std::vector<uint32_t>& l = g.list(10, 0);
    for (uint32_t v : {9u, 11u}) EXPECT_TRUE(std::binary_search(l.begin(), l.end(), v)) << v;
  }
}

TEST(GraphBuild, PruningKeepsTheLinkOutOfACluster) {
  // Two tight clusters on a line, 0..19 around 0 and 20..39 around 1000:
  // keeping the most similar only would link no cluster to the other. The
  // pruned lists keep a link across, so a walk from the entry reaches both.
  std::vector<double> pos;
  for (int i = 0; i < 20; ++i) pos.push_back(i * 0.01);
  for (int i = 0; i < 20; ++i) pos.push_back(1000 + i * 0.01);
  std::vector<uint32_t> levels(40, 0);
  for (uint64_t ef : {8, 64}) {
    SCOPED_TRACE(ef);
    GraphBuildParams p = line_params(4, ef);
    p.draw_seed = 5;
    const GraphLayout g = build_graph(levels, 0, 0, p, line_similarity(pos));
    EXPECT_EQ(reached_from(g, 0).size(), 40u);
    EXPECT_EQ(reached_from(g, 39).size(), 40u);
  }
}

TEST(GraphExtend, ReverseLinksArePrunedPastTheCapacity) {
  // Level 1 with max_degree 32: lists choose 16 and hold up to 32 with the
  // links back. Node 0 at position 0 lists the 32 nodes at positions 1..32.
  // New node 33 at 0.5 keeps 0 and 1 by the pruning (alpha 1: every node
  // beyond 1 is reached through 1) and fills its list with the next nearest,
  // up to 15; node 0's list then passes 32 with the link back and is pruned
  // to at most 16, keeping the new node, its nearest.
  std::vector<double> pos;
  for (int i = 0; i <= 32; ++i) pos.push_back(i);
  pos.push_back(0.5);
  std::vector<std::vector<std::vector<uint32_t>>> lists(33, {{}, {}});
  for (uint32_t v = 1; v <= 32; ++v) lists[0][1].push_back(v);
  GraphLayout g = graph_test::layout_of(lists, 0, 1);
  GraphBuildParams params = line_params(32, 1000);
  params.alpha = 1.0;
  extend_graph(g, std::vector<uint32_t>{1}, 0, 1, params, line_similarity(pos));
  std::vector<uint32_t> nearest;
  for (uint32_t v = 0; v < 16; ++v) nearest.push_back(v);
  EXPECT_EQ(g.list(33, 1), nearest);
  EXPECT_LE(g.list(0, 1).size(), 16u);
  EXPECT_TRUE(holds(g.list(0, 1), 33));
  EXPECT_EQ(g.list(5, 1), std::vector<uint32_t>{33});
  // Node 20 was not chosen: its list stays as it was.
  EXPECT_TRUE(g.list(20, 1).empty());
}

TEST(GraphExtend, LevelsWithoutNewNodesStayAsTheyWere) {
  std::vector<double> pos{0, 1, 2, 3, 4};
  GraphLayout g = graph_test::layout_of({{{1}, {2}}, {{0}}, {{3}, {0}}, {{2}}}, 0, 1);
  extend_graph(g, std::vector<uint32_t>{0}, 0, 1, line_params(32, 10), line_similarity(pos));
  EXPECT_EQ(g.list(0, 1), std::vector<uint32_t>{2});
  EXPECT_EQ(g.list(2, 1), std::vector<uint32_t>{0});
  EXPECT_FALSE(g.list(4, 0).empty());
  EXPECT_EQ(g.list(3, 0), (std::vector<uint32_t>{2, 4}));
}

// 20,000 random unit vectors at d = 64, 4-bit fast-mode codes, the default
// build (max_degree 32, ef_construction 400, 5 refinements), searched at the
// default width 128: the graph finds the exhaustive scan's top 10 of the same
// scores at least 95% of the time (about 0.97 measured; 0.91 without the
// reverse links on level 0).
TEST(GraphBuild, RecallAgainstExhaustiveScanOfTheSameCodes) {
  constexpr size_t kN = 20000, kD = 64, kQueries = 200;
  const ProdQuantizer q = ProdQuantizer::new_dense_fast(kD, 4, 11);
  std::mt19937_64 gen(5);
  std::normal_distribution<float> normal;
  auto unit = [&] {
    std::vector<float> v(kD);
    float s = 0;
    for (float& x : v) {
      x = normal(gen);
      s += x * x;
    }
    for (float& x : v) x /= std::sqrt(s);
    return v;
  };
  std::vector<std::vector<float>> rows(kN);
  for (auto& r : rows) r = unit();
  const std::vector<EncodedVector> codes = q.quantize_batch(rows);
  const CodeRecordLayout layout = CodeRecordLayout::of(q);
  std::vector<uint8_t> file(kN * layout.stride());
  for (size_t i = 0; i < kN; ++i) {
    uint8_t* rec = file.data() + i * layout.stride();
    const std::vector<uint8_t> packed = pack_mse_indices(q, codes[i].indices);
    std::copy(packed.begin(), packed.end(), rec);
    store_f32(rec + layout.gamma_offset(), 0.0f);
    store_f32(rec + layout.norm_offset(), 1.0f);
  }
  const RecordView view{file.data(), kN, layout.stride()};
  std::vector<uint32_t> slots(kN);
  for (uint32_t i = 0; i < kN; ++i) slots[i] = i;

  const auto t0 = std::chrono::steady_clock::now();
  const GraphBuildContext ctx = make_graph_build_context(q, Metric::ip, RerankPrecision::disabled, view, std::nullopt, slots);
  ChaChaRng rng(3);
  uint32_t top = 0, entry = 0;
  std::vector<uint32_t> levels = draw_graph_levels(kN, 0, graph_upper_degree(32), rng, top, entry);
  const GraphLayout g = build_graph(levels, entry, top, {32, 400, 5}, [&](uint32_t v, std::span<const uint32_t> c) {
    return score_build_candidates(ctx, v, c);
  });
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  test::ScratchDir dir;
  Result<GraphIndex> opened = GraphIndex::open(std::make_shared<LocalStorageBackend>(dir.path()), dir.path());
  ASSERT_TRUE(opened.ok());
  GraphIndex index = std::move(opened).value();
  ASSERT_TRUE(index.save(serialize_graph(g)).ok());

  size_t found = 0;
  for (size_t qi = 0; qi < kQueries; ++qi) {
    const std::vector<float> qf = unit();
    const std::vector<double> query(qf.begin(), qf.end());
    const PreparedQuery prepared = prepare_query(q, query);
    CodeGraphScorer scorer(q, prepared, Metric::ip, query, 1.0, view, slots);
    std::vector<std::pair<double, uint32_t>> all(kN);
    for (uint32_t i = 0; i < kN; ++i) all[i] = {scorer.score(i), i};
    std::partial_sort(all.begin(), all.begin() + 10, all.end(), [](auto& a, auto& b) { return a.first > b.first; });
    const std::vector<GraphHit> hits = search_graph(index, scorer, 128);
    for (size_t k = 0; k < 10; ++k) {
      for (size_t h = 0; h < std::min<size_t>(10, hits.size()); ++h) {
        if (hits[h].node == all[k].second) {
          ++found;
          break;
        }
      }
    }
  }
  const double recall = double(found) / (10.0 * kQueries);
  std::printf("recall@10 %.4f, build %.2f s\n", recall, build_s);
  EXPECT_GE(recall, 0.95);
}

}  // namespace
}  // namespace mivo
