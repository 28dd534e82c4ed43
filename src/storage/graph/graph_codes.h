// The per-node code data a graph build or extension compares nodes with,
// gathered once from live_codes.bin (and live_vectors.bin) for the nodes in
// node order, so that no comparison unpacks a code again.
//
// Build: a GraphBuildContext for score_graph_candidates (the metric decides
// what is gathered). Extension: a GraphCodeTable and its code-to-code
// similarity, the inner-product form for every metric:
//   norm(c) * (sum_j levels_a[j] * levels_c[j] + agreement(signs_a, signs_c) - 0.5)
// (without the sign term in fast mode).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quantizer/graph_candidates.h"
#include "quantizer/metric.h"
#include "quantizer/prod.h"
#include "quantizer/rerank_encoding.h"
#include "quantizer/rerank_precision.h"
#include "storage/graph/graph_build.h"

namespace mivo {

// Gathers the context of a build over `slots` (node order). `vectors` is the
// raw-vector file when the collection keeps one. For l2, `l2_lengths` (by
// slot: the squared length of each code decoded at unit scale) makes it an
// l2 estimate context, gathered as for ip; without them l2 decodes every
// code (without raw vectors) on the worker pool.
GraphBuildContext make_graph_build_context(const ProdQuantizer& quantizer, Metric metric,
                                           RerankPrecision precision, RecordView codes,
                                           std::optional<RecordView> vectors, std::vector<uint32_t> slots,
                                           std::span<const float> l2_lengths = {});

// The build's similarity over the context: score_graph_candidates' values,
// bit for bit. For ip and cosine without raw vectors (the common case) it
// skips the per-call re-validation of indices that unpacking already bounds
// by the codebook, which is most of the cost of one comparison.
std::vector<std::pair<uint32_t, double>> score_build_candidates(const GraphBuildContext& context, uint32_t node,
                                                                std::span<const uint32_t> candidates);
// The same similarities into out[0 .. candidates.size()).
void score_build_candidates_into(const GraphBuildContext& context, uint32_t node, std::span<const uint32_t> candidates,
                                 double* out);

// Frees what only the float roads read (every node's unpacked indices, and
// the nibbles unless the int8 levels are read through them) once the
// context holds the int8 road, which is all BuildContextScorer then reads:
// 256 of every node's 328 bytes at d = 128, 4-bit fast-mode codes.
// score_build_candidates and score_graph_candidates must not be called on
// the context afterwards.
void keep_only_int8_road(GraphBuildContext& context);

// score_build_candidates as the build's scorer; `context` must outlive it.
// The pruning compares nodes by their codes (ip and cosine), the same form
// with or without raw vectors, and far cheaper than preparing a raw vector
// per candidate.
class BuildContextScorer final : public GraphScorer {
 public:
  explicit BuildContextScorer(const GraphBuildContext& context) : context_(context) {}
  void score(uint32_t node, std::span<const uint32_t> candidates, double* out) const override;
  void score_for_pruning(uint32_t node, std::span<const uint32_t> candidates, double* out) const override;
  bool prunes_by_score() const override;

 private:
  const GraphBuildContext& context_;
};

struct GraphCodeTable {
  const ProdQuantizer* quantizer = nullptr;
  uint64_t n = 0;
  std::vector<uint16_t> indices;  // n per node
  size_t sign_bytes = 0;          // ceil(n/8), 0 in fast mode
  std::vector<uint8_t> signs;     // sign_bytes per node
  std::vector<float> norms;       // one per node
};

// The table of `slots` (node order); `quantizer` must outlive it.
GraphCodeTable make_graph_code_table(const ProdQuantizer& quantizer, RecordView codes,
                                     std::span<const uint32_t> slots);

// One (candidate, similarity) per candidate, in order: the extension's
// similarity of node `a` to each candidate. Nodes past the table are fatal.
std::vector<std::pair<uint32_t, double>> score_table_candidates(const GraphCodeTable& table, uint32_t a,
                                                                std::span<const uint32_t> candidates);
void score_table_candidates_into(const GraphCodeTable& table, uint32_t a, std::span<const uint32_t> candidates,
                                 double* out);

// score_table_candidates as the extension's scorer; `table` must outlive it.
class CodeTableScorer final : public GraphScorer {
 public:
  explicit CodeTableScorer(const GraphCodeTable& table) : table_(table) {}
  void score(uint32_t node, std::span<const uint32_t> candidates, double* out) const override;

 private:
  const GraphCodeTable& table_;
};

}  // namespace mivo
