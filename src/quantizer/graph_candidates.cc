/*
 * Scores one node against a list of candidate nodes while a graph is built, taking one of four
 * roads chosen by the metric and by whether raw vectors are kept. For ip and cosine with raw
 * vectors, the node's prepared raw vector is scored against each candidate's code. For ip and
 * cosine without raw vectors, the score comes from centroid values plus a centred sign-agreement
 * term. Every other metric uses the exact l2 distance between decoded vectors. Every node number
 * and flat-array slice is range-checked, and a bad one ends in fatal. The detail bodies are the
 * portable scalar forms of the nibble and int8 kernels.
 */
#include "quantizer/graph_candidates.h"

#include <cmath>
#include <string>

#include "common/error.h"
#include "quantizer/estimators.h"
#include "quantizer/exact_distance.h"

namespace mivo {
namespace {

// Nodes are 0..count-1, where count is the number of node slots, so node == count is already
// fatal.
void check_node(uint64_t node, uint64_t count, const char* what) {
  if (node >= count) {
    fatal(std::string("score_graph_candidates: ") + what + " " + std::to_string(node) +
          " out of range for " + std::to_string(count) + " nodes");
  }
}

// Only valid when has_vraw holds. The store points at the context's quantizer, so it must not
// outlive the context.
RawVectorStore raw_vectors(const GraphBuildContext& c) {
  MIVO_CHECK(c.live_vraw.has_value(), "invariant: has_vraw=true implies live_vraw is Some");
  RawVectorStore store;
  store.quantizer = &c.quantizer;
  store.metric = c.metric;
  store.precision = c.rerank_precision;
  store.codes = c.live_codes;
  store.vectors = c.live_vraw;
  return store;
}

// One node's code as the context holds it.
struct NodeCode {
  std::span<const uint16_t> indices;
  std::span<const uint8_t> signs;
  double gamma;
  double norm;
};

void check_array(size_t have, size_t needed, const char* what) {
  if (have < needed) {
    fatal(std::string("score_graph_candidates: ") + what + " out of range: " +
          std::to_string(needed) + " needed, " + std::to_string(have) + " held");
  }
}

// Slices the node's record from the flat arrays at offset node * n; for example, n = 128 and node
// 3 give indices [384, 512). The sizes are checked before each subspan, because an out-of-range
// subspan is undefined.
NodeCode code_of(const GraphBuildContext& c, uint32_t node) {
  const size_t n = static_cast<size_t>(c.n);
  check_array(c.indices.size(), (node + size_t{1}) * n, "indices");
  check_array(c.signs.size(), (node + size_t{1}) * c.sign_bytes, "signs");
  NodeCode code;
  code.indices = std::span<const uint16_t>(c.indices).subspan(node * n, n);
  code.signs = std::span<const uint8_t>(c.signs).subspan(node * c.sign_bytes, c.sign_bytes);
  check_array(c.gammas.size(), node + size_t{1}, "gammas");
  check_array(c.norms.size(), node + size_t{1}, "norms");
  code.gamma = c.gammas[node];
  code.norm = c.norms[node];
  return code;
}

// The agreement of two codes' sign sketches centred on 0; 0 in fast mode.
double sign_term(const GraphBuildContext& c, const NodeCode& a, const NodeCode& b) {
  // With no sign bytes (fast mode) there is no sketch to compare.
  if (c.sign_bytes == 0) return 0.0;
  // Subtracting 0.5 makes chance agreement add nothing to the score.
  return qjl_sign_agreement(c.n, a.signs, b.signs) - 0.5;
}

}  // namespace

std::vector<std::pair<uint32_t, double>> score_graph_candidates(
    const GraphBuildContext& c, uint32_t node, std::span<const uint32_t> candidates) {
  const uint64_t count = c.node_slots.size();
  check_node(node, count, "node");
  // All candidates are checked before any scoring, so a bad list yields no partial result.
  for (uint32_t cand : candidates) check_node(cand, count, "candidate");

  std::vector<std::pair<uint32_t, double>> out;
  out.reserve(candidates.size());
  const ProdQuantizer& q = c.quantizer;

  if (c.metric == Metric::ip || c.metric == Metric::cosine) {
    const bool ip = c.metric == Metric::ip;
    if (c.has_vraw) {
      // The returned reference stays valid only until this thread's next cached_graph_node call,
      // so it is used within this loop alone.
      const GraphNodeQuery& own = cached_graph_node(c, node);
      for (uint32_t cand : candidates) {
        const NodeCode code = code_of(c, cand);
        const double est = score_ip_encoded_lite(q, own.prepared, code.indices, code.signs, code.gamma);
        out.emplace_back(cand, graph_raw_similarity(ip, est, code.norm, own.len_sq));
      }
      return out;
    }
    const NodeCode own = code_of(c, node);
    const PreparedQueryLite p = centroid_values(q, own.indices);
    for (uint32_t cand : candidates) {
      const NodeCode code = code_of(c, cand);
      // Scores code against code through centroids only: no signs and a zero gamma. The sign
      // contribution is added separately by sign_term.
      const double t = score_ip_encoded_lite(q, p, code.indices, {}, 0.0);
      const double a = sign_term(c, own, code);
      // ip scales by the candidate's norm; cosine leaves the sum unscaled.
      out.emplace_back(cand, ip ? (t + a) * code.norm : t + a);
    }
    return out;
  }

  // l2, and every metric byte other than ip and cosine.
  if (c.has_vraw) {
    const RawVectorStore store = raw_vectors(c);
    // Decoding goes through the node's slot, not its node number.
    const std::vector<double> v = store.decode_raw_vector(c.node_slots[node]);
    for (uint32_t cand : candidates) {
      const std::vector<double> w = store.decode_raw_vector(c.node_slots[cand]);
      out.emplace_back(cand, exact_distance(Metric::l2, v, w));
    }
    return out;
  }
  const size_t d = static_cast<size_t>(c.d);
  // Decoded data may be empty only when there is nothing to hold (d * count == 0).
  MIVO_CHECK(!c.decoded.empty() || d * count == 0,
             "invariant: L2 raw-vec path only reached when rerank=true");
  // Checking the size for all count nodes at once keeps every node * d and cand * d slice below in
  // range.
  check_array(c.decoded.size(), count * d, "decoded");
  const std::span<const double> decoded(c.decoded);
  const std::span<const double> v = decoded.subspan(node * d, d);
  for (uint32_t cand : candidates) {
    out.emplace_back(cand, exact_distance(Metric::l2, v, decoded.subspan(cand * d, d)));
  }
  return out;
}

GraphNodeQuery prepare_graph_node(const GraphBuildContext& c, uint32_t node) {
  check_node(node, c.node_slots.size(), "node");
  const std::vector<double> v = raw_vectors(c).decode_raw_vector(c.node_slots[node]);
  GraphNodeQuery out;
  out.prepared = prepare_query_lite(c.quantizer, v);
  for (double x : v) out.len_sq += x * x;
  return out;
}

const GraphNodeQuery& cached_graph_node(const GraphBuildContext& c, uint32_t node) {
  thread_local GraphNodeCacheKey key;
  thread_local GraphNodeQuery own;
  // holds() is false for generation 0, so such contexts are prepared on every call.
  if (!key.holds(c, node, false)) {
    own = prepare_graph_node(c, node);
    // The key is written only after preparation returns, so a fatal midway never leaves a stale
    // key.
    key = {c.generation, node, false};
  }
  return own;
}

namespace detail {

size_t graph_nibble_stride(size_t n) {
  const size_t bytes = (n + 1) / 2;
  const size_t by4 = (bytes + 3) / 4 * 4;
  const size_t by64 = (bytes + 63) / 64 * 64;
  // For n = 100: bytes = 50, by4 = 52, by64 = 64, and 512 > 468 picks 52. For n = 120: by4 = 60,
  // by64 = 64, and 512 <= 540 picks 64.
  return by64 * 8 <= by4 * 9 ? by64 : by4;
}

void code_dots_nibbles_portable(const float* centroids16, const float* levels, size_t n, const uint8_t* nibbles,
                                size_t stride, const uint32_t* nodes, size_t count, float* out) {
  const size_t groups = n / 8;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* code = nibbles + size_t{nodes[i]} * stride;
    const auto index = [code](size_t j) { return (code[j / 2] >> (4 * (j % 2))) & 15; };
    float lanes[8] = {};
    for (size_t g = 0; g < groups; ++g) {
      for (size_t t = 0; t < 8; ++t) {
        const size_t j = 8 * g + t;
        // Lane t accumulates by fused multiply-add in order of g, matching the AVX2 body bit for
        // bit.
        lanes[t] = std::fma(centroids16[index(j)], levels[j], lanes[t]);
      }
    }
    float s = lanes[0];
    for (size_t t = 1; t < 8; ++t) s = s + lanes[t];
    // The tail uses a rounded product and then an add, not an fma, exactly as the AVX2 finish
    // does.
    for (size_t j = groups * 8; j < n; ++j) s = s + centroids16[index(j)] * levels[j];
    out[i] = s;
  }
}

size_t graph_int8_stride(size_t n) { return (n + 31) / 32 * 32; }

void int8_dots_portable(const int8_t* q, size_t stride, const int8_t* codes, const uint32_t* nodes, size_t count,
                        int32_t* out) {
  for (size_t i = 0; i < count; ++i) {
    const int8_t* c = codes + size_t{nodes[i]} * stride;
    int32_t s = 0;
    // The loop runs over the whole stride; the zero padding past n adds nothing.
    for (size_t j = 0; j < stride; ++j) s += int32_t{q[j]} * int32_t{c[j]};
    out[i] = s;
  }
}

void nibble_int8_dots_portable(const int8_t* levels8, const int8_t* q, size_t n, const uint8_t* nibbles,
                               size_t stride, const uint32_t* nodes, size_t count, int32_t* out) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* code = nibbles + size_t{nodes[i]} * stride;
    int32_t s = 0;
    for (size_t j = 0; j < n; ++j) s += int32_t{q[j]} * int32_t{levels8[(code[j / 2] >> (4 * (j % 2))) & 15]};
    out[i] = s;
  }
}

void graph_nibble_query_split(const int8_t* q, size_t n, int8_t* split) {
  // Only whole 64-blocks are split. For b = 0, split[0..31] = q[0, 2, ..., 62] and split[32..63] =
  // q[1, 3, ..., 63]; any tail is read straight from q.
  for (size_t b = 0; b < n / 64; ++b) {
    for (size_t i = 0; i < 32; ++i) {
      split[64 * b + i] = q[64 * b + 2 * i];
      split[64 * b + 32 + i] = q[64 * b + 2 * i + 1];
    }
  }
}

void nibble_levels_portable(const float* centroids16, const uint8_t* code, size_t n, float* out) {
  for (size_t j = 0; j < n; ++j) out[j] = centroids16[(code[j / 2] >> (4 * (j % 2))) & 15];
}

}  // namespace detail

}  // namespace mivo
