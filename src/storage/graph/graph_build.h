// Building and extending the graph index, apart from the engine: the engine
// gathers the node order and a similarity function over the nodes' codes;
// this file draws the levels, links the nodes and serialises the result into
// the bytes of graph.bin (graph_format.h).
//
// Build: every node gets a random level 0..5 (P(level >= l) = m^-l). The
// entry point goes in first; the other nodes are inserted in a shuffled
// order: the first 1024 one by one, then in rounds of an eighth of the nodes
// inserted so far, at most a fiftieth of the graph.
// A node of a round descends greedily from the entry point through the
// levels above its own, then on each of its levels walks the graph the
// earlier rounds built, ef_construction wide, and keeps from the best nodes
// it reached those not already covered by a kept one (alpha-pruning: a
// candidate is dropped when a kept node lies closer to it, by the factor
// alpha, than the new node does), up to the level's degree. The walk is
// what lets every node see nodes outside its own region, and the pruning
// keeps the links that lead there. Each chosen node then links back (up to
// twice the degree; a list beyond that is pruned the same way back to the
// degree, which leaves room for the next links back), so that every node
// can be reached. Extension: the new nodes are inserted into the
// existing graph the same way (a new entry point first); existing lists
// gain the links back only.
//
// Levels and the insertion order come from the per-thread generator seeded
// by the operating system, so two builds of the same data generally differ;
// with GraphBuildParams::draw_seed set the build is reproducible whatever
// the threads do, since each round's walks read only the earlier rounds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace mivo {

class ChaChaRng;
class GraphIndex;

// Nodes a list at levels 1..5 chooses (it holds up to twice as many with the
// links back) and base of the level distribution: max_degree / 2 when that
// is at least 5, else 4.
uint64_t graph_upper_degree(uint64_t max_degree);
// Nodes a level-0 list chooses: min(max_degree, 127).
uint64_t graph_level0_degree(uint64_t max_degree);
// Longest level-0 list: twice the chosen ones, room for the links back from
// the nodes that chose it (reverse links).
uint64_t graph_level0_capacity(uint64_t max_degree);

// A level from a uniform u in [0, 1): trunc(-ln(u) / ln(m)) capped at 5
// (u = 0 gives 5).
uint32_t graph_level_of(double u, uint64_t m);
// A level from rng's 52-bit uniform.
uint32_t draw_graph_level(ChaChaRng& rng, uint64_t m);

// The k candidates with the highest similarity, as node numbers ascending.
// All of them when k >= their count; none when k is 0. Ties at the cut keep
// an unspecified one. Similarities are compared in a total order with NaN
// lowest, so a NaN never displaces a number.
std::vector<uint32_t> select_closest(std::vector<std::pair<uint32_t, double>> candidates, uint64_t k);

// Scores `node` against each candidate: one (candidate, similarity) per
// candidate, in order; higher is more similar. Called from worker threads at
// once, so it must only read shared state.
using GraphSimilarity =
    std::function<std::vector<std::pair<uint32_t, double>>(uint32_t node, std::span<const uint32_t> candidates)>;

// The same similarity written into a caller's buffer: out[i] is the
// similarity of `node` to candidates[i]. Called from worker threads at once,
// so it must only read shared state.
class GraphScorer {
 public:
  virtual ~GraphScorer() = default;
  virtual void score(uint32_t node, std::span<const uint32_t> candidates, double* out) const = 0;
  // The similarity the pruning compares nodes by (every distance of one
  // pruning comes from it); by default score's.
  virtual void score_for_pruning(uint32_t node, std::span<const uint32_t> candidates, double* out) const {
    score(node, candidates, out);
  }
  // Whether score_for_pruning gives score's values, so that the pruning
  // may take the similarities a walk already has.
  virtual bool prunes_by_score() const { return true; }
};

// A graph in memory: per node its level and, per level 0..level, its
// neighbour list (ascending).
class GraphLayout {
 public:
  GraphLayout() = default;
  explicit GraphLayout(std::vector<uint32_t> levels);

  uint64_t node_count() const { return levels_.size(); }
  uint32_t level(uint32_t node) const { return levels_[node]; }
  const std::vector<uint32_t>& levels() const { return levels_; }
  // The node's list at `level`; the node must live there (level <= level(node)).
  std::vector<uint32_t>& list(uint32_t node, uint32_t level);
  const std::vector<uint32_t>& list(uint32_t node, uint32_t level) const;
  // Adds nodes at the given levels after the existing ones, with empty lists.
  void append_nodes(std::span<const uint32_t> levels);

  uint32_t entry_point = 0;
  uint32_t top_level = 0;

 private:
  void add_node(uint32_t level);
  std::vector<uint32_t> levels_;
  // lists_[l] holds the lists of the nodes whose level is at least l, in
  // node order; pos_[l - 1][node] is the node's place there (level 0 is
  // indexed by node directly).
  std::vector<std::vector<std::vector<uint32_t>>> lists_;
  std::vector<std::vector<uint32_t>> pos_;
};

// How the pruning turns a similarity into a distance: -s for a negated
// distance (l2), sqrt(2 - 2s) for a cosine-like score (ip and cosine codes).
enum class GraphSimilarityForm { cosine, negated_distance };

struct GraphBuildParams {
  uint64_t max_degree = 32;
  // Width of the walk that gathers a node's candidates on each level.
  uint64_t ef_construction = 200;
  // Accepted as before; the insertion build has no separate refinement
  // passes (the walk of each node already reaches its neighbours'
  // neighbours), so it does not change the graph.
  uint64_t n_refinements = 5;
  // When set, the insertion order comes from a generator seeded by it
  // instead of the per-thread generator, so a build is reproducible
  // whatever the threads do (tests).
  std::optional<uint64_t> draw_seed = std::nullopt;
  // Pruning factor: a candidate is covered by a kept node n when
  // alpha * distance(n, c) <= distance(node, c). 1 keeps the fewest links;
  // larger values keep more of the longer ones.
  double alpha = 1.2;
  GraphSimilarityForm form = GraphSimilarityForm::cosine;
  // When set, similarity(x, y) / candidate_scale(y) is the score the form
  // applies to (the ip similarity carries the candidate's norm).
  std::function<double(uint32_t node)> candidate_scale = {};
};

// Draws the levels of nodes first_node .. first_node + count - 1 in order
// from `rng` and picks the entry point: a node whose level is at least the
// running maximum before it becomes the entry point. The running maximum
// starts at `top` and the entry point at `entry` (0 and 0 for a new graph);
// both are updated.
std::vector<uint32_t> draw_graph_levels(uint64_t count, uint64_t first_node, uint64_t m, ChaChaRng& rng,
                                        uint32_t& top, uint32_t& entry);

// Links a new graph of `levels.size()` nodes (levels given, entry and top as
// draw_graph_levels left them). Parallel on the worker pool.
GraphLayout build_graph(std::vector<uint32_t> levels, uint32_t entry, uint32_t top,
                        const GraphBuildParams& params, const GraphScorer& scorer);
GraphLayout build_graph(std::vector<uint32_t> levels, uint32_t entry, uint32_t top,
                        const GraphBuildParams& params, const GraphSimilarity& similarity);

// Adds nodes old_count .. with `new_levels` to `graph` (whose entry point
// and top level are updated as draw_graph_levels does when the caller drew
// the levels with them): links the new nodes on every level where one lives
// and adds reverse links from their neighbours, pruning a list that passes
// its capacity. Existing nodes' lists are not otherwise changed.
void extend_graph(GraphLayout& graph, std::span<const uint32_t> new_levels, uint32_t entry, uint32_t top,
                  const GraphBuildParams& params, const GraphScorer& scorer);
void extend_graph(GraphLayout& graph, std::span<const uint32_t> new_levels, uint32_t entry, uint32_t top,
                  const GraphBuildParams& params, const GraphSimilarity& similarity);

// The adjacency of a mapped graph; a list that cannot be read is empty.
GraphLayout read_graph(const GraphIndex& graph);

// The bytes of graph.bin for the layout.
std::string serialize_graph(const GraphLayout& graph);

// Appends the unsigned LEB128 form of v.
void put_varint32(std::string& out, uint32_t v);

}  // namespace mivo
