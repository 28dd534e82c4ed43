#include "storage/graph/graph_build.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/coding.h"
#include "common/error.h"
#include "common/parallel.h"
#include "common/rng.h"
#include "storage/graph/graph_format.h"
#include "storage/graph/graph_index.h"

namespace mivo {

namespace {

constexpr uint32_t kNoPos = std::numeric_limits<uint32_t>::max();

// Worker pool grain: a node's list costs hundreds of similarity scores, so
// small tasks balance well.
constexpr size_t kNodeGrain = 16;

std::vector<uint32_t> sorted_copy(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A set of node numbers for one node's candidates, kept per thread: a bit
// per node (128 KiB per million nodes, so the random tests stay in the
// core's cache), cleared through the items of the previous round.
// Insertion order is kept in items().
class CandidateSet {
 public:
  static CandidateSet& for_thread() {
    thread_local CandidateSet set;
    return set;
  }
  void begin(uint64_t node_count) {
    for (uint32_t v : items_) bits_[v >> 6] &= ~(uint64_t{1} << (v & 63));
    items_.clear();
    const uint64_t words = (node_count + 63) / 64;
    if (bits_.size() < words) bits_.resize(words, 0);
  }
  void insert(uint32_t v) {
    uint64_t& word = bits_[v >> 6];
    const uint64_t bit = uint64_t{1} << (v & 63);
    if (word & bit) return;
    word |= bit;
    items_.push_back(v);
  }
  size_t size() const { return items_.size(); }
  const std::vector<uint32_t>& items() const { return items_; }

 private:
  std::vector<uint64_t> bits_;
  std::vector<uint32_t> items_;
};

// Similarity order used for every selection: higher first, NaN below all.
bool more_similar(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// The nodes of `graph` whose level is at least `level`, in node order.
std::vector<uint32_t> level_members(const GraphLayout& graph, uint32_t level) {
  std::vector<uint32_t> out;
  for (uint64_t v = 0; v < graph.node_count(); ++v) {
    if (graph.level(static_cast<uint32_t>(v)) >= level) out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

// v's first list: the best `degree` of min(ef, J - 1) distinct other members
// drawn uniformly at random.
std::vector<uint32_t> initial_list(uint32_t v, uint32_t level, const std::vector<uint32_t>& members,
                                   uint64_t node_count, const GraphBuildParams& params, uint64_t degree,
                                   const GraphSimilarity& similarity) {
  const uint64_t ef = params.ef_construction;
  const uint64_t j = members.size();
  const uint64_t target = std::min<uint64_t>(ef, j - 1);
  if (target == 0) return {};
  CandidateSet& set = CandidateSet::for_thread();
  set.begin(node_count);
  if (target == j - 1) {
    // Every other member: drawing would only find them all, slowly.
    for (uint32_t w : members) {
      if (w != v) set.insert(w);
    }
  } else {
    std::optional<ChaChaRng> seeded;
    if (params.draw_seed) {
      seeded.emplace(*params.draw_seed ^ (uint64_t{level} << 56) ^ (uint64_t{v} * 0x9E3779B97F4A7C15ull));
    }
    ChaChaRng& rng = seeded ? *seeded : thread_rng();
    while (set.size() < target) {
      const uint32_t w = members[rng.next_below(j)];
      if (w != v) set.insert(w);
    }
  }
  return select_closest(similarity(v, set.items()), degree);
}

// The lists a refinement pass starts from and the lists before the pass
// that made them, so a pass can skip the candidates it has already scored.
struct RefineState {
  const GraphLayout* graph;
  uint32_t level;
  // Nodes from this one on are being refined; lists of nodes before it stay
  // as they are for the whole level (an extension's existing nodes).
  uint32_t first_refined;
  // Per node, its list before the last pass; empty in the first pass, when
  // nothing has been scored yet.
  const std::vector<std::vector<uint32_t>>* before;

  const std::vector<uint32_t>& current(uint32_t v) const { return graph->list(v, level); }
  // w's list one pass ago; null in the first pass.
  const std::vector<uint32_t>* previous(uint32_t w) const {
    if (before->empty()) return nullptr;
    return w >= first_refined ? &(*before)[w] : &current(w);
  }
  // Whether x was in w's list one pass ago (lists are ascending).
  bool was_listed(uint32_t w, uint32_t x) const {
    const std::vector<uint32_t>* b = previous(w);
    return b != nullptr && std::binary_search(b->begin(), b->end(), x);
  }
};

// v's list after one refinement pass: the best `degree` of its list and its
// neighbours' lists at the level. A neighbour's neighbour x reached through
// a neighbour w that were both listed one pass ago (w in v's list and x in
// w's) was a candidate of that pass already; it lost to every node of v's
// list then, and v's list has only got better since, so it is not scored
// again. This gives the lists of scoring every candidate at a fraction of
// the cost.
std::vector<uint32_t> refined_list(uint32_t v, const RefineState& st, uint64_t degree,
                                   const GraphSimilarity& similarity) {
  const std::vector<uint32_t>& own = st.current(v);
  if (own.empty()) return {};
  // The neighbours' lists lie anywhere in memory: ask for all of them (the
  // list headers, then their first entries) before walking them one by one.
  for (uint32_t w : own) {
    if (st.graph->level(w) < st.level) continue;
    __builtin_prefetch(&st.current(w));
    if (const std::vector<uint32_t>* b = st.previous(w)) __builtin_prefetch(b);
  }
  for (uint32_t w : own) {
    if (st.graph->level(w) < st.level) continue;
    __builtin_prefetch(st.current(w).data());
    if (const std::vector<uint32_t>* b = st.previous(w)) __builtin_prefetch(b->data());
  }
  CandidateSet& set = CandidateSet::for_thread();
  set.begin(st.graph->node_count());
  for (uint32_t w : own) {
    if (w != v) set.insert(w);
  }
  for (uint32_t w : own) {
    if (st.graph->level(w) < st.level) continue;  // only a damaged file links so
    const std::vector<uint32_t>* old_list = st.was_listed(v, w) ? st.previous(w) : nullptr;
    if (old_list == nullptr) {
      for (uint32_t x : st.current(w)) {
        if (x != v) set.insert(x);
      }
      continue;
    }
    // Both lists ascend: one merge walk finds the entries that are new.
    auto o = old_list->begin();
    for (uint32_t x : st.current(w)) {
      while (o != old_list->end() && *o < x) ++o;
      if (x == v || (o != old_list->end() && *o == x)) continue;
      set.insert(x);
    }
  }
  return select_closest(similarity(v, set.items()), degree);
}

// Initial lists, then the refinement passes, for the members at positions
// [first, J) of one level; each pass reads the lists of the pass before.
void link_level(GraphLayout& graph, uint32_t level, const std::vector<uint32_t>& members, size_t first,
                const GraphBuildParams& params, uint64_t degree, const GraphSimilarity& similarity) {
  const size_t count = members.size() - first;
  std::vector<std::vector<uint32_t>> next(count);
  parallel_for(
      0, count,
      [&](size_t i) {
        next[i] = initial_list(members[first + i], level, members, graph.node_count(), params, degree, similarity);
      },
      kNodeGrain);
  for (size_t i = 0; i < count; ++i) graph.list(members[first + i], level) = std::move(next[i]);
  std::vector<std::vector<uint32_t>> before;
  const RefineState st{&graph, level, count == 0 ? 0 : members[first], &before};
  for (uint64_t r = 0; r < params.n_refinements; ++r) {
    parallel_for(
        0, count, [&](size_t i) { next[i] = refined_list(members[first + i], st, degree, similarity); },
        kNodeGrain);
    if (before.empty()) before.resize(graph.node_count());
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
      std::vector<uint32_t>& list = graph.list(members[first + i], level);
      changed |= list != next[i];
      before[members[first + i]] = std::move(list);
      list = std::move(next[i]);
    }
    // A pass that changed nothing would be repeated exactly by every
    // further pass.
    if (!changed) break;
  }
}

// One level of a new graph: each list gains the nodes that list it, keeping
// the `cap` most similar of both. Without the reverse links a node is reached
// only through the nodes that happen to choose it. On random vectors in 64
// dimensions a walk of width 128 then misses one true neighbour in ten (one
// in thirty with them); on clustered data the upper levels without them
// split into groups of clusters that a walk cannot leave (recall 0.90
// instead of 0.965 at 60,000 vectors around 1,000 centres).
void merge_reverse_links(GraphLayout& graph, uint32_t level, const std::vector<uint32_t>& members, uint64_t cap,
                         const GraphSimilarity& similarity) {
  std::vector<std::vector<uint32_t>> reverse(graph.node_count());
  for (uint32_t v : members) {
    for (uint32_t w : graph.list(v, level)) reverse[w].push_back(v);
  }
  std::vector<std::vector<uint32_t>> next(members.size());
  parallel_for(
      0, members.size(),
      [&](size_t i) {
        const uint32_t v = members[i];
        CandidateSet& set = CandidateSet::for_thread();
        set.begin(graph.node_count());
        for (uint32_t w : graph.list(v, level)) set.insert(w);
        for (uint32_t w : reverse[v]) {
          if (w != v) set.insert(w);
        }
        next[i] = set.size() <= cap ? sorted_copy(set.items()) : select_closest(similarity(v, set.items()), cap);
      },
      kNodeGrain);
  for (size_t i = 0; i < members.size(); ++i) graph.list(members[i], level) = std::move(next[i]);
}

}  // namespace

uint64_t graph_upper_degree(uint64_t max_degree) {
  const uint64_t half = max_degree / 2;
  return half >= 5 ? half : 4;
}

uint64_t graph_level0_degree(uint64_t max_degree) { return std::min<uint64_t>(max_degree, 127); }

uint64_t graph_level0_capacity(uint64_t max_degree) { return 2 * graph_level0_degree(max_degree); }

uint32_t graph_level_of(double u, uint64_t m) {
  if (u <= 0.0) return graph_format::kMaxLevel;
  double x = -std::log(u) / std::log(static_cast<double>(m));
  if (!(x >= 0.0)) x = 0.0;
  if (x > 4294967295.0) x = 4294967295.0;
  const auto level = static_cast<uint32_t>(x);
  return std::min(level, graph_format::kMaxLevel);
}

uint32_t draw_graph_level(ChaChaRng& rng, uint64_t m) { return graph_level_of(rng.next_f64_52(), m); }

std::vector<uint32_t> select_closest(std::vector<std::pair<uint32_t, double>> candidates, uint64_t k) {
  if (k == 0) return {};
  const auto by_similarity = [](const std::pair<uint32_t, double>& a, const std::pair<uint32_t, double>& b) {
    return more_similar(a.second, b.second);
  };
  if (k < candidates.size()) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(k - 1), candidates.end(),
                     by_similarity);
    candidates.resize(k);
  }
  std::vector<uint32_t> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(c.first);
  std::sort(out.begin(), out.end());
  return out;
}

GraphLayout::GraphLayout(std::vector<uint32_t> levels) {
  lists_.resize(1);
  for (uint32_t l : levels) add_node(l);
}

void GraphLayout::add_node(uint32_t level) {
  MIVO_CHECK(level <= graph_format::kMaxLevel, "GraphLayout: level above 5");
  const auto node = static_cast<uint32_t>(levels_.size());
  levels_.push_back(level);
  if (lists_.empty()) lists_.resize(1);
  lists_[0].emplace_back();
  if (lists_.size() < uint64_t{level} + 1) lists_.resize(uint64_t{level} + 1);
  if (pos_.size() < level) pos_.resize(level);
  for (auto& p : pos_) p.resize(levels_.size(), kNoPos);
  for (uint32_t l = 1; l <= level; ++l) {
    pos_[l - 1][node] = static_cast<uint32_t>(lists_[l].size());
    lists_[l].emplace_back();
  }
}

void GraphLayout::append_nodes(std::span<const uint32_t> levels) {
  for (uint32_t l : levels) add_node(l);
}

std::vector<uint32_t>& GraphLayout::list(uint32_t node, uint32_t level) {
  return const_cast<std::vector<uint32_t>&>(static_cast<const GraphLayout*>(this)->list(node, level));
}

const std::vector<uint32_t>& GraphLayout::list(uint32_t node, uint32_t level) const {
  MIVO_CHECK(node < levels_.size() && level <= levels_[node], "GraphLayout: node does not live on that level");
  if (level == 0) return lists_[0][node];
  return lists_[level][pos_[level - 1][node]];
}

std::vector<uint32_t> draw_graph_levels(uint64_t count, uint64_t first_node, uint64_t m, ChaChaRng& rng,
                                        uint32_t& top, uint32_t& entry) {
  std::vector<uint32_t> levels;
  levels.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t level = draw_graph_level(rng, m);
    if (level >= top) entry = static_cast<uint32_t>(first_node + i);
    top = std::max(top, level);
    levels.push_back(level);
  }
  return levels;
}

GraphLayout build_graph(std::vector<uint32_t> levels, uint32_t entry, uint32_t top,
                        const GraphBuildParams& params, const GraphSimilarity& similarity) {
  GraphLayout graph(std::move(levels));
  graph.entry_point = entry;
  graph.top_level = top;
  const uint64_t m = graph_upper_degree(params.max_degree);
  const uint64_t deg0 = graph_level0_degree(params.max_degree);
  for (uint32_t level = 0; level <= top; ++level) {
    const std::vector<uint32_t> members = level_members(graph, level);
    if (members.size() < 2) continue;
    link_level(graph, level, members, 0, params, level == 0 ? deg0 : m, similarity);
    merge_reverse_links(graph, level, members, level == 0 ? graph_level0_capacity(params.max_degree) : 2 * m,
                        similarity);
  }
  return graph;
}

void extend_graph(GraphLayout& graph, std::span<const uint32_t> new_levels, uint32_t entry, uint32_t top,
                  const GraphBuildParams& params, const GraphSimilarity& similarity) {
  const auto old_count = static_cast<uint32_t>(graph.node_count());
  graph.append_nodes(new_levels);
  graph.entry_point = entry;
  graph.top_level = top;
  const uint64_t m = graph_upper_degree(params.max_degree);
  const uint64_t deg0 = graph_level0_degree(params.max_degree);
  for (uint32_t level = 0; level <= top; ++level) {
    const std::vector<uint32_t> members = level_members(graph, level);
    // Members are in node order, so the new ones are the tail.
    const size_t first =
        static_cast<size_t>(std::lower_bound(members.begin(), members.end(), old_count) - members.begin());
    if (first == members.size() || members.size() < 2) continue;
    const uint64_t degree = level == 0 ? deg0 : m;
    // Lists of existing nodes gain reverse links up to what a build leaves.
    const uint64_t capacity = level == 0 ? graph_level0_capacity(params.max_degree) : 2 * m;
    link_level(graph, level, members, first, params, degree, similarity);
    // Reverse links, one new node after another, so each trim sees the
    // links added before it.
    for (size_t i = first; i < members.size(); ++i) {
      const uint32_t b = members[i];
      const std::vector<uint32_t> out = graph.list(b, level);
      for (uint32_t w : out) {
        if (graph.level(w) < level) continue;
        std::vector<uint32_t>& wl = graph.list(w, level);
        const auto at = std::lower_bound(wl.begin(), wl.end(), b);
        if (at != wl.end() && *at == b) continue;
        wl.insert(at, b);
        if (wl.size() > capacity) wl = select_closest(similarity(w, wl), capacity);
      }
    }
  }
}

GraphLayout read_graph(const GraphIndex& index) {
  const uint64_t n = index.node_count();
  std::vector<uint32_t> levels(n);
  for (uint64_t v = 0; v < n; ++v) levels[v] = std::min(index.node_level(static_cast<uint32_t>(v)), graph_format::kMaxLevel);
  GraphLayout graph(std::move(levels));
  graph.entry_point = index.entry_point();
  graph.top_level = index.top_level();
  std::vector<uint32_t> nbrs;
  for (uint64_t v = 0; v < n; ++v) {
    const auto node = static_cast<uint32_t>(v);
    for (uint32_t l = 0; l <= graph.level(node); ++l) {
      if (index.neighbors_into(node, l, nbrs)) graph.list(node, l) = nbrs;
    }
  }
  return graph;
}

void put_varint32(std::string& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::string serialize_graph(const GraphLayout& graph) {
  const uint64_t n = graph.node_count();
  MIVO_CHECK(n <= std::numeric_limits<uint32_t>::max(), "serialize_graph: more nodes than a u32 counts");
  std::string area;
  std::vector<uint64_t> offsets;
  offsets.reserve(n + 1);
  offsets.push_back(0);
  for (uint64_t v = 0; v < n; ++v) {
    const auto node = static_cast<uint32_t>(v);
    const uint32_t level = graph.level(node);
    put_u32(area, level + 1);
    for (uint32_t l = 0; l <= level; ++l) {
      const std::vector<uint32_t>& list = graph.list(node, l);
      put_u32(area, static_cast<uint32_t>(list.size()));
      uint32_t prev = 0;
      for (uint32_t w : list) {
        put_varint32(area, w - prev);
        prev = w;
      }
    }
    offsets.push_back(area.size());
  }
  std::string out;
  out.reserve(graph_format::node_area_start(n) + area.size());
  out.append(graph_format::kMagic);
  put_u32(out, static_cast<uint32_t>(n));
  put_u32(out, graph.entry_point);
  put_u32(out, graph.top_level);
  for (uint64_t o : offsets) put_u64(out, o);
  out.append(area);
  return out;
}

}  // namespace mivo
