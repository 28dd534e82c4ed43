#include "storage/graph/graph_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "common/coding.h"
#include "common/error.h"
#include "quantizer/code_record.h"
#include "quantizer/exact_distance.h"
#include "quantizer/packing.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"
#include "storage/graph/graph_index.h"

namespace mivo {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

double finite_or_lowest(double s) { return std::isfinite(s) ? s : kNegInf; }

struct Pair {
  double score;
  uint32_t node;
};
// Heaps compare scores only; scores are never NaN here, so < is a total order.
struct BestOnTop {
  bool operator()(const Pair& a, const Pair& b) const { return a.score < b.score; }
};
struct WorstOnTop {
  bool operator()(const Pair& a, const Pair& b) const { return a.score > b.score; }
};

// A binary heap over a vector, so the result heap can be read as a list.
template <class Less>
class Heap {
 public:
  bool empty() const { return v_.empty(); }
  size_t size() const { return v_.size(); }
  const Pair& top() const { return v_.front(); }
  void push(Pair p) {
    v_.push_back(p);
    std::push_heap(v_.begin(), v_.end(), Less());
  }
  Pair pop() {
    std::pop_heap(v_.begin(), v_.end(), Less());
    const Pair p = v_.back();
    v_.pop_back();
    return p;
  }
  std::vector<Pair>& items() { return v_; }

 private:
  std::vector<Pair> v_;
};

// Level 0's visited marks: one byte per node, kept per thread and cleared
// after each search by the list of nodes it touched, so a search costs no
// pass over N bytes.
class VisitedBytes {
 public:
  explicit VisitedBytes(uint64_t n) : marks_(storage()) {
    if (marks_.size() < n) marks_.resize(n, 0);
  }
  ~VisitedBytes() {
    for (uint32_t v : touched_) marks_[v] = 0;
  }
  VisitedBytes(const VisitedBytes&) = delete;
  VisitedBytes& operator=(const VisitedBytes&) = delete;
  bool test(uint32_t v) const { return marks_[v] != 0; }
  void mark(uint32_t v) {
    marks_[v] = 1;
    touched_.push_back(v);
  }

 private:
  static std::vector<uint8_t>& storage() {
    thread_local std::vector<uint8_t> marks;
    return marks;
  }
  std::vector<uint8_t>& marks_;
  std::vector<uint32_t> touched_;
};

// One upper level: the carried pairs in, the level's W best found out.
std::vector<Pair> search_upper_level(const GraphIndex& graph, GraphNodeScorer& scorer, uint32_t level,
                                     const std::vector<Pair>& carried, std::vector<uint32_t>& nbrs) {
  const uint64_t n = graph.node_count();
  const size_t w = kGraphUpperWidth;
  Heap<BestOnTop> cand;
  Heap<WorstOnTop> res;
  std::unordered_set<uint32_t> visited;
  for (const Pair& p : carried) {
    cand.push(p);
    visited.insert(p.node);
    res.push(p);
  }
  while (!cand.empty()) {
    const Pair c = cand.pop();
    if (res.size() >= w && res.top().score > c.score) break;
    if (!graph.neighbors_into(c.node, level, nbrs)) continue;
    for (uint32_t v : nbrs) {
      if (v >= n || !visited.insert(v).second) continue;
      const double s = finite_or_lowest(scorer.score(v));
      if (res.size() >= w && !(s > res.top().score)) continue;
      const bool full = res.size() >= w;
      cand.push({s, v});
      res.push({s, v});
      if (full) res.pop();
    }
  }
  return std::move(res.items());
}

}  // namespace

CodeGraphScorer::CodeGraphScorer(const ProdQuantizer& quantizer, const PreparedQuery& prepared,
                                 Metric metric, std::span<const double> query, double query_norm,
                                 RecordView codes, std::span<const uint32_t> graph_ids)
    : quantizer_(quantizer),
      prepared_(prepared),
      metric_(metric),
      query_(query),
      query_norm_(query_norm),
      codes_(codes),
      graph_ids_(graph_ids) {
  const CodeRecordLayout layout = CodeRecordLayout::of(quantizer);
  packed_len_ = layout.packed_len;
  signs_len_ = layout.signs_len;
  MIVO_CHECK(codes_.stride == layout.stride(), "CodeGraphScorer: live_codes stride differs from the code layout");
  if (metric_ == Metric::l2) indices_.resize(quantizer.n);
}

double CodeGraphScorer::score(uint32_t node) {
  MIVO_CHECK(node < graph_ids_.size(), "graph node " + std::to_string(node) + " has no entry in graph_ids (" +
                                           std::to_string(graph_ids_.size()) + " entries)");
  const std::span<const uint8_t> rec = codes_.record(graph_ids_[node]);
  const std::span<const uint8_t> packed = rec.subspan(0, packed_len_);
  const std::span<const uint8_t> signs = rec.subspan(packed_len_, signs_len_);
  const double gamma = load_f32(rec.data() + packed_len_ + signs_len_);
  const double norm = load_f32(rec.data() + packed_len_ + signs_len_ + 4);
  if (metric_ == Metric::l2) {
    unpack_mse_indices(quantizer_, packed, indices_);
    std::vector<double> x = quantizer_.dequantize(indices_, signs, gamma);
    for (double& v : x) v *= norm;
    return exact_distance(Metric::l2, query_, x);
  }
  const double e = score_ip_packed(quantizer_, prepared_, packed, signs, gamma);
  if (metric_ == Metric::cosine) return query_norm_ > 0.0 ? e / query_norm_ : 0.0;
  return e * norm;
}

void CodeGraphScorer::prefetch(uint32_t node) {
  if (node >= graph_ids_.size() || codes_.data == nullptr) return;
  const uint64_t slot = graph_ids_[node];
  if (slot >= codes_.records) return;
  // A record may straddle cache lines: fetch every line it touches.
  const uint8_t* p = codes_.data + slot * codes_.stride;
  const uint8_t* end = p + codes_.stride;
  for (const uint8_t* line = p; line < end; line += 64) __builtin_prefetch(line);
  __builtin_prefetch(end - 1);
}

std::vector<GraphHit> search_graph(const GraphIndex& graph, GraphNodeScorer& scorer, uint64_t ef,
                                   const std::function<bool(uint32_t node)>& allowed) {
  const uint64_t n = graph.node_count();
  if (!graph.mapped() || n == 0) return {};
  const uint32_t entry = graph.entry_point();
  std::vector<uint32_t> nbrs;
  std::vector<Pair> carried{{finite_or_lowest(scorer.score(entry)), entry}};
  for (uint32_t level = graph.top_level(); level >= 1; --level) {
    carried = search_upper_level(graph, scorer, level, carried, nbrs);
  }

  Heap<BestOnTop> cand;
  Heap<WorstOnTop> res;
  VisitedBytes visited(n);
  std::vector<uint32_t> fresh;
  for (const Pair& p : carried) {
    if (p.node >= n) continue;
    cand.push(p);
    if (!visited.test(p.node)) visited.mark(p.node);
    // The carried pairs enter without the width check, so the results may
    // start wider than ef.
    if (!allowed || allowed(p.node)) res.push(p);
  }
  while (!cand.empty()) {
    const Pair c = cand.pop();
    if (res.size() >= ef && (res.empty() || res.top().score > c.score)) break;
    if (!graph.neighbors_into(c.node, 0, nbrs)) continue;
    // The new neighbours first, each one's code requested from memory at
    // once, so their loads overlap instead of one miss after another; then
    // scored in list order.
    fresh.clear();
    for (const uint32_t v : nbrs) {
      if (v >= n || visited.test(v)) continue;
      visited.mark(v);
      fresh.push_back(v);
      scorer.prefetch(v);
    }
    for (const uint32_t v : fresh) {
      const double s = finite_or_lowest(scorer.score(v));
      // Every scored node may lead somewhere, allowed or not.
      cand.push({s, v});
      if (allowed && !allowed(v)) continue;
      const bool full = res.size() >= ef;
      if (full && (res.empty() || !(s > res.top().score))) continue;
      res.push({s, v});
      if (full) res.pop();
    }
  }

  std::vector<GraphHit> out;
  out.reserve(res.size());
  for (const Pair& p : res.items()) out.push_back({p.node, p.score});
  std::sort(out.begin(), out.end(), [](const GraphHit& a, const GraphHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.node < b.node;
  });
  return out;
}

}  // namespace mivo
