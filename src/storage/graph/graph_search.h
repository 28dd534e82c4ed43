// The walk of a graph search for one query: a best-first search per level
// with a candidate heap and a bounded result heap, 32 results wide on the
// upper levels and `ef` wide on level 0, from the entry point down.
//
// The walk knows nothing of the engine: it asks a GraphNodeScorer for the
// score of a node (higher is better) and, on level 0, an optional predicate
// whether a node may appear in the output. Disallowed nodes still guide the
// walk; they never enter the results.
//
// Scores are never NaN inside the walk: every non-finite score becomes -inf,
// which ranks below every finite score. A node whose list cannot be read (a
// damaged record) is not expanded; neighbour numbers at or past the node
// count are skipped on every level.
//
// Thread safety: search_graph only reads the graph; any number of searches
// may walk one graph at once, each with its own scorer. Each thread keeps
// its walk's scratch (visited stamps, heaps) for the next walk, so a walk
// allocates only its result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quantizer/metric.h"
#include "quantizer/rerank_encoding.h"

namespace mivo {

class GatherScorer;
class GraphIndex;
struct ProdQuantizer;
struct PreparedQuery;

// Upper levels keep this many results.
inline constexpr uint64_t kGraphUpperWidth = 32;

struct GraphHit {
  uint32_t node = 0;
  double score = 0.0;
  bool operator==(const GraphHit&) const = default;
};

// The score of one graph node for the query being searched.
class GraphNodeScorer {
 public:
  virtual ~GraphNodeScorer() = default;
  // Any value; the walk maps non-finite ones to -inf.
  virtual double score(uint32_t node) = 0;
  // A hint that `node` is scored soon (for example, fetch its code record).
  virtual void prefetch(uint32_t /*node*/) {}
  // out[i] = score(nodes[i]) for every i: the nodes of one neighbour list,
  // scored in one call. The default asks for every node (prefetch), then
  // scores them one by one.
  virtual void score_many(std::span<const uint32_t> nodes, double* out);
};

// Scores nodes from their code records in live_codes.bin, for the metrics:
//   ip      score_ip_packed(...) * stored norm
//   cosine  score_ip_packed(...) / query_norm (0 when query_norm is 0)
//   l2      -|query - dequantize(code) * stored norm|, or after
//           score_l2_by_estimate 2 n e - n^2 len - |query|^2 with e the ip
//           estimate, n the stored norm and len the squared length of the
//           code decoded at unit scale (the estimate of minus the squared
//           distance, which orders nodes as the distance does)
// Node v is the record of slot graph_ids[v]. A node without an entry in
// graph_ids, or a slot outside `codes`, is a broken invariant (fatal). A slot
// at or past `slot_limit` (when given: the slots the caller trusts) is never
// read: it scores -inf and sets bad().
// score_many scores a list with the scan's block kernel when the query holds
// the scan tables and the codes have the 4-bit indices the AVX2 gather
// takes (GatherScorer, same bits); else code by code.
// Everything referenced must outlive the scorer; one scorer per thread.
class CodeGraphScorer final : public GraphNodeScorer {
 public:
  CodeGraphScorer(const ProdQuantizer& quantizer, const PreparedQuery& prepared, Metric metric,
                  std::span<const double> query, double query_norm, RecordView codes,
                  std::span<const uint32_t> graph_ids, std::optional<uint64_t> slot_limit = std::nullopt);
  ~CodeGraphScorer() override;
  double score(uint32_t node) override;
  void prefetch(uint32_t node) override;
  void score_many(std::span<const uint32_t> nodes, double* out) override;
  // Whether a node's slot was past the slot limit.
  bool bad() const { return bad_; }
  // l2 only: scores nodes by the estimate instead of decoding their codes
  // (query_sq = |query|^2, lengths[slot] the squared length of the slot's
  // code decoded at unit scale, kept alive by the caller). The scores then
  // rank nodes; they are not the distances a search returns.
  void score_l2_by_estimate(double query_sq, std::span<const float> lengths);

 private:
  // The node's record, or null (and bad()) when its slot is past the limit.
  const uint8_t* record_of(uint32_t node);
  // The score of node's record from its code's estimate e.
  double finish(double e, const uint8_t* rec, uint32_t node) const;
  const ProdQuantizer& quantizer_;
  const PreparedQuery& prepared_;
  Metric metric_;
  std::span<const double> query_;
  double query_norm_;
  RecordView codes_;
  std::span<const uint32_t> graph_ids_;
  uint64_t slot_limit_;
  uint64_t packed_len_;
  uint64_t signs_len_;
  bool bad_ = false;
  bool l2_estimate_ = false;
  double query_sq_ = 0.0;
  std::span<const float> lengths_;
  std::vector<uint16_t> indices_;          // l2 only: the unpacked code
  std::unique_ptr<GatherScorer> gather_;  // lists by the block kernel
};

// The level-0 results, best first (ties in ascending node order): at most
// max(ef, pairs carried from level 1) of them. `allowed`, when set, says
// whether a node may be returned. An unmapped or empty graph gives nothing.
std::vector<GraphHit> search_graph(const GraphIndex& graph, GraphNodeScorer& scorer, uint64_t ef,
                                   const std::function<bool(uint32_t node)>& allowed = {});

}  // namespace mivo
