// Seeded mutations of a small valid graph.bin: every truncation, bit flips,
// inflated counts and offsets, spliced records. Each mutated file is
// validated, opened and, when it opens as a graph, read list by list,
// searched, extended by a few nodes as update_index extends it, saved and
// searched again; nothing may crash, throw or read outside the file (the
// sanitizer build runs this). Every file the loader accepts goes the whole
// way. A failure prints its round.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <span>
#include <vector>

#include "common/coding.h"
#include "common/file.h"
#include "common/rng.h"
#include "storage/graph/graph_build.h"
#include "storage/graph/graph_index.h"
#include "storage/graph/graph_search.h"
#include "storage/storage_backend.h"
#include "test_support.h"

namespace mivo {
namespace {

class IndexScorer : public GraphNodeScorer {
 public:
  double score(uint32_t node) override { return double(node % 7) - 0.5 * double(node % 3); }
};

std::string good_graph() {
  std::vector<uint32_t> levels{2, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  GraphLayout g(levels);
  const uint32_t n = static_cast<uint32_t>(levels.size());
  for (uint32_t v = 0; v < n; ++v) {
    for (uint32_t l = 0; l <= levels[v]; ++l) {
      for (uint32_t w = 0; w < n; ++w) {
        if (w != v && levels[w] >= l && (v * 7 + w * 3 + l) % 3 != 0) g.list(v, l).push_back(w);
      }
    }
  }
  g.entry_point = 0;
  g.top_level = 2;
  return serialize_graph(g);
}

// Uses a file that validates the way every reader would.
void exercise(const test::ScratchDir& dir, const std::string& bytes) {
  const bool accepted = GraphIndex::validate(bytes).ok();
  ASSERT_TRUE(write_file(dir.file("graph.bin"), bytes).ok());
  // Only a refused file prints its warning.
  if (!accepted) testing::internal::CaptureStderr();
  Result<GraphIndex> g = GraphIndex::open(std::make_shared<LocalStorageBackend>(dir.path()), dir.path());
  if (!accepted) (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g->mapped(), accepted);
  for (uint32_t v = 0; v <= g->node_count(); ++v) {
    for (uint32_t l = 0; l < 7; ++l) {
      Result<std::vector<uint32_t>> nbrs = g->neighbors(v, l);
      if (nbrs.ok()) {
        for (uint32_t w : *nbrs) EXPECT_LT(w, g->node_count());
      }
    }
    (void)g->node_level(v);
  }
  IndexScorer scorer;
  for (uint64_t ef : {1, 5, 64}) {
    for (const GraphHit& h : search_graph(*g, scorer, ef)) EXPECT_LT(h.node, g->node_count());
  }
  if (g->node_count() == 0) {
    (void)read_graph(*g);
    return;
  }
  // The extension of update_index: the graph copied into a layout, new nodes
  // drawn after the old entry point and top level, linked, saved (which
  // checks the bytes it writes) and searched.
  GraphLayout layout = read_graph(*g);
  const uint64_t n0 = g->node_count();
  uint32_t top = g->top_level(), entry = g->entry_point();
  ChaChaRng rng(n0 * 31 + bytes.size());
  const std::vector<uint32_t> levels = draw_graph_levels(3, n0, 2, rng, top, entry);
  GraphBuildParams params;
  params.max_degree = 4;
  params.ef_construction = 8;
  params.draw_seed = 7;
  extend_graph(layout, levels, entry, top, params, [](uint32_t node, std::span<const uint32_t> candidates) {
    std::vector<std::pair<uint32_t, double>> out;
    for (uint32_t c : candidates) out.emplace_back(c, -std::abs(double(node) - double(c)));
    return out;
  });
  const Status saved = g->save(serialize_graph(layout));
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  ASSERT_EQ(g->node_count(), n0 + 3);
  for (const GraphHit& h : search_graph(*g, scorer, 16)) EXPECT_LT(h.node, g->node_count());
}

TEST(GraphFuzz, MutatedFilesNeverCrash) {
  const std::string good = good_graph();
  ASSERT_TRUE(GraphIndex::validate(good).ok());
  test::ScratchDir dir;
  for (size_t len = 0; len < good.size(); ++len) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(GraphIndex::validate(std::string_view(good).substr(0, len)).ok());
    if (len % 7 == 0) exercise(dir, good.substr(0, len));
  }
  std::mt19937_64 rng(20261212);
  const uint64_t n = load_u32(good.data() + 4);
  for (int round = 0; round < 20000; ++round) {
    SCOPED_TRACE(round);
    std::string bytes = good;
    const int kind = static_cast<int>(rng() % 5);
    if (kind == 0) {  // bit flips
      for (int i = 0; i < 1 + int(rng() % 4); ++i) bytes[rng() % bytes.size()] ^= char(1 << (rng() % 8));
    } else if (kind == 1) {  // an offset table entry set anywhere
      store_u64(bytes.data() + 16 + 8 * (rng() % (n + 1)), rng() % (bytes.size() * 2 + 1));
    } else if (kind == 2) {  // a header field inflated, or small (another entry point or top level)
      const uint64_t value = rng() % 2 ? rng() : rng() % 16;
      store_u32(bytes.data() + 4 + 4 * (rng() % 3), static_cast<uint32_t>(value));
    } else if (kind == 3) {  // a splice of two places
      const size_t a = rng() % bytes.size(), b = rng() % bytes.size(), len = rng() % 16;
      for (size_t i = 0; i < len && a + i < bytes.size() && b + i < bytes.size(); ++i) bytes[a + i] = bytes[b + i];
    } else {  // cut or extended
      if (rng() % 2) {
        bytes.resize(rng() % bytes.size());
      } else {
        bytes.append(rng() % 40, char(rng()));
      }
    }
    if (round % 20 == 0 || GraphIndex::validate(bytes).ok()) exercise(dir, bytes);
  }
}

}  // namespace
}  // namespace mivo
