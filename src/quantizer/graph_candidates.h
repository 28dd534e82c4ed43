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

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quantizer/aligned_buffer.h"
#include "quantizer/estimators.h"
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
  // l2 without raw vectors: every node's code decoded to d values (empty
  // when l2_estimate).
  std::vector<double> decoded;
  // l2 compared through the codes as ip and cosine are (the fields above
  // filled as for them) instead of decoded or raw vectors: per node the
  // squared length of its code decoded at unit scale, and the similarity
  // the estimate of minus the distance (graph_l2_similarity). Set by the
  // build's caller; score_graph_candidates does not read it.
  bool l2_estimate = false;
  std::vector<float> lengths;
  // ip and cosine with at most 16 codebook levels, filled by the build (may
  // be left empty): the indices again, two per byte (index 2i in the low
  // half of byte i), nibble_stride bytes per node, each node starting on a
  // 64-byte boundary when the stride is a multiple of 64. A node's codes
  // then cost one cache line at n = 128 instead of four.
  size_t nibble_stride = 0;
  KernelVector<uint8_t> nibbles;
  // ip and cosine, filled by the build (may be left empty): each node's
  // levels as int8, round(level * int8_scale) with int8_scale = 127 over
  // the largest |level| of the codebook, int8_stride bytes per node
  // (graph_int8_stride), zero past n. Dot products of these are exact
  // integers, far cheaper than the float ones, and off the float sums by
  // the rounding of the levels alone.
  // With at most 16 levels the int8 levels are read through the nibbles
  // instead, and int8_codes stays empty; int8_levels holds every level's
  // int8 value (16, zero-padded, then).
  size_t int8_stride = 0;
  double int8_scale = 0.0;
  KernelVector<int8_t> int8_codes;
  std::vector<int8_t> int8_levels;
  // Set by make_graph_build_context, different for every context it makes
  // (0: a context made otherwise), so per-thread caches of a node's data can
  // tell contexts apart.
  uint64_t generation = 0;
};

// One (candidate, score) per candidate, in the order of the list. A node or a
// candidate at or past N is fatal, as is a context that contradicts itself.
std::vector<std::pair<uint32_t, double>> score_graph_candidates(
    const GraphBuildContext& context, uint32_t node, std::span<const uint32_t> candidates);

// What a per-thread copy of one node's prepared data was made for. A graph
// walk scores one node against list after list, so the copy is made again
// only when another node, context or variant comes (every time for a
// context of generation 0).
struct GraphNodeCacheKey {
  uint64_t generation = 0;
  uint32_t node = 0;
  bool variant = false;
  bool holds(const GraphBuildContext& c, uint32_t n, bool v) const {
    return c.generation != 0 && generation == c.generation && node == n && variant == v;
  }
};

// With raw vectors kept (ip and cosine): the node's raw vector prepared as a
// query against the candidates' codes, and its squared length.
struct GraphNodeQuery {
  PreparedQueryLite prepared;
  double len_sq = 0.0;
};
GraphNodeQuery prepare_graph_node(const GraphBuildContext& context, uint32_t node);
// The same kept per thread: a graph walk scores one node against list after
// list, so the node is prepared again only when another node or context
// comes (a context of generation 0 every time). Valid until the thread's
// next call.
const GraphNodeQuery& cached_graph_node(const GraphBuildContext& context, uint32_t node);

// The raw-vector road's similarity from the estimate against a candidate's
// code: times the candidate's norm for ip, over the node's length for cosine
// (0 for a zero node).
inline double graph_raw_similarity(bool ip, double estimate, double candidate_norm, double node_len_sq) {
  if (ip) return estimate * candidate_norm;
  return node_len_sq > 0.0 ? estimate / std::sqrt(node_len_sq) : 0.0;
}

// The l2 estimate's similarity: minus the distance whose square is
// |x|^2 + n^2 len - 2 n dot, x the node (its squared length x_sq), n and
// len the candidate's norm and squared unit length, dot the estimate of the
// node against the candidate's unit code. A negative square (the estimate's
// error near a distance of 0) counts as 0.
inline double graph_l2_similarity(double x_sq, double n, double len, double dot) {
  const double sq = x_sq + n * n * len - 2.0 * n * dot;
  return sq > 0.0 ? -std::sqrt(sq) : (sq == sq ? -0.0 : sq);
}

namespace detail {

// The bytes a node's nibble-packed indices take in GraphBuildContext::nibbles:
// ceil(n/2) rounded up to a multiple of 4 (the kernels read 4 bytes per group
// of eight indices), and to a multiple of 64 when that is at most 1/8 larger.
size_t graph_nibble_stride(size_t n);

// Code-to-code dot products of one node against many nodes, for codebooks of
// at most 16 levels. `levels` holds the node's n levels (centroids of its
// indices); `centroids16` the codebook padded with zeros to 16 values; node
// `nodes[i]`'s indices are nibble-packed at nibbles + nodes[i] * stride.
// out[i] = sum over j of centroids16[idx_j] * levels[j], summed as
// score_lite_avx2 sums (without signs): lane t of eight takes j = 8g + t by
// fused multiply-add in order of g, the lanes are added left to right, then
// the remaining j < n one rounded product at a time. The portable body
// computes the same bits with scalar fused multiply-adds; the AVX2 body may
// only be called when use_avx2() holds.
void code_dots_nibbles_portable(const float* centroids16, const float* levels, size_t n, const uint8_t* nibbles,
                                size_t stride, const uint32_t* nodes, size_t count, float* out);
void code_dots_nibbles_avx2(const float* centroids16, const float* levels, size_t n, const uint8_t* nibbles,
                            size_t stride, const uint32_t* nodes, size_t count, float* out);

// The bytes a node's int8 levels take in GraphBuildContext::int8_codes: n
// rounded up to a multiple of 32 (one AVX2 register).
size_t graph_int8_stride(size_t n);

// Integer dot products of one int8 vector against many: out[i] = sum over
// j < stride of q[j] * codes[nodes[i] * stride + j]. Every value must lie in
// -127..127. Exact, so both bodies give the same numbers; the AVX2 body may
// only be called when use_avx2() holds.
void int8_dots_portable(const int8_t* q, size_t stride, const int8_t* codes, const uint32_t* nodes, size_t count,
                        int32_t* out);
void int8_dots_avx2(const int8_t* q, size_t stride, const int8_t* codes, const uint32_t* nodes, size_t count,
                    int32_t* out);

// The same integer dot products with the candidates' int8 levels read
// through their nibble-packed indices (GraphBuildContext::nibbles, 16
// levels at most): out[i] = sum over j < n of q[j] * levels8[index j of node
// nodes[i]], `levels8` holding 16 values. Half the bytes a candidate per
// product. The AVX2 body reads q's whole blocks of 64 coordinates from
// `split` (graph_nibble_query_split) and the rest from q; both bodies give
// the same numbers, and the AVX2 body may only be called when use_avx2()
// holds.
void nibble_int8_dots_portable(const int8_t* levels8, const int8_t* q, size_t n, const uint8_t* nibbles,
                               size_t stride, const uint32_t* nodes, size_t count, int32_t* out);
void nibble_int8_dots_avx2(const int8_t* levels8, const int8_t* q, const int8_t* split, size_t n,
                           const uint8_t* nibbles, size_t stride, const uint32_t* nodes, size_t count, int32_t* out);
// q's whole blocks of 64 coordinates as the AVX2 body pairs them with 32
// bytes of nibbles: per block its 32 even coordinates, then its 32 odd
// ones; split holds 64 * (n / 64) values.
void graph_nibble_query_split(const int8_t* q, size_t n, int8_t* split);

// A node's levels from its nibble-packed indices: out[j] = centroids16[index
// j] for j < n. Both bodies give the same values; the AVX2 body may only be
// called when use_avx2() holds.
void nibble_levels_portable(const float* centroids16, const uint8_t* code, size_t n, float* out);
void nibble_levels_avx2(const float* centroids16, const uint8_t* code, size_t n, float* out);

}  // namespace detail

}  // namespace mivo
