#include "storage/graph/graph_build.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "common/coding.h"
#include "common/error.h"
#include "common/parallel.h"
#include "common/rng.h"
#include "quantizer/aligned_buffer.h"
#include "storage/graph/graph_format.h"
#include "storage/graph/graph_index.h"

namespace mivo {

namespace {

constexpr uint32_t kNoPos = std::numeric_limits<uint32_t>::max();

// Worker pool grain: inserting a node costs thousands of similarity scores,
// so small tasks balance well.
constexpr size_t kNodeGrain = 4;

// Nodes inserted per round: a node of a round walks the graph as the rounds
// before left it and does not see the nodes of its own round, so the first
// nodes go in one at a time and a round then takes an eighth of the nodes
// inserted so far, at most a fiftieth of the graph.
constexpr uint64_t kOneByOne = 1024;
constexpr uint64_t kRoundGrowth = 8;
constexpr uint64_t kRoundShare = 50;

// Links back per bucket of targets, and the most buckets a round uses.
constexpr size_t kLinksPerBucket = 512;
constexpr size_t kMaxBuckets = 1024;

// Kept nodes a pruned candidate is scored against at a time.
constexpr size_t kCoverChunk = 8;

// Similarity order used for every selection: higher first, NaN below all.
bool more_similar(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

struct Scored {
  double sim;
  uint32_t node;
};

// Best first, ties by the lower node, so every selection is reproducible.
bool scored_before(const Scored& a, const Scored& b) {
  if (more_similar(a.sim, b.sim)) return true;
  if (more_similar(b.sim, a.sim)) return false;
  return a.node < b.node;
}

// Visited marks of one walk, kept per thread: a bit per node (128 KiB per
// million nodes, so the tests stay in the core's cache), cleared through the
// nodes the walk before marked.
class VisitMarks {
 public:
  static VisitMarks& for_thread() {
    thread_local VisitMarks marks;
    return marks;
  }
  void begin(uint64_t node_count) {
    for (uint32_t v : marked_) bits_[v >> 6] = 0;
    marked_.clear();
    const uint64_t words = (node_count + 63) / 64;
    if (bits_.size() < words) bits_.resize(words, 0);
  }
  // True the first time `v` is seen in this walk.
  bool first_visit(uint32_t v) {
    uint64_t& word = bits_[v >> 6];
    const uint64_t bit = uint64_t{1} << (v & 63);
    if (word & bit) return false;
    word |= bit;
    marked_.push_back(v);
    return true;
  }

 private:
  std::vector<uint64_t> bits_;
  std::vector<uint32_t> marked_;
};

// The lists while nodes are inserted: level 0 in one flat array (a fixed
// number of entries per node, its length first, so a walk reads a list and
// its length from one place without following a pointer), the upper levels
// in the layout. Lists are kept unordered until write_back sorts them.
class BuildLists {
 public:
  BuildLists(GraphLayout& graph, uint64_t cap0) : graph_(graph) {
    const uint64_t n = graph.node_count();
    uint64_t cap = cap0;
    for (uint64_t v = 0; v < n; ++v) cap = std::max<uint64_t>(cap, graph.list(static_cast<uint32_t>(v), 0).size());
    // The length, then one more than the capacity: a list takes a link
    // back before it is pruned.
    stride_ = cap + 2;
    data_.assign(n * stride_, 0);
    for (uint64_t v = 0; v < n; ++v) {
      std::vector<uint32_t>& list = graph.list(static_cast<uint32_t>(v), 0);
      set(static_cast<uint32_t>(v), 0, list);
      std::vector<uint32_t>().swap(list);
    }
  }
  std::span<const uint32_t> get(uint32_t node, uint32_t level) const {
    if (level == 0) {
      const uint32_t* at = data_.data() + node * stride_;
      return {at + 1, at[0]};
    }
    return graph_.list(node, level);
  }
  // Starts fetching the level-0 list of `node` into the cache.
  void prefetch(uint32_t node) const {
    const uint32_t* at = data_.data() + node * stride_;
    for (size_t k = 0; k < stride_; k += 16) __builtin_prefetch(at + k);
  }
  void set(uint32_t node, uint32_t level, std::span<const uint32_t> list) {
    if (level == 0) {
      uint32_t* at = data_.data() + node * stride_;
      std::copy(list.begin(), list.end(), at + 1);
      at[0] = static_cast<uint32_t>(list.size());
      return;
    }
    graph_.list(node, level).assign(list.begin(), list.end());
  }
  // Appends `v` unless the list holds it; the list's new length.
  size_t add(uint32_t node, uint32_t level, uint32_t v) {
    const std::span<const uint32_t> list = get(node, level);
    if (std::find(list.begin(), list.end(), v) != list.end()) return list.size();
    if (level == 0) {
      uint32_t* at = data_.data() + node * stride_;
      at[1 + at[0]] = v;
      return ++at[0];
    }
    graph_.list(node, level).push_back(v);
    return list.size() + 1;
  }
  // Level 0 back into the layout; every list ascending.
  void write_back() {
    parallel_for_ranges(0, graph_.node_count(), 1024, [&](size_t begin, size_t end) {
      for (size_t v = begin; v < end; ++v) {
        const auto node = static_cast<uint32_t>(v);
        std::vector<uint32_t>& list = graph_.list(node, 0);
        const std::span<const uint32_t> flat = get(node, 0);
        list.assign(flat.begin(), flat.end());
        for (uint32_t l = 0; l <= graph_.level(node); ++l) {
          std::vector<uint32_t>& x = graph_.list(node, l);
          std::sort(x.begin(), x.end());
        }
      }
    });
  }
  const GraphLayout& graph() const { return graph_; }

 private:
  GraphLayout& graph_;
  uint64_t stride_ = 0;
  // Large pages where the system gives them: walks read lists all over it.
  KernelVector<uint32_t> data_;
};

// Per-thread buffers of the scorer calls.
struct ScoreBuffers {
  std::vector<double> sims;
  std::vector<uint32_t> fresh;
  static ScoreBuffers& for_thread() {
    thread_local ScoreBuffers b;
    return b;
  }
};

// What one insertion needs besides the lists.
struct Linker {
  const GraphBuildParams& params;
  const GraphScorer& scorer;
  uint64_t deg0;
  uint64_t m;
  uint64_t cap0;

  // Below 1 the rule would drop candidates nearer to the node than to any
  // kept one; such an alpha acts as 1.
  double alpha() const { return std::max(params.alpha, 1.0); }
  uint64_t degree(uint32_t level) const { return level == 0 ? deg0 : m; }
  uint64_t capacity(uint32_t level) const { return level == 0 ? cap0 : 2 * m; }

  // Similarities of `node` to each candidate, in a per-thread buffer that
  // the next call reuses.
  const double* score(uint32_t node, std::span<const uint32_t> candidates, std::vector<double>& buf) const {
    buf.resize(candidates.size());
    if (!candidates.empty()) scorer.score(node, candidates, buf.data());
    return buf.data();
  }

  // The similarity of x to y as the pruning compares them: the candidate's
  // scale divided out, then turned into a distance (larger is farther).
  double distance(double sim, uint32_t y) const {
    const double s = params.candidate_scale ? sim / params.candidate_scale(y) : sim;
    if (params.form == GraphSimilarityForm::negated_distance) return -s;
    return std::sqrt(std::max(0.0, 2.0 - 2.0 * s));
  }

  // From candidates sorted best first: each candidate is kept unless a node
  // kept before it lies closer to it, by a factor alpha, than the node does
  // (it is reached through that node), until `keep` are kept. The links that
  // survive point in different directions, so a node far from its cluster
  // keeps a link out of it. With `fill`, the most similar of the dropped
  // candidates then fill the list up to `keep`, so that a node keeps its
  // nearest neighbours too.
  std::vector<uint32_t> prune(uint32_t v, std::span<const Scored> sorted, uint64_t keep, bool fill) const {
    struct Scratch {
      std::vector<uint32_t> kept, dropped, order;
      std::vector<double> to_v, to_kept;
    };
    thread_local Scratch s;
    s.kept.clear();
    s.dropped.clear();
    s.order.resize(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) s.order[i] = sorted[i].node;
    s.to_v.resize(sorted.size());
    if (scorer.prunes_by_score()) {
      for (size_t i = 0; i < sorted.size(); ++i) s.to_v[i] = sorted[i].sim;
    } else if (!s.order.empty()) {
      scorer.score_for_pruning(v, s.order, s.to_v.data());
    }
    const double a = alpha();
    for (size_t k = 0; k < s.order.size() && s.kept.size() < keep; ++k) {
      const uint32_t c = s.order[k];
      const double dvc = distance(s.to_v[k], c);
      // The kept nodes nearest the node came first and cover the most: they
      // are scored first, a few at a time, until one covers c.
      s.to_kept.resize(s.kept.size());
      bool covered = false;
      for (size_t i0 = 0; i0 < s.kept.size() && !covered; i0 += kCoverChunk) {
        const size_t i1 = std::min(s.kept.size(), i0 + kCoverChunk);
        scorer.score_for_pruning(c, std::span<const uint32_t>(s.kept).subspan(i0, i1 - i0), s.to_kept.data() + i0);
        for (size_t i = i0; i < i1 && !covered; ++i) covered = a * distance(s.to_kept[i], s.kept[i]) <= dvc;
      }
      (covered ? s.dropped : s.kept).push_back(c);
    }
    for (size_t i = 0; fill && i < s.dropped.size() && s.kept.size() < keep; ++i) s.kept.push_back(s.dropped[i]);
    return s.kept;
  }
};

// A best-first walk of `level` for node v from `found` (its start pairs),
// `width` wide; `found` ends as the best `width` pairs reached, best first.
// The walk keeps the best `width` pairs reached so far (a heap, worst on
// top) and the pairs not expanded yet (a heap, best on top); it expands the
// best unexpanded pair while that pair is among the best `width`. That is
// the order of expanding the best unexpanded pair of the sorted best
// `width` until all of them are expanded, without keeping them sorted.
// Only reads the lists.
void walk_level(const BuildLists& lists, const Linker& lk, uint32_t v, uint32_t level, uint64_t width,
                std::vector<Scored>& found) {
  VisitMarks& marks = VisitMarks::for_thread();
  ScoreBuffers& buf = ScoreBuffers::for_thread();
  marks.begin(lists.graph().node_count());
  marks.first_visit(v);
  // The pairs as integer keys ordered as scored_before orders them: the
  // similarity's bits made monotone (NaN lowest, both zeros alike), ties by
  // the lower node.
  // The similarity comes back from its rank (a NaN as a NaN, a zero as
  // +0), so a key is 16 bytes.
  struct Key {
    uint64_t rank;
    uint32_t node;
  };
  const auto key_of = [](const Scored& p) {
    uint64_t rank = 0;
    if (!std::isnan(p.sim)) {
      const uint64_t bits = std::bit_cast<uint64_t>(p.sim == 0.0 ? 0.0 : p.sim);
      rank = bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
    }
    return Key{rank, p.node};
  };
  const auto sim_of = [](const Key& k) {
    if (k.rank == 0) return std::numeric_limits<double>::quiet_NaN();
    return std::bit_cast<double>(k.rank >> 63 ? k.rank & ~(uint64_t{1} << 63) : ~k.rank);
  };
  const auto before = [](const Key& a, const Key& b) { return a.rank > b.rank || (a.rank == b.rank && a.node < b.node); };
  thread_local std::vector<Key> best_of_thread, open_of_thread;
  std::vector<Key>& best = best_of_thread;  // heap, worst on top
  std::vector<Key>& open = open_of_thread;  // heap, best on top
  best.clear();
  open.clear();
  if (width == 0) {
    found.clear();
    return;
  }
  const auto worst_on_top = before;
  const auto best_on_top = [&before](const Key& a, const Key& b) { return before(b, a); };
  const auto offer = [&](const Key& p) {
    if (best.size() >= width) {
      if (!before(p, best.front())) return;
      std::pop_heap(best.begin(), best.end(), worst_on_top);
      best.back() = p;
    } else {
      best.push_back(p);
    }
    std::push_heap(best.begin(), best.end(), worst_on_top);
    open.push_back(p);
    std::push_heap(open.begin(), open.end(), best_on_top);
  };
  for (const Scored& s : found) {
    if (marks.first_visit(s.node)) offer(key_of(s));
  }
  while (!open.empty()) {
    std::pop_heap(open.begin(), open.end(), best_on_top);
    const Key c = open.back();
    open.pop_back();
    // Dropped from the best `width` since it was offered: so is every pair
    // still open.
    if (best.size() >= width && before(best.front(), c)) break;
    // The list the walk most likely reads next, while this one is scored.
    if (!open.empty()) {
      const uint32_t ahead_node = open.front().node;
      if (level == 0) {
        lists.prefetch(ahead_node);
      } else {
        const std::span<const uint32_t> ahead = lists.get(ahead_node, level);
        for (size_t j = 0; j < ahead.size(); j += 16) __builtin_prefetch(ahead.data() + j);
      }
    }
    buf.fresh.clear();
    for (uint32_t w : lists.get(c.node, level)) {
      if (marks.first_visit(w)) buf.fresh.push_back(w);
    }
    const double* sims = lk.score(v, buf.fresh, buf.sims);
    for (size_t i = 0; i < buf.fresh.size(); ++i) offer(key_of(Scored{sims[i], buf.fresh[i]}));
  }
  std::sort(best.begin(), best.end(), before);
  found.clear();
  for (const Key& k : best) found.push_back(Scored{sim_of(k), k.node});
}

// The lists node v chooses on levels min(level(v), top)..0: a greedy descent
// from the entry point down to v's level, then on each of v's levels a walk
// ef_construction wide whose best pairs are pruned to the level's degree.
// Returns one list per level 0..level(v) (levels above the entry's stay
// empty).
std::vector<std::vector<uint32_t>> choose_lists(const BuildLists& lists, const Linker& lk, uint32_t v,
                                                uint32_t entry) {
  const GraphLayout& graph = lists.graph();
  const uint32_t lv = graph.level(v);
  std::vector<std::vector<uint32_t>> chosen(uint64_t{lv} + 1);
  const uint32_t top = graph.level(entry);
  std::vector<Scored> found;
  std::vector<double> buf;
  found.push_back({lk.score(v, std::span<const uint32_t>(&entry, 1), buf)[0], entry});
  for (uint32_t level = top; level > lv; --level) walk_level(lists, lk, v, level, 1, found);
  for (uint32_t level = std::min(lv, top) + 1; level-- > 0;) {
    walk_level(lists, lk, v, level, lk.params.ef_construction, found);
    chosen[level] = lk.prune(v, found, lk.degree(level), true);
  }
  return chosen;
}

// w's list at `level`, past its capacity after a link back, pruned as a
// node's own list is, back to the degree; `first`, when given, is kept
// ahead of every other entry.
void prune_full_list(BuildLists& lists, const Linker& lk, uint32_t w, uint32_t level, std::optional<uint32_t> first) {
  thread_local std::vector<double> buf;
  thread_local std::vector<Scored> sorted;
  const std::span<const uint32_t> list = lists.get(w, level);
  const double* sims = lk.score(w, list, buf);
  sorted.clear();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] != first) sorted.push_back({sims[i], list[i]});
  }
  std::sort(sorted.begin(), sorted.end(), scored_before);
  if (first) sorted.insert(sorted.begin(), Scored{0.0, *first});
  lists.set(w, level, lk.prune(w, sorted, lk.degree(level), false));
}

// Adds the nodes `order` (in rounds) to a graph whose other nodes are linked
// already: each node of a round chooses its lists by walking the graph the
// rounds before left (in parallel, reading only), then the round's lists are
// stored and every chosen node links back to the node that chose it. A list
// that passes its capacity is pruned as a node's own list is, back to the
// degree, so the next links back are appended without another prune. The
// rounds depend only on the order, so a seeded order gives the same graph
// whatever the threads do.
void insert_nodes(BuildLists& lists, const Linker& lk, std::span<const uint32_t> order, uint64_t linked,
                  uint32_t entry) {
  const uint64_t cap = std::max<uint64_t>(kOneByOne / kRoundGrowth, lists.graph().node_count() / kRoundShare);
  size_t at = 0;
  std::vector<std::vector<std::vector<uint32_t>>> chosen;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> back;  // level, target, source
  std::vector<size_t> bucket_start, fill_at;
  while (at < order.size()) {
    const uint64_t grown = linked < kOneByOne ? 1 : std::min(linked / kRoundGrowth, cap);
    const size_t round = static_cast<size_t>(std::min<uint64_t>(grown, order.size() - at));
    const std::span<const uint32_t> nodes = order.subspan(at, round);
    chosen.assign(round, {});
    parallel_for(0, round, [&](size_t i) { chosen[i] = choose_lists(lists, lk, nodes[i], entry); }, kNodeGrain);
    parallel_for_ranges(0, round, kNodeGrain * 16, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        for (uint32_t level = 0; level < chosen[i].size(); ++level) lists.set(nodes[i], level, chosen[i][level]);
      }
    });
    // Links back, gathered per (level, target) into buckets by target, so
    // that every bucket is sorted (sources ascending per target) and linked
    // apart from the others, in parallel.
    size_t links = 0;
    for (const auto& per_level : chosen) {
      for (const auto& list : per_level) links += list.size();
    }
    const size_t buckets = std::clamp<size_t>(links / kLinksPerBucket, 1, kMaxBuckets);
    const auto bucket_of = [buckets](uint32_t level, uint32_t target) {
      return static_cast<size_t>((uint64_t{target} * 0x9E3779B97F4A7C15ull + level) >> 32) % buckets;
    };
    bucket_start.assign(buckets + 1, 0);
    for (const auto& per_level : chosen) {
      for (uint32_t level = 0; level < per_level.size(); ++level) {
        for (uint32_t w : per_level[level]) ++bucket_start[bucket_of(level, w) + 1];
      }
    }
    for (size_t k = 0; k < buckets; ++k) bucket_start[k + 1] += bucket_start[k];
    back.resize(links);
    fill_at.assign(bucket_start.begin(), bucket_start.end() - 1);
    for (size_t i = 0; i < round; ++i) {
      for (uint32_t level = 0; level < chosen[i].size(); ++level) {
        for (uint32_t w : chosen[i][level]) back[fill_at[bucket_of(level, w)]++] = {level, w, nodes[i]};
      }
    }
    parallel_for(
        0, buckets,
        [&](size_t bucket) {
          const auto first = back.begin() + static_cast<ptrdiff_t>(bucket_start[bucket]);
          const auto last = back.begin() + static_cast<ptrdiff_t>(bucket_start[bucket + 1]);
          std::sort(first, last);
          for (auto it = first; it != last; ++it) {
            const auto [level, w, source] = *it;
            if (lists.add(w, level, source) > lk.capacity(level)) prune_full_list(lists, lk, w, level, std::nullopt);
          }
        },
        1);
    at += round;
    linked += round;
  }
}

// Level 0 made whole: a node whose links back were all pruned away, and that
// no later node chose, cannot be reached from the entry point. Each such
// node gets a link from a reached node of its own list, one with room for
// it if there is one (else that list is pruned back to the degree, the new
// link kept), and the walk over level 0 goes on from it; a few rounds
// settle what the pruning of those lists cut off in turn.
void link_unreached(BuildLists& lists, const Linker& lk, uint32_t entry) {
  const uint64_t n = lists.graph().node_count();
  std::vector<uint8_t> reached(n);
  std::vector<uint32_t> stack;
  const auto reach = [&](uint32_t from) {
    if (reached[from]) return;
    reached[from] = 1;
    stack.push_back(from);
    while (!stack.empty()) {
      const uint32_t v = stack.back();
      stack.pop_back();
      for (uint32_t w : lists.get(v, 0)) {
        if (!reached[w]) {
          reached[w] = 1;
          stack.push_back(w);
        }
      }
    }
  };
  for (int round = 0; round < 4; ++round) {
    std::fill(reached.begin(), reached.end(), 0);
    reach(entry);
    bool missing = false;
    for (uint64_t u = 0; u < n; ++u) {
      if (reached[u]) continue;
      missing = true;
      const auto node = static_cast<uint32_t>(u);
      // The first reached node of its list with room for one more link, or
      // else the first reached one.
      const std::span<const uint32_t> own = lists.get(node, 0);
      auto from = std::find_if(own.begin(), own.end(), [&](uint32_t w) {
        return reached[w] != 0 && lists.get(w, 0).size() < lk.capacity(0);
      });
      if (from == own.end()) from = std::find_if(own.begin(), own.end(), [&](uint32_t w) { return reached[w] != 0; });
      if (from == own.end()) continue;  // reached, if at all, through a node not reached yet
      const uint32_t w = *from;
      if (lists.add(w, 0, node) > lk.capacity(0)) prune_full_list(lists, lk, w, 0, node);
      reach(node);
    }
    if (!missing) return;
  }
}

// The order nodes are inserted in: `nodes` shuffled, from the seeded
// generator when the build is seeded.
std::vector<uint32_t> insertion_order(std::vector<uint32_t> nodes, const GraphBuildParams& params) {
  std::optional<ChaChaRng> seeded;
  if (params.draw_seed) seeded.emplace(*params.draw_seed ^ 0x6A09E667F3BCC909ull);
  ChaChaRng& rng = seeded ? *seeded : thread_rng();
  for (size_t i = nodes.size(); i > 1; --i) std::swap(nodes[i - 1], nodes[rng.next_below(i)]);
  return nodes;
}

Linker linker_of(const GraphBuildParams& params, const GraphScorer& scorer) {
  return Linker{params, scorer, graph_level0_degree(params.max_degree), graph_upper_degree(params.max_degree),
                graph_level0_capacity(params.max_degree)};
}

// A GraphSimilarity as a GraphScorer.
class SimilarityScorer final : public GraphScorer {
 public:
  explicit SimilarityScorer(const GraphSimilarity& f) : f_(f) {}
  void score(uint32_t node, std::span<const uint32_t> candidates, double* out) const override {
    const std::vector<std::pair<uint32_t, double>> pairs = f_(node, candidates);
    MIVO_CHECK(pairs.size() == candidates.size(), "GraphSimilarity: one pair per candidate expected");
    for (size_t i = 0; i < pairs.size(); ++i) out[i] = pairs[i].second;
  }

 private:
  const GraphSimilarity& f_;
};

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
                        const GraphBuildParams& params, const GraphScorer& scorer) {
  GraphLayout graph(std::move(levels));
  graph.entry_point = entry;
  graph.top_level = top;
  const uint64_t n = graph.node_count();
  if (n < 2 || params.ef_construction == 0) return graph;
  std::vector<uint32_t> rest;
  rest.reserve(n - 1);
  for (uint64_t v = 0; v < n; ++v) {
    if (v != entry) rest.push_back(static_cast<uint32_t>(v));
  }
  const std::vector<uint32_t> order = insertion_order(std::move(rest), params);
  const Linker lk = linker_of(params, scorer);
  BuildLists lists(graph, lk.cap0);
  insert_nodes(lists, lk, order, 1, entry);
  link_unreached(lists, lk, entry);
  lists.write_back();
  return graph;
}

GraphLayout build_graph(std::vector<uint32_t> levels, uint32_t entry, uint32_t top,
                        const GraphBuildParams& params, const GraphSimilarity& similarity) {
  return build_graph(std::move(levels), entry, top, params, SimilarityScorer(similarity));
}

void extend_graph(GraphLayout& graph, std::span<const uint32_t> new_levels, uint32_t entry, uint32_t top,
                  const GraphBuildParams& params, const GraphScorer& scorer) {
  const auto old_count = static_cast<uint32_t>(graph.node_count());
  const uint32_t old_entry = graph.entry_point;
  graph.append_nodes(new_levels);
  if (params.ef_construction == 0 || new_levels.empty() || old_count == 0) {
    graph.entry_point = entry;
    graph.top_level = top;
    return;
  }
  const Linker lk = linker_of(params, scorer);
  BuildLists lists(graph, lk.cap0);
  std::vector<uint32_t> fresh;
  for (uint64_t v = old_count; v < graph.node_count(); ++v) {
    if (v != entry) fresh.push_back(static_cast<uint32_t>(v));
  }
  // A new entry point goes in first, walking from the old one; every other
  // new node then walks from it.
  if (entry >= old_count) {
    const std::array<uint32_t, 1> first{entry};
    insert_nodes(lists, lk, first, old_count, old_entry);
  }
  const std::vector<uint32_t> order = insertion_order(std::move(fresh), params);
  insert_nodes(lists, lk, order, graph.node_count() - order.size(), entry);
  link_unreached(lists, lk, entry);
  lists.write_back();
  graph.entry_point = entry;
  graph.top_level = top;
}

void extend_graph(GraphLayout& graph, std::span<const uint32_t> new_levels, uint32_t entry, uint32_t top,
                  const GraphBuildParams& params, const GraphSimilarity& similarity) {
  extend_graph(graph, new_levels, entry, top, params, SimilarityScorer(similarity));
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
