// The search core's choice of road, on hand-made graphs: a graph that is
// walked must give the walk's answer, one that disagrees with graph_ids (or
// the index state) must not be walked, a small filter goes exhaustive, and
// vectors written after the build are merged in.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <optional>

#include "engine_search_test_util.h"
#include "storage/graph/graph_build.h"
#include "storage/graph/graph_index.h"

namespace mivo::search_test {
namespace {

// A one-level graph over `nodes` nodes (node i = slot i); `link` says
// whether node a lists node b.
template <class Link>
void install_graph(Engine& e, uint32_t nodes, Link link, uint64_t list_size = 16) {
  GraphLayout layout(std::vector<uint32_t>(nodes, 0));
  for (uint32_t a = 0; a < nodes; ++a) {
    for (uint32_t b = 0; b < nodes; ++b) {
      if (a != b && link(a, b)) layout.list(a, 0).push_back(b);
    }
  }
  layout.entry_point = 0;
  layout.top_level = 0;
  ASSERT_TRUE(e.graph->save(serialize_graph(layout)).ok());
  e.graph_ids.slots.resize(nodes);
  std::iota(e.graph_ids.slots.begin(), e.graph_ids.slots.end(), 0u);
  IndexState st;
  st.max_degree = 16;
  st.search_list_size = list_size;
  st.indexed_nodes = nodes;
  e.manifest.index_state = st;
}

SearchParams ann(uint64_t top_k, const MetadataFilter* filter = nullptr) {
  SearchParams p = params(top_k, filter);
  p.use_ann = true;
  return p;
}

struct GraphFixture {
  ScratchDir dir;
  std::unique_ptr<Engine> e;
  std::vector<double> q;

  explicit GraphFixture(bool linked) {
    e = open_engine(options(dir, 16));
    fill(*e, 200, 21, true, [](size_t i) { return i < 5 ? std::string(R"({"few": 1})") : std::string("{}"); },
         [](size_t) { return std::optional<std::string>(); });
    if (linked) {
      install_graph(*e, 200, [](uint32_t, uint32_t) { return true; }, 256);
    } else {
      install_graph(*e, 200, [](uint32_t, uint32_t) { return false; });  // only the entry is reachable
    }
    ChaChaRng rng(8);
    q = widen(gaussian(rng, 16, true));
  }
};

TEST(EngineSearch, CompleteGraphFindsWhatTheScanFinds) {
  GraphFixture f(true);
  auto walked = f.e->search(f.q, ann(10));
  auto scanned = f.e->search(f.q, params(10));
  ASSERT_TRUE(walked.ok() && scanned.ok());
  EXPECT_EQ(ids_of(*walked), ids_of(*scanned));
}

TEST(EngineSearch, WalkReachesOnlyWhatTheGraphLinks) {
  GraphFixture f(false);
  auto walked = f.e->search(f.q, ann(10));
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(ids_of(*walked), std::vector<std::string>{"v0"});
  EXPECT_EQ(f.e->search(f.q, params(10))->size(), 10u) << "use_ann false scans";
}

TEST(EngineSearch, GraphThatDisagreesWithItsListsIsNotWalked) {
  struct Case {
    const char* name;
    void (*damage)(Engine&);
  } cases[] = {
      {"graph_ids shorter than the node count",
       [](Engine& e) {
         e.graph_ids.slots.pop_back();
         e.manifest.index_state->indexed_nodes = e.graph_ids.slots.size();
       }},
      {"graph_ids longer than the node count",
       [](Engine& e) {
         e.graph_ids.slots.push_back(3);
         e.manifest.index_state->indexed_nodes = e.graph_ids.slots.size();
       }},
      // Slots are checked as the walk scores them: the entry's slot is
      // scored by every walk.
      {"a slot past the record files", [](Engine& e) { e.graph_ids.slots[0] = 100000; }},
      {"a slot past the id pool", [](Engine& e) { e.graph_ids.slots[0] = 200; }},
      {"indexed_nodes differs", [](Engine& e) { e.manifest.index_state->indexed_nodes = 10; }},
      {"no index state", [](Engine& e) { e.manifest.index_state.reset(); }},
      {"graph unmapped", [](Engine& e) { e.graph->unmap(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFixture f(false);
    c.damage(*f.e);
    auto hits = f.e->search(f.q, ann(10));
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hits->size(), 10u) << "the exhaustive scan answers";
    const MetadataFilter all = *json::parse(R"({})");
    hits = f.e->search(f.q, ann(10, &all));
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hits->size(), 10u) << "the exhaustive scan answers a filtered search too";
  }
}

TEST(EngineSearch, SmallFilterGoesExhaustiveLargeOneWalks) {
  GraphFixture f(false);
  // 5 matches of 200 live: below 200 / 20 = 10, so the scan answers.
  const MetadataFilter few = *json::parse(R"({"few": 1})");
  auto hits = f.e->search(f.q, ann(10, &few));
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 5u);
  // Everything matches: the walk answers, and only the entry is reachable.
  const MetadataFilter all = *json::parse(R"({})");
  hits = f.e->search(f.q, ann(10, &all));
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(ids_of(*hits), std::vector<std::string>{"v0"});
  // A filter that matches nothing returns nothing.
  const MetadataFilter none = *json::parse(R"({"few": 2})");
  EXPECT_TRUE(f.e->search(f.q, ann(10, &none))->empty());
}

TEST(EngineSearch, DeltaSlotsAreMerged) {
  GraphFixture f(false);
  // A vector equal to the query, written after the build.
  BatchRow row;
  row.id = "late";
  row.vector.assign(f.q.begin(), f.q.end());
  ASSERT_TRUE(f.e->insert_batch({row}, WriteMode::insert).ok());
  const uint32_t slot = *f.e->id_pool.lookup("late");
  if (f.e->delta_ids.slots.empty()) f.e->delta_ids.slots.push_back(slot);
  auto hits = f.e->search(f.q, ann(2));
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, "late");
  EXPECT_EQ((*hits)[1].id, "v0");
}

TEST(EngineSearch, HugeWidthsAndTopK) {
  GraphFixture f(true);
  SearchParams p = ann(std::numeric_limits<uint64_t>::max());
  p.ann_search_list_size = std::numeric_limits<uint64_t>::max();
  auto hits = f.e->search(f.q, p);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 200u);
}

// The list size is the level-0 width: on a path that leads from node 0
// down through every other node in rising score order to the best one, a
// width of 1 stops at the first step down, and a width covering the path
// walks it to its end. Absent, the index's own list size holds.
TEST(EngineSearch, ListSizeWidensTheLevelZeroWalk) {
  GraphFixture f(false);
  auto all = f.e->search(f.q, params(200));  // the code scores the walk sees, best first
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 200u);
  std::vector<uint32_t> path{0};
  for (auto it = all->rbegin(); it != all->rend(); ++it) {
    const uint32_t slot = *f.e->id_pool.lookup(it->id);
    if (slot != 0) path.push_back(slot);
  }
  const std::string best = all->front().id;
  ASSERT_NE(best, "v0");
  std::vector<uint32_t> pos(200);
  for (uint32_t i = 0; i < 200; ++i) pos[path[i]] = i;
  install_graph(*f.e, 200, [&](uint32_t a, uint32_t b) { return pos[a] + 1 == pos[b] || pos[b] + 1 == pos[a]; },
                /*list_size=*/1);
  struct Case {
    std::optional<uint64_t> list_size;
    std::string top;
  } cases[] = {{std::nullopt, "v0"}, {1, "v0"}, {200, best}, {4096, best}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list_size ? std::to_string(*c.list_size) : "absent");
    SearchParams p = ann(1);
    p.ann_search_list_size = c.list_size;
    auto hits = f.e->search(f.q, p);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].id, c.top);
  }
}

TEST(EngineSearch, AutomaticRuleNeedsTenThousandLiveVectors) {
  GraphFixture f(true);
  EXPECT_FALSE(f.e->auto_use_ann()) << "200 live vectors";
}

}  // namespace
}  // namespace mivo::search_test
