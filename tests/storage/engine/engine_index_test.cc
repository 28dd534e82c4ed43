// The engine's index operations end to end: the graph build's node order and
// state files, the extension versus the full rebuild (after a delete, after a
// flush, after a reopen), the recall of the graph road against the
// exhaustive road, the IVF build with its flush and compaction first, and the
// IVF search at its edge widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "common/file.h"
#include "engine_search_test_util.h"
#include "storage/graph/graph_build.h"
#include "storage/graph/graph_index.h"
#include "storage/ivf/ivf_index.h"
#include "storage/slot_lists.h"

namespace mivo {
namespace {

using search_test::fill;
using search_test::id_for;
using search_test::ids_of;
using search_test::open_engine;
using search_test::options;
using search_test::ScratchDir;
using search_test::widen;

Status build(Engine& e, uint64_t max_degree = 32, uint64_t ef = 400, uint64_t n_refinements = 5) {
  return e.create_index(max_degree, ef, 128, n_refinements, 1.2);
}
Status extend(Engine& e) { return e.update_index(32, 400, 128, 5, 1.2); }

void insert(Engine& e, const std::string& id, const std::vector<float>& v) {
  BatchRow r;
  r.id = id;
  r.vector = v;
  ASSERT_TRUE(e.insert_batch({r}, WriteMode::upsert).ok());
}

std::vector<uint32_t> graph_ids_file(const ScratchDir& dir) { return *read_graph_ids(dir.path()); }

SearchParams ann(uint64_t top_k) {
  SearchParams p = search_test::params(top_k);
  p.use_ann = true;
  return p;
}

TEST(EngineIndex, EmptyCollectionBuildsNothing) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 8));
  ASSERT_TRUE(build(*e).ok());
  ASSERT_TRUE(extend(*e).ok());
  ASSERT_TRUE(e->create_coarse_index(256).ok());
  EXPECT_FALSE(path_exists(dir.file("graph.bin")));
  EXPECT_FALSE(path_exists(dir.file("ivf.bin")));
  EXPECT_FALSE(e->manifest.index_state.has_value());
  const Status zero = e->create_coarse_index(0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().text(), "create_coarse_index requires n_clusters >= 1");
}

TEST(EngineIndex, NodeOrderFollowsIdsAndTheStateFilesFollowTheGraph) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 8));
  ChaChaRng rng(1);
  insert(*e, "b", search_test::gaussian(rng, 8, true));  // slot 0
  insert(*e, "a", search_test::gaussian(rng, 8, true));  // slot 1
  ASSERT_TRUE(build(*e, 32, 400, 5).ok());
  EXPECT_EQ(e->graph_ids.slots, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(graph_ids_file(dir), (std::vector<uint32_t>{1, 0}));
  EXPECT_TRUE(e->delta_ids.slots.empty());
  ASSERT_TRUE(e->manifest.index_state.has_value());
  EXPECT_EQ(*e->manifest.index_state, (IndexState{32, 400, 128, 1.2, 2}));
  Result<Manifest> stored = Manifest::load(dir.file("manifest.json"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->index_state, e->manifest.index_state);
  EXPECT_EQ(e->graph->node_count(), 2u);
  EXPECT_TRUE(e->stats().has_index);

  const Status nan_alpha = e->create_index(32, 400, 128, 5, std::nan(""));
  EXPECT_FALSE(nan_alpha.ok());
  EXPECT_EQ(e->graph->node_count(), 2u);  // refused before anything changed
}

TEST(EngineIndex, OneVectorIsOneNodeWithEmptyLists) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 8));
  fill(*e, 1, 3);
  ASSERT_TRUE(build(*e).ok());
  ASSERT_EQ(e->graph->node_count(), 1u);
  EXPECT_EQ(e->graph->entry_point(), 0u);
  for (uint32_t l = 0; l <= e->graph->node_level(0); ++l) EXPECT_TRUE(e->graph->neighbors(0, l)->empty());
}

TEST(EngineIndex, HugeBuildParametersAllocateOnlyWhatTheCollectionUses) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 8));
  fill(*e, 40, 3);
  ASSERT_TRUE(e->create_index(1000000, uint64_t{1} << 62, 128, 1, 1.2).ok());
  EXPECT_EQ(e->graph->node_count(), 40u);
  ASSERT_TRUE(e->create_coarse_index(uint64_t{1} << 62).ok());
  EXPECT_EQ(e->ivf->n_clusters, 40u);
}

// Recall@10 of the graph road (default build, default width 128, 4-bit
// fast-mode codes, no rerank) against the exhaustive road of the same engine
// over 20,000 random unit vectors at d = 64.
TEST(EngineIndex, GraphRoadRecallAgainstExhaustiveSearch) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 64));
  const auto vectors = fill(*e, 20000, 17);
  ASSERT_TRUE(build(*e).ok());
  ChaChaRng rng(99);
  size_t found = 0, found_exact = 0;
  const size_t queries = 100;
  for (size_t i = 0; i < queries; ++i) {
    const std::vector<double> q = widen(search_test::gaussian(rng, 64, true));
    Result<std::vector<SearchHit>> graph = e->search(q, ann(10));
    Result<std::vector<SearchHit>> scan = e->search(q, search_test::params(10));
    ASSERT_TRUE(graph.ok() && scan.ok());
    const std::vector<std::string> graph_ids = ids_of(*graph);
    const std::set<std::string> got(graph_ids.begin(), graph_ids.end());
    for (const std::string& id : ids_of(*scan)) found += got.count(id);
    for (const std::string& id : search_test::exact_top(vectors, q, Metric::ip, 10)) found_exact += got.count(id);
  }
  const double recall = double(found) / (10.0 * queries);
  std::printf("graph road recall@10 %.3f vs the exhaustive road, %.3f vs exact floats\n", recall,
              double(found_exact) / (10.0 * queries));
  EXPECT_GE(recall, 0.95);
}

// 20,000 vectors in 256 tight clusters at d = 32 (raw f32 vectors kept, so
// the walk's pool is reranked): a graph that keeps only the most similar
// nodes links each cluster to itself, and a walk from the entry point never
// leaves the entry's cluster. Every node must be reachable from the entry
// point on level 0, and the default build and width must find the exact
// top 10, and the true nearest neighbour, at least 95% of the time.
TEST(EngineIndex, GraphReachesEveryClusterAndFindsTheExactNeighbours) {
  constexpr size_t kD = 32, kN = 20000, kClusters = 256, kQueries = 100;
  ScratchDir dir;
  auto e = open_engine(options(dir, kD, Metric::ip, true, true, RerankPrecision::f32));
  ChaChaRng rng(41);
  std::vector<std::vector<float>> centres;
  for (size_t c = 0; c < kClusters; ++c) centres.push_back(search_test::gaussian(rng, kD, true));
  const auto near_centre = [&](size_t c) {
    std::vector<float> v = search_test::gaussian(rng, kD, false);
    double s = 0.0;
    for (size_t j = 0; j < kD; ++j) {
      v[j] = centres[c][j] + 0.05f * v[j];
      s += double(v[j]) * v[j];
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
    return v;
  };
  std::vector<std::vector<float>> vectors;
  std::vector<BatchRow> rows;
  for (size_t i = 0; i < kN; ++i) {
    BatchRow r;
    r.id = id_for(i);
    r.vector = near_centre(rng.next_below(kClusters));
    vectors.push_back(r.vector);
    rows.push_back(std::move(r));
  }
  ASSERT_TRUE(e->insert_batch(std::move(rows), WriteMode::upsert).ok());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(build(*e).ok());
  std::printf("build %.2f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  const GraphLayout layout = read_graph(*e->graph);
  std::vector<uint8_t> seen(layout.node_count(), 0);
  std::vector<uint32_t> stack{layout.entry_point};
  seen[layout.entry_point] = 1;
  size_t reached = 0;
  while (!stack.empty()) {
    const uint32_t v = stack.back();
    stack.pop_back();
    ++reached;
    for (uint32_t w : layout.list(v, 0)) {
      if (!seen[w]) {
        seen[w] = 1;
        stack.push_back(w);
      }
    }
  }
  EXPECT_EQ(reached, kN);

  size_t found = 0, nearest = 0;
  for (size_t i = 0; i < kQueries; ++i) {
    const std::vector<double> q = widen(near_centre(rng.next_below(kClusters)));
    Result<std::vector<SearchHit>> graph = e->search(q, ann(10));
    ASSERT_TRUE(graph.ok());
    const std::vector<std::string> got = ids_of(*graph);
    const std::vector<std::string> exact = search_test::exact_top(vectors, q, Metric::ip, 10);
    for (const std::string& id : exact) found += std::count(got.begin(), got.end(), id);
    nearest += std::count(got.begin(), got.end(), exact[0]);
  }
  const double recall = double(found) / (10.0 * kQueries);
  std::printf("clustered: recall@10 %.3f vs exact floats, true nearest found %zu of %zu\n", recall, nearest, kQueries);
  EXPECT_GE(recall, 0.95);
  EXPECT_GE(nearest, kQueries * 95 / 100);
}

TEST(EngineIndex, UpdateIndexLinksNewVectorsAfterTheOldNodes) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 16));
  fill(*e, 1500, 5);
  ASSERT_TRUE(build(*e, 16, 100, 3).ok());
  const std::vector<uint32_t> old_ids = e->graph_ids.slots;

  // New ids that sort before every existing one: the old nodes keep their
  // numbers and the new ones follow in id order.
  ChaChaRng rng(77);
  std::vector<std::vector<float>> fresh;
  for (int i = 0; i < 40; ++i) {
    fresh.push_back(search_test::gaussian(rng, 16, true));
    insert(*e, "a" + std::to_string(100 + i), fresh.back());
  }
  EXPECT_EQ(e->delta_ids.slots.size(), 40u);
  ASSERT_TRUE(extend(*e).ok());
  ASSERT_EQ(e->graph_ids.slots.size(), 1540u);
  EXPECT_TRUE(std::equal(old_ids.begin(), old_ids.end(), e->graph_ids.slots.begin()));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(e->graph_ids.slots[1500 + i], 1500u + i);
  EXPECT_TRUE(e->delta_ids.slots.empty());
  EXPECT_EQ(e->graph->node_count(), 1540u);
  EXPECT_EQ(e->manifest.index_state->indexed_nodes, 1540u);

  // Found through the graph alone: the delta list is empty.
  int top1 = 0;
  for (int i = 0; i < 40; ++i) {
    Result<std::vector<SearchHit>> hits = e->search(widen(fresh[i]), ann(10));
    ASSERT_TRUE(hits.ok());
    const auto ids = ids_of(*hits);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "a" + std::to_string(100 + i)), ids.end()) << i;
    top1 += !ids.empty() && ids[0] == "a" + std::to_string(100 + i);
  }
  EXPECT_GE(top1, 36);

  // Nothing new: the second call leaves graph.bin alone.
  const std::string before = *read_file(dir.file("graph.bin"));
  ASSERT_TRUE(extend(*e).ok());
  EXPECT_EQ(*read_file(dir.file("graph.bin")), before);
}

// What update_index does after each way the graph can go out of use.
TEST(EngineIndex, UpdateIndexExtendsOrRebuilds) {
  struct Row {
    const char* name;
    void (*between)(std::unique_ptr<Engine>&, const OpenOptions&);
    bool extends;
  } rows[] = {
      {"writes still pending", [](std::unique_ptr<Engine>&, const OpenOptions&) {}, true},
      {"close and reopen",
       [](std::unique_ptr<Engine>& e, const OpenOptions& o) {
         ASSERT_TRUE(e->close().ok());
         e.reset();
         e = open_engine(o);
       },
       true},
      {"flush", [](std::unique_ptr<Engine>& e, const OpenOptions&) { ASSERT_TRUE(e->flush().ok()); }, false},
      {"delete",
       [](std::unique_ptr<Engine>& e, const OpenOptions&) { ASSERT_TRUE(*e->delete_id(id_for(3))); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScratchDir dir;
    const OpenOptions o = options(dir, 8);
    auto e = open_engine(o);
    fill(*e, 200, 9);
    ASSERT_TRUE(build(*e, 8, 50, 2).ok());
    ChaChaRng rng(4);
    insert(*e, "a0", search_test::gaussian(rng, 8, true));  // sorts before every "v<i>"
    r.between(e, o);
    ASSERT_TRUE(extend(*e).ok());
    const uint32_t a0 = *e->id_pool.lookup("a0");
    // An extension appends the new node; a full build puts "a0" first.
    EXPECT_EQ(e->graph_ids.slots.back() == a0, r.extends);
    EXPECT_EQ(e->graph_ids.slots.front() == a0, !r.extends);
    EXPECT_EQ(e->graph_ids.slots.size(), e->id_pool.live_count());
    EXPECT_EQ(e->graph->node_count(), e->id_pool.live_count());
    EXPECT_TRUE(e->delta_ids.slots.empty());
    EXPECT_TRUE(e->stats().has_index);
  }
}

TEST(EngineIndex, IvfWithOneClusterAndNprobeZeroMatchesTheScan) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 16));
  fill(*e, 300, 21);
  ASSERT_TRUE(e->create_coarse_index(1).ok());
  ASSERT_NE(e->ivf, nullptr);
  EXPECT_EQ(e->ivf->n_clusters, 1u);
  ChaChaRng rng(8);
  for (int i = 0; i < 5; ++i) {
    const std::vector<double> q = widen(search_test::gaussian(rng, 16, true));
    Result<std::vector<SearchHit>> probed = e->ivf_search(q, 0, search_test::params(10));
    Result<std::vector<SearchHit>> scan = e->search(q, search_test::params(10));
    ASSERT_TRUE(probed.ok() && scan.ok());
    EXPECT_EQ(ids_of(*probed), ids_of(*scan));
  }
}

TEST(EngineIndex, IvfProbesOnlyItsListsAndOnlyLiveSlots) {
  ScratchDir dir;
  auto e = open_engine(options(dir, 16));
  const auto vectors = fill(*e, 400, 23);
  ASSERT_TRUE(e->create_coarse_index(8).ok());
  ASSERT_EQ(e->ivf->n_clusters, 8u);
  // nprobe 0 reads one list: every hit is in the same cluster.
  const std::vector<double> q = widen(vectors[7]);
  Result<std::vector<SearchHit>> one = e->ivf_search(q, 0, search_test::params(50));
  ASSERT_TRUE(one.ok());
  ASSERT_FALSE(one->empty());
  EXPECT_EQ((*one)[0].id, id_for(7));
  std::set<uint32_t> clusters;
  for (const SearchHit& h : *one) clusters.insert(e->ivf->slot_to_list[*e->id_pool.lookup(h.id)]);
  EXPECT_EQ(clusters.size(), 1u);
  // All lists: every live vector can come back.
  Result<std::vector<SearchHit>> all = e->ivf_search(q, 1000, search_test::params(400));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 400u);

  // A deleted vector is never returned; one written after the build is not
  // in any list.
  ASSERT_TRUE(*e->delete_id(id_for(7)));
  ChaChaRng rng(3);
  insert(*e, "late", search_test::gaussian(rng, 16, true));
  Result<std::vector<SearchHit>> after = e->ivf_search(q, 1000, search_test::params(1000));
  ASSERT_TRUE(after.ok());
  for (const SearchHit& h : *after) {
    EXPECT_NE(h.id, id_for(7));
    EXPECT_NE(h.id, "late");
  }
  EXPECT_EQ(after->size(), 399u);
}

// A graph.bin that every list reads from but that the extension cannot copy:
// node 0's list on level 1 names node 1, which has only level 0. The open
// refuses it as it refuses any damaged graph (one warning, no graph), so the
// next update_index builds afresh instead of stopping on an internal error.
TEST(EngineIndex, GraphWithALinkToAMissingLevelIsRefusedAndUpdateRebuilds) {
  ScratchDir dir;
  const OpenOptions o = options(dir, 8);
  auto e = open_engine(o);
  fill(*e, 192, 11);
  ASSERT_TRUE(build(*e).ok());
  ASSERT_TRUE(e->close().ok());
  e.reset();
  std::vector<uint32_t> levels(192, 0);
  levels[0] = 1;
  GraphLayout damaged(levels);
  damaged.list(0, 0) = {1};
  damaged.list(0, 1) = {1};
  for (uint32_t v = 1; v < 192; ++v) damaged.list(v, 0) = {0};
  damaged.top_level = 1;
  ASSERT_TRUE(write_file(dir.file("graph.bin"), serialize_graph(damaged)).ok());

  testing::internal::CaptureStderr();
  e = open_engine(o);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "WARNING: " + dir.file("graph.bin") +
                     " is damaged (corrupt graph record for node 0: neighbour 1 at level 1 has no level 1 (its highest "
                     "is 0)); the collection opens without a graph index. Rebuild it with create_index().\n");
  EXPECT_EQ(e->graph->node_count(), 0u);
  ChaChaRng rng(12);
  const std::vector<float> fresh = search_test::gaussian(rng, 8, true);
  insert(*e, "fresh", fresh);
  ASSERT_TRUE(extend(*e).ok());
  EXPECT_EQ(e->graph->node_count(), 193u);
  Result<std::vector<SearchHit>> hits = e->search(widen(fresh), ann(5));
  ASSERT_TRUE(hits.ok());
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].id, "fresh");
}

// The IVF index is keyed by slot. Built while a delete waits for its
// compaction, it would be dropped by the next flush (or as stale at the next
// open); the build settles writes and compaction first.
TEST(EngineIndex, IvfBuildCompactsFirstSoTheIndexSurvives) {
  ScratchDir dir;
  const OpenOptions o = options(dir, 16);
  auto e = open_engine(o);
  fill(*e, 100, 31);
  ASSERT_TRUE(e->flush().ok());
  ASSERT_TRUE(*e->delete_id(id_for(99)));  // the last slot
  ASSERT_TRUE(*e->delete_id(id_for(5)));
  ASSERT_TRUE(e->create_coarse_index(4).ok());
  EXPECT_EQ(e->id_pool.slot_count(), 98u);
  EXPECT_EQ(e->ivf->slot_to_list.size(), 98u);
  ASSERT_TRUE(e->flush().ok());
  EXPECT_NE(e->ivf, nullptr);
  ASSERT_TRUE(e->close().ok());
  e.reset();

  testing::internal::CaptureStderr();
  e = open_engine(o);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  ASSERT_NE(e->ivf, nullptr);
  ChaChaRng qrng(1);
  const std::vector<double> q_one = widen(search_test::gaussian(qrng, 16, true));
  Result<std::vector<SearchHit>> hits = e->ivf_search(q_one, 1000,
                                                      search_test::params(200));
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 98u);
}

}  // namespace
}  // namespace mivo
