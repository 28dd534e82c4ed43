#include "storage/graph/graph_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/coding.h"
#include "common/error.h"
#include "quantizer/code_record.h"
#include "quantizer/exact_distance.h"
#include "quantizer/gather_scan.h"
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

// A binary heap over a vector kept by the caller, so a walk reuses the
// storage of the walk before it on the same thread.
template <class Less>
class Heap {
 public:
  explicit Heap(std::vector<Pair>& storage) : v_(storage) { v_.clear(); }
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
  std::vector<Pair>& v_;
};

// The scratch of one thread's walks, kept between them so a walk allocates
// nothing once the thread has walked a graph of its size: the visited marks
// as one stamp per node (a level's walk takes the next stamp instead of
// clearing N entries), the heaps, and the neighbour buffers.
struct WalkScratch {
  // One byte per node keeps the marks of a large graph in the second-level
  // cache; the array is cleared once every 255 visits.
  std::vector<uint8_t> stamps;
  uint8_t stamp = 0;
  std::vector<Pair> cand, res;
  std::vector<uint32_t> nbrs, fresh;
  std::vector<double> scores;

  // Not inlined: inside a shared object each use of a thread_local's
  // address the compiler propagates would be a call to resolve it, and the
  // walk would make one per member it touches.
  [[gnu::noinline]] static WalkScratch& for_thread() {
    thread_local WalkScratch scratch;
    return scratch;
  }
  // A new visited set over n nodes.
  void new_visit(uint64_t n) {
    if (stamps.size() < n) stamps.resize(n, 0);
    if (++stamp == 0) {
      std::fill(stamps.begin(), stamps.end(), 0);
      stamp = 1;
    }
  }
  bool visited(uint32_t v) const { return stamps[v] == stamp; }
  void mark(uint32_t v) { stamps[v] = stamp; }
  // The neighbours in `nbrs` not visited yet, marked now, into `fresh`, and
  // their scores into `scores` (one scorer call for the whole list, which
  // asks for their codes first).
  void score_fresh(const GraphIndex& graph, GraphNodeScorer& scorer) {
    const uint64_t n = graph.node_count();
    for (const uint32_t v : nbrs) {
      if (v < n) __builtin_prefetch(&stamps[v]);
    }
    fresh.resize(nbrs.size());
    size_t m = 0;
    uint8_t* marks = stamps.data();
    const uint8_t now = stamp;
    for (const uint32_t v : nbrs) {
      if (v >= n || marks[v] == now) continue;
      marks[v] = now;
      fresh[m++] = v;
      // Its offset entry, for when it is expanded.
      graph.prefetch(v);
    }
    fresh.resize(m);
    scores.resize(m);
    if (m != 0) scorer.score_many(fresh, scores.data());
    for (double& s : scores) s = finite_or_lowest(s);
  }
};

// One upper level: the carried pairs in, the level's W best found out (into
// `carried`).
void search_upper_level(const GraphIndex& graph, GraphNodeScorer& scorer, uint32_t level,
                        std::vector<Pair>& carried, WalkScratch& ws) {
  const uint64_t n = graph.node_count();
  const size_t w = kGraphUpperWidth;
  Heap<BestOnTop> cand(ws.cand);
  Heap<WorstOnTop> res(ws.res);
  ws.new_visit(n);
  for (const Pair& p : carried) {
    cand.push(p);
    if (p.node < n) ws.mark(p.node);
    res.push(p);
  }
  while (!cand.empty()) {
    const Pair c = cand.pop();
    if (res.size() >= w && res.top().score > c.score) break;
    if (!cand.empty()) graph.prefetch_record(cand.top().node);
    if (!graph.neighbors_into(c.node, level, ws.nbrs)) continue;
    ws.score_fresh(graph, scorer);
    for (size_t i = 0; i < ws.fresh.size(); ++i) {
      const double s = ws.scores[i];
      if (res.size() >= w && !(s > res.top().score)) continue;
      const bool full = res.size() >= w;
      cand.push({s, ws.fresh[i]});
      res.push({s, ws.fresh[i]});
      if (full) res.pop();
    }
  }
  carried.assign(res.items().begin(), res.items().end());
}

}  // namespace

CodeGraphScorer::CodeGraphScorer(const ProdQuantizer& quantizer, const PreparedQuery& prepared,
                                 Metric metric, std::span<const double> query, double query_norm,
                                 RecordView codes, std::span<const uint32_t> graph_ids,
                                 std::optional<uint64_t> slot_limit)
    : quantizer_(quantizer),
      prepared_(prepared),
      metric_(metric),
      query_(query),
      query_norm_(query_norm),
      codes_(codes),
      graph_ids_(graph_ids),
      slot_limit_(slot_limit.value_or(codes.records)) {
  const CodeRecordLayout layout = CodeRecordLayout::of(quantizer);
  packed_len_ = layout.packed_len;
  signs_len_ = layout.signs_len;
  MIVO_CHECK(codes_.stride == layout.stride(), "CodeGraphScorer: live_codes stride differs from the code layout");
  if (metric_ == Metric::l2) indices_.resize(quantizer.n);
  if (GatherScorer::supports(quantizer, prepared)) {
    gather_ = std::make_unique<GatherScorer>(quantizer, prepared);
    if (!gather_->wide()) gather_.reset();
  }
}

CodeGraphScorer::~CodeGraphScorer() = default;

const uint8_t* CodeGraphScorer::record_of(uint32_t node) {
  MIVO_CHECK(node < graph_ids_.size(), "graph node " + std::to_string(node) + " has no entry in graph_ids (" +
                                           std::to_string(graph_ids_.size()) + " entries)");
  const uint32_t slot = graph_ids_[node];
  if (slot >= slot_limit_) {
    bad_ = true;
    return nullptr;
  }
  return codes_.record(slot).data();
}

void CodeGraphScorer::score_l2_by_estimate(double query_sq, std::span<const float> lengths) {
  l2_estimate_ = true;
  query_sq_ = query_sq;
  lengths_ = lengths;
}

double CodeGraphScorer::finish(double e, const uint8_t* rec, uint32_t node) const {
  if (metric_ == Metric::cosine) return query_norm_ > 0.0 ? e / query_norm_ : 0.0;
  const double norm = load_f32(rec + packed_len_ + signs_len_ + 4);
  if (metric_ == Metric::l2) {
    const uint32_t slot = graph_ids_[node];
    MIVO_CHECK(slot < lengths_.size(), "CodeGraphScorer: a slot without its code's length");
    return l2_estimate(e, norm, static_cast<double>(lengths_[slot]), query_sq_);
  }
  return e * norm;
}

double CodeGraphScorer::score(uint32_t node) {
  const uint8_t* rec = record_of(node);
  if (rec == nullptr) return kNegInf;
  const std::span<const uint8_t> packed(rec, packed_len_);
  const std::span<const uint8_t> signs(rec + packed_len_, signs_len_);
  const double gamma = load_f32(rec + packed_len_ + signs_len_);
  if (metric_ == Metric::l2 && !l2_estimate_) {
    const double norm = load_f32(rec + packed_len_ + signs_len_ + 4);
    unpack_mse_indices(quantizer_, packed, indices_);
    std::vector<double> x = quantizer_.dequantize(indices_, signs, gamma);
    for (double& v : x) v *= norm;
    return exact_distance(Metric::l2, query_, x);
  }
  return finish(score_ip_packed(quantizer_, prepared_, packed, signs, gamma), rec, node);
}

void CodeGraphScorer::score_many(std::span<const uint32_t> nodes, double* out) {
  for (const uint32_t v : nodes) prefetch(v);
  // A list this short costs less code by code than as a block.
  constexpr size_t kGatherMin = 3;
  if (gather_ == nullptr || nodes.size() < kGatherMin || (metric_ == Metric::l2 && !l2_estimate_)) {
    for (size_t i = 0; i < nodes.size(); ++i) out[i] = score(nodes[i]);
    return;
  }
  for (size_t first = 0; first < nodes.size(); first += GatherScorer::kMaxRecords) {
    const size_t count = std::min(nodes.size() - first, GatherScorer::kMaxRecords);
    const uint8_t* recs[GatherScorer::kMaxRecords];
    size_t taken[GatherScorer::kMaxRecords];
    size_t m = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* rec = record_of(nodes[first + i]);
      if (rec == nullptr) {
        out[first + i] = kNegInf;
        continue;
      }
      recs[m] = rec;
      taken[m++] = first + i;
    }
    float e[GatherScorer::kMaxRecords];
    gather_->score(recs, m, e);
    for (size_t i = 0; i < m; ++i) out[taken[i]] = finish(e[i], recs[i], nodes[taken[i]]);
  }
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

void GraphNodeScorer::score_many(std::span<const uint32_t> nodes, double* out) {
  for (const uint32_t v : nodes) prefetch(v);
  for (size_t i = 0; i < nodes.size(); ++i) out[i] = score(nodes[i]);
}

std::vector<GraphHit> search_graph(const GraphIndex& graph, GraphNodeScorer& scorer, uint64_t ef,
                                   const std::function<bool(uint32_t node)>& allowed) {
  const uint64_t n = graph.node_count();
  if (!graph.mapped() || n == 0) return {};
  WalkScratch& ws = WalkScratch::for_thread();
  const uint32_t entry = graph.entry_point();
  std::vector<Pair> carried{{finite_or_lowest(scorer.score(entry)), entry}};
  for (uint32_t level = graph.top_level(); level >= 1; --level) {
    search_upper_level(graph, scorer, level, carried, ws);
  }

  Heap<BestOnTop> cand(ws.cand);
  Heap<WorstOnTop> res(ws.res);
  ws.new_visit(n);
  for (const Pair& p : carried) {
    if (p.node >= n) continue;
    cand.push(p);
    ws.mark(p.node);
    // The carried pairs enter without the width check, so the results may
    // start wider than ef.
    if (!allowed || allowed(p.node)) res.push(p);
  }
  while (!cand.empty()) {
    const Pair c = cand.pop();
    if (res.size() >= ef && (res.empty() || res.top().score > c.score)) break;
    // The best candidate left is the likely next one to expand: its offset
    // entry was asked for when it was scored, so its record can be now.
    if (!cand.empty()) graph.prefetch_record(cand.top().node);
    if (!graph.neighbors_into(c.node, 0, ws.nbrs)) continue;
    // The new neighbours scored in one call, which asks for all their codes
    // at once so the loads overlap; then taken in list order.
    ws.score_fresh(graph, scorer);
    // A new neighbour better than every candidate is the next expanded:
    // its record is asked for now, ahead of the heap work.
    if (!ws.fresh.empty()) {
      const size_t best = static_cast<size_t>(
          std::max_element(ws.scores.begin(), ws.scores.end()) - ws.scores.begin());
      if (cand.empty() || ws.scores[best] > cand.top().score) graph.prefetch_record(ws.fresh[best]);
    }
    for (size_t i = 0; i < ws.fresh.size(); ++i) {
      const uint32_t v = ws.fresh[i];
      const double s = ws.scores[i];
      // Every scored node may lead somewhere, allowed or not. (Even one
      // that can never be expanded is queued: the heaps' arrangement decides
      // the order among equal scores, which the walk keeps as it was.)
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
