// Similarities between one node and its candidate neighbours while a graph is
// built, higher meaning closer. With raw vectors the node is its decoded raw
// vector, scored as a query against each candidate's code (sign sketch and
// gamma included), or for l2 against the candidate's decoded raw vector.
// Without raw vectors node and candidates are both codes (or, for l2, vectors
// decoded from the codes).
//
// The context is gathered once per build and read-only while the build's
// parallel jobs call score_graph_candidates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quantizer/metric.h"
#include "quantizer/prod.h"
#include "quantizer/rerank_encoding.h"
#include "quantizer/rerank_precision.h"

namespace mivo {

// Nodes are numbered 0..N-1 in ascending order of their slots.
struct GraphBuildContext {
  std::vector<uint32_t> node_slots;  // slot of each node
  ProdQuantizer quantizer;
  Metric metric = Metric::ip;
  bool has_vraw = false;  // the collection keeps raw vectors
  RerankPrecision rerank_precision = RerankPrecision::disabled;
  // The raw-vector records, present exactly when has_vraw, and the code
  // records, which decoding a residualint4 record reads the slot's code from.
  std::optional<RecordView> live_vraw;
  RecordView live_codes;
  uint64_t d = 0;
  uint64_t n = 0;
  // ip and cosine: per node its n unpacked indices, sign_bytes sign bytes
  // (ceil(n/8), 0 in fast mode), gamma and norm, node after node.
  std::vector<uint16_t> indices;
  size_t sign_bytes = 0;
  std::vector<uint8_t> signs;
  std::vector<float> gammas;
  std::vector<float> norms;
  // l2 without raw vectors: every node's code decoded to d values.
  std::vector<double> decoded;
};

// One (candidate, score) per candidate, in the order of the list. A node or a
// candidate at or past N is fatal, as is a context that contradicts itself.
std::vector<std::pair<uint32_t, double>> score_graph_candidates(
    const GraphBuildContext& context, uint32_t node, std::span<const uint32_t> candidates);

}  // namespace mivo
