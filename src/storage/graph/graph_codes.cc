#include "storage/graph/graph_codes.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <string>

#include "common/coding.h"
#include "common/cpu_features.h"
#include "common/error.h"
#include "common/parallel.h"
#include "quantizer/code_record.h"
#include "quantizer/estimators.h"
#include "quantizer/packing.h"

namespace mivo {

namespace {

constexpr size_t kGatherGrain = 256;

// The code of every node: indices unpacked, sign bytes, gamma and norm, each
// written at the node's place (parallel; the outputs are sized already).
void gather_codes(const ProdQuantizer& q, RecordView codes, std::span<const uint32_t> slots,
                  std::vector<uint16_t>& indices, size_t sign_bytes, std::vector<uint8_t>& signs,
                  std::vector<float>* gammas, std::vector<float>& norms) {
  const CodeRecordLayout layout = CodeRecordLayout::of(q);
  MIVO_CHECK(codes.stride == layout.stride(), "graph codes: live_codes stride differs from the code layout");
  const size_t n = static_cast<size_t>(q.n);
  indices.assign(slots.size() * n, 0);
  signs.assign(slots.size() * sign_bytes, 0);
  if (gammas) gammas->assign(slots.size(), 0.0f);
  norms.assign(slots.size(), 0.0f);
  parallel_for_ranges(0, slots.size(), kGatherGrain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const std::span<const uint8_t> rec = codes.record(slots[i]);
      unpack_mse_indices(q, rec.subspan(0, layout.packed_len), std::span<uint16_t>(indices).subspan(i * n, n));
      for (size_t k = 0; k < sign_bytes; ++k) signs[i * sign_bytes + k] = rec[layout.packed_len + k];
      if (gammas) (*gammas)[i] = load_f32(rec.data() + layout.gamma_offset());
      norms[i] = load_f32(rec.data() + layout.norm_offset());
    }
  });
}

// sum_j levels_a[j] * centroids[idx_c[j]] for a code with indices already
// below the codebook size: the kernel score_ip_encoded_lite runs after its
// checks, so the same bits.
double code_dot(const ProdQuantizer& q, const PreparedQueryLite& a, const uint16_t* idx_c) {
  const std::vector<float>& levels = q.mse_quantizer.centroids;
  if (use_avx2()) return detail::score_lite_avx2(levels.data(), levels.size(), a, idx_c, nullptr, false, 0.0f);
  return detail::score_lite_portable(levels.data(), a, idx_c, nullptr, false, 0.0f);
}

void check_nodes(uint64_t count, uint32_t node, std::span<const uint32_t> candidates, const char* who) {
  const auto check = [&](uint32_t v) {
    if (v >= count) fatal(std::string(who) + ": node " + std::to_string(v) + " out of range for " + std::to_string(count) + " nodes");
  };
  check(node);
  for (uint32_t c : candidates) check(c);
}

// A code-to-code similarity from the estimate e of the dot product of the
// two unit codes: times the candidate's norm for ip, as is for cosine, the
// l2 estimate's for l2 (the node's norm enters there only).
double code_similarity(const GraphBuildContext& c, uint32_t node, uint32_t cand, double e) {
  if (c.l2_estimate) {
    const double own = c.norms[node];
    return graph_l2_similarity(own * own * static_cast<double>(c.lengths[node]), c.norms[cand], c.lengths[cand],
                               own * e);
  }
  return c.metric == Metric::ip ? e * static_cast<double>(c.norms[cand]) : e;
}

// The raw road's similarity from the estimate of the node's raw vector
// (squared length x_sq) against the candidate's unit code.
double raw_similarity(const GraphBuildContext& c, uint32_t cand, double est, double x_sq) {
  if (c.l2_estimate) return graph_l2_similarity(x_sq, c.norms[cand], c.lengths[cand], est);
  return graph_raw_similarity(c.metric == Metric::ip, est, static_cast<double>(c.norms[cand]), x_sq);
}

}  // namespace

namespace {

// Whether the context holds the nodes' codes for the code-to-code road.
bool has_code_road(const GraphBuildContext& c) {
  const uint64_t count = c.node_slots.size();
  const size_t n = static_cast<size_t>(c.n);
  return (c.metric == Metric::ip || c.metric == Metric::cosine || c.l2_estimate) && c.indices.size() >= count * n &&
         c.signs.size() >= count * c.sign_bytes && c.norms.size() >= count && c.quantizer.n == c.n;
}

// Whether the context's nibble-packed codes can be scored in one batched
// pass (AVX2 and a codebook of at most 16 levels).
bool has_batched_road(const GraphBuildContext& c) {
  const uint64_t count = c.node_slots.size();
  return use_avx2() && !c.nibbles.empty() && c.quantizer.mse_quantizer.centroids.size() <= 16 &&
         c.nibble_stride == detail::graph_nibble_stride(static_cast<size_t>(c.n)) &&
         c.nibbles.size() >= count * c.nibble_stride;
}

// dots[i] = sum_j levels[j] * centroid(candidate i's index j), summed as
// score_lite_avx2 sums; only when has_batched_road holds.
void batched_dots(const GraphBuildContext& c, const float* levels, std::span<const uint32_t> candidates,
                  std::vector<float>& dots) {
  const std::vector<float>& centroids = c.quantizer.mse_quantizer.centroids;
  float centroids16[16] = {};
  std::copy(centroids.begin(), centroids.end(), centroids16);
  dots.resize(candidates.size());
  detail::code_dots_nibbles_avx2(centroids16, levels, static_cast<size_t>(c.n), c.nibbles.data(), c.nibble_stride,
                                 candidates.data(), candidates.size(), dots.data());
}

// The code-to-code similarities of the build without raw vectors:
// norm(c) * (e + g - 0.5) for ip, e + g - 0.5 for cosine, and the l2
// estimate's similarity from e + g - 0.5.
void score_code_candidates(const GraphBuildContext& c, uint32_t node, std::span<const uint32_t> candidates,
                           double* out) {
  const uint64_t count = c.node_slots.size();
  const size_t n = static_cast<size_t>(c.n);
  check_nodes(count, node, candidates, "score_build_candidates");
  const bool ip = c.metric == Metric::ip || c.l2_estimate;  // reads the candidates' norms
  const std::span<const uint16_t> all(c.indices);
  const bool batched = has_batched_road(c);
  // A walk scores one node against list after list: its levels are kept
  // per thread until another node or context comes. The batched road needs
  // only the levels (rotated[j] = centroids[index j], as centroid_values
  // gives them), written into the buffer the thread keeps.
  thread_local GraphNodeCacheKey key;
  thread_local PreparedQueryLite own;
  if (!key.holds(c, node, batched)) {
    if (batched) {
      const std::vector<float>& centroids = c.quantizer.mse_quantizer.centroids;
      float centroids16[16] = {};
      std::copy(centroids.begin(), centroids.end(), centroids16);
      own.rotated.resize(n);
      detail::nibble_levels_avx2(centroids16, c.nibbles.data() + size_t{node} * c.nibble_stride, n,
                                 own.rotated.data());
    } else {
      own = centroid_values(c.quantizer, all.subspan(node * n, n));
    }
    key = {c.generation, node, batched};
  }
  const std::span<const uint8_t> signs(c.signs);
  // All dot products in one batched pass over the compact codes where it
  // can: the same bits as code_dot one candidate at a time.
  thread_local std::vector<float> dots;
  if (ip) {
    // Each candidate's norm is a cache miss of its own: fetched while the
    // dot products run.
    for (uint32_t cand : candidates) __builtin_prefetch(c.norms.data() + cand);
  }
  if (batched) batched_dots(c, own.rotated.data(), candidates, dots);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint32_t cand = candidates[i];
    const double t = batched ? static_cast<double>(dots[i]) : code_dot(c.quantizer, own, c.indices.data() + size_t{cand} * n);
    double a = 0.0;
    if (c.sign_bytes != 0) {
      a = qjl_sign_agreement(c.n, signs.subspan(node * c.sign_bytes, c.sign_bytes),
                             signs.subspan(cand * c.sign_bytes, c.sign_bytes)) - 0.5;
    }
    out[i] = code_similarity(c, node, cand, t + a);
  }
}

// The raw-vector road batched: the node's raw vector as a query against the
// candidates' nibble-packed codes, with the sign term where a candidate's
// gamma asks for it; score_graph_candidates' values bit for bit. Only when
// has_batched_road holds.
void score_raw_candidates(const GraphBuildContext& c, uint32_t node, std::span<const uint32_t> candidates,
                          double* out) {
  check_nodes(c.node_slots.size(), node, candidates, "score_build_candidates");
  const GraphNodeQuery& own = cached_graph_node(c, node);
  thread_local std::vector<float> dots;
  const bool ip = c.metric == Metric::ip || c.l2_estimate;  // reads the candidates' norms
  const bool with_signs = c.sign_bytes != 0;
  if (ip || with_signs) {
    // Each candidate's norm and gamma are cache misses of their own:
    // fetched while the dot products run.
    for (uint32_t cand : candidates) {
      if (ip) __builtin_prefetch(c.norms.data() + cand);
      if (with_signs) __builtin_prefetch(c.gammas.data() + cand);
    }
  }
  batched_dots(c, own.prepared.rotated.data(), candidates, dots);
  const size_t n = static_cast<size_t>(c.n);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint32_t cand = candidates[i];
    float est = dots[i];
    // As score_ip_encoded_lite: a gamma other than exactly 0 (NaN too)
    // brings the sign term in.
    const float gamma = c.gammas[cand];
    if (gamma != 0.0f && c.sign_bytes != 0) {
      const float e = gamma * own.prepared.qjl_factor;
      est = est + e * detail::sign_sum_avx2(own.prepared.projected.data(), n,
                                            c.signs.data() + size_t{cand} * c.sign_bytes);
    }
    out[i] = raw_similarity(c, cand, static_cast<double>(est), own.len_sq);
  }
}

// Whether the int8 levels are read through the nibbles (at most 16 levels).
bool int8_through_nibbles(const GraphBuildContext& c) {
  return c.int8_codes.empty() && c.int8_levels.size() == 16 &&
         c.nibble_stride == detail::graph_nibble_stride(static_cast<size_t>(c.n)) &&
         c.nibbles.size() >= c.node_slots.size() * c.nibble_stride;
}

// Whether the context holds every node's int8 levels, as int8 codes or
// through the nibbles.
bool has_int8_road(const GraphBuildContext& c) {
  const uint64_t count = c.node_slots.size();
  return (c.metric == Metric::ip || c.metric == Metric::cosine || c.l2_estimate) && c.quantizer.n == c.n &&
         c.int8_scale > 0.0 &&
         c.int8_stride == detail::graph_int8_stride(static_cast<size_t>(c.n)) &&
         (int8_through_nibbles(c) || c.int8_codes.size() >= count * c.int8_stride) &&
         c.signs.size() >= count * c.sign_bytes && c.norms.size() >= count && c.gammas.size() >= count;
}

// The node's side of the int8 road: its own int8 levels (code to code), or
// its raw vector prepared as a query and rounded to int8 at its own scale;
// `split` for the nibble kernel.
struct Int8Query {
  KernelVector<int8_t> q;
  KernelVector<int8_t> split;
  double denominator = 1.0;  // dot / denominator estimates the float sum
  GraphNodeQuery raw;        // the raw road: signs' projection and length
};

void int8_dots(const GraphBuildContext& c, const Int8Query& own, std::span<const uint32_t> candidates,
               std::vector<int32_t>& dots) {
  dots.resize(candidates.size());
  const size_t n = static_cast<size_t>(c.n);
  if (int8_through_nibbles(c)) {
    if (use_avx2()) {
      detail::nibble_int8_dots_avx2(c.int8_levels.data(), own.q.data(), own.split.data(), n, c.nibbles.data(),
                                    c.nibble_stride, candidates.data(), candidates.size(), dots.data());
    } else {
      detail::nibble_int8_dots_portable(c.int8_levels.data(), own.q.data(), n, c.nibbles.data(), c.nibble_stride,
                                        candidates.data(), candidates.size(), dots.data());
    }
  } else if (use_avx2()) {
    detail::int8_dots_avx2(own.q.data(), c.int8_stride, c.int8_codes.data(), candidates.data(), candidates.size(),
                           dots.data());
  } else {
    detail::int8_dots_portable(own.q.data(), c.int8_stride, c.int8_codes.data(), candidates.data(),
                               candidates.size(), dots.data());
  }
}

void make_int8_query(const GraphBuildContext& c, uint32_t node, bool raw, Int8Query& out) {
  const size_t n = static_cast<size_t>(c.n);
  out.q.assign(c.int8_stride, 0);
  if (!raw) {
    if (int8_through_nibbles(c)) {
      const uint8_t* code = c.nibbles.data() + size_t{node} * c.nibble_stride;
      for (size_t j = 0; j < n; ++j) out.q[j] = c.int8_levels[(code[j / 2] >> (4 * (j % 2))) & 15];
    } else {
      const int8_t* own = c.int8_codes.data() + size_t{node} * c.int8_stride;
      std::copy(own, own + c.int8_stride, out.q.begin());
    }
    out.denominator = c.int8_scale * c.int8_scale;
  } else {
    out.raw = prepare_graph_node(c, node);
    const KernelVector<float>& r = out.raw.prepared.rotated;
    float largest = 0.0f;
    for (float x : r) largest = std::max(largest, std::fabs(x));
    const double scale = largest > 0.0f && std::isfinite(largest) ? 127.0 / largest : 1.0;
    for (size_t j = 0; j < r.size(); ++j) {
      const double x = std::nearbyint(static_cast<double>(r[j]) * scale);
      out.q[j] = static_cast<int8_t>(std::isfinite(x) ? std::clamp(x, -127.0, 127.0) : 0.0);
    }
    out.denominator = scale * c.int8_scale;
  }
  out.split.assign(64 * (n / 64), 0);
  detail::graph_nibble_query_split(out.q.data(), n, out.split.data());
}

// The build's similarities on the int8 road: score_build_candidates' forms
// (code to code, or the raw vector against the codes with the sign term
// where a candidate's gamma asks for it) with the dot products of the
// levels taken on their int8 roundings.
void score_int8_candidates(const GraphBuildContext& c, uint32_t node, std::span<const uint32_t> candidates, bool raw,
                           double* out) {
  check_nodes(c.node_slots.size(), node, candidates, "score_build_candidates");
  thread_local GraphNodeCacheKey key;
  thread_local Int8Query own;
  if (!key.holds(c, node, raw)) {
    make_int8_query(c, node, raw, own);
    key = {c.generation, node, raw};
  }
  const bool ip = c.metric == Metric::ip || c.l2_estimate;  // reads the candidates' norms
  const bool with_signs = c.sign_bytes != 0;
  for (uint32_t cand : candidates) {
    // Each candidate's norm and gamma are cache misses of their own:
    // fetched while the dot products run.
    if (ip) __builtin_prefetch(c.norms.data() + cand);
    if (raw && with_signs) __builtin_prefetch(c.gammas.data() + cand);
  }
  thread_local std::vector<int32_t> dots;
  int8_dots(c, own, candidates, dots);
  const size_t n = static_cast<size_t>(c.n);
  const std::span<const uint8_t> signs(c.signs);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint32_t cand = candidates[i];
    const double t = static_cast<double>(dots[i]) / own.denominator;
    if (raw) {
      double est = t;
      const float gamma = c.gammas[cand];
      if (gamma != 0.0f && with_signs) {
        const float e = gamma * own.raw.prepared.qjl_factor;
        const float* projected = own.raw.prepared.projected.data();
        const uint8_t* cs = c.signs.data() + size_t{cand} * c.sign_bytes;
        est += static_cast<double>(e * (use_avx2() ? detail::sign_sum_avx2(projected, n, cs)
                                                   : detail::sign_sum_portable(projected, n, cs)));
      }
      out[i] = raw_similarity(c, cand, est, own.raw.len_sq);
      continue;
    }
    double a = 0.0;
    if (with_signs) {
      a = qjl_sign_agreement(c.n, signs.subspan(node * c.sign_bytes, c.sign_bytes),
                             signs.subspan(cand * c.sign_bytes, c.sign_bytes)) - 0.5;
    }
    out[i] = code_similarity(c, node, cand, t + a);
  }
}

// Every node's levels as int8 at the codebook's scale (see
// GraphBuildContext::int8_codes).
void fill_int8_codes(GraphBuildContext& c) {
  const std::vector<float>& centroids = c.quantizer.mse_quantizer.centroids;
  float largest = 0.0f;
  for (float x : centroids) largest = std::max(largest, std::fabs(x));
  if (!(largest > 0.0f) || !std::isfinite(largest)) return;
  const double scale = 127.0 / largest;
  std::vector<int8_t> level8(std::max<size_t>(centroids.size(), 16), 0);
  for (size_t k = 0; k < centroids.size(); ++k) {
    level8[k] = static_cast<int8_t>(std::clamp(std::nearbyint(centroids[k] * scale), -127.0, 127.0));
  }
  const size_t n = static_cast<size_t>(c.n);
  c.int8_scale = scale;
  c.int8_stride = detail::graph_int8_stride(n);
  c.int8_levels = level8;
  // Up to 16 levels the nibbles (filled next) serve.
  if (centroids.size() <= 16) return;
  c.int8_codes.assign(c.node_slots.size() * c.int8_stride, 0);
  parallel_for_ranges(0, c.node_slots.size(), kGatherGrain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const uint16_t* idx = c.indices.data() + i * n;
      int8_t* out = c.int8_codes.data() + i * c.int8_stride;
      for (size_t j = 0; j < n; ++j) out[j] = idx[j] < centroids.size() ? level8[idx[j]] : 0;
    }
  });
}

}  // namespace

void score_build_candidates_into(const GraphBuildContext& c, uint32_t node, std::span<const uint32_t> candidates,
                                 double* out) {
  if (has_code_road(c) && has_batched_road(c)) {
    if (c.has_vraw) {
      score_raw_candidates(c, node, candidates, out);
    } else {
      score_code_candidates(c, node, candidates, out);
    }
    return;
  }
  if (c.has_vraw || !has_code_road(c)) {
    const std::vector<std::pair<uint32_t, double>> pairs = score_graph_candidates(c, node, candidates);
    for (size_t i = 0; i < pairs.size(); ++i) out[i] = pairs[i].second;
    return;
  }
  score_code_candidates(c, node, candidates, out);
}

std::vector<std::pair<uint32_t, double>> score_build_candidates(const GraphBuildContext& c, uint32_t node,
                                                                std::span<const uint32_t> candidates) {
  std::vector<double> sims(candidates.size());
  score_build_candidates_into(c, node, candidates, sims.data());
  std::vector<std::pair<uint32_t, double>> out(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) out[i] = {candidates[i], sims[i]};
  return out;
}

GraphBuildContext make_graph_build_context(const ProdQuantizer& quantizer, Metric metric,
                                           RerankPrecision precision, RecordView codes,
                                           std::optional<RecordView> vectors, std::vector<uint32_t> slots,
                                           std::span<const float> l2_lengths) {
  GraphBuildContext c;
  c.quantizer = quantizer;
  c.metric = metric;
  c.has_vraw = vectors.has_value();
  c.rerank_precision = precision;
  c.live_vraw = vectors;
  c.live_codes = codes;
  c.d = quantizer.d;
  c.n = quantizer.n;
  c.node_slots = std::move(slots);
  static std::atomic<uint64_t> generations{0};
  c.generation = ++generations;
  if (metric == Metric::l2 && !l2_lengths.empty()) {
    c.l2_estimate = true;
    c.lengths.resize(c.node_slots.size());
    for (size_t i = 0; i < c.node_slots.size(); ++i) {
      MIVO_CHECK(c.node_slots[i] < l2_lengths.size(), "make_graph_build_context: a node without its code's length");
      c.lengths[i] = l2_lengths[c.node_slots[i]];
    }
  }
  if (metric == Metric::ip || metric == Metric::cosine || c.l2_estimate) {
    c.sign_bytes = quantizer.fast_mode ? 0 : quantizer.sign_bytes();
    gather_codes(quantizer, codes, c.node_slots, c.indices, c.sign_bytes, c.signs, &c.gammas, c.norms);
    fill_int8_codes(c);
    if (quantizer.mse_quantizer.centroids.size() <= 16) {
      const size_t n = static_cast<size_t>(quantizer.n);
      c.nibble_stride = detail::graph_nibble_stride(n);
      c.nibbles.assign(c.node_slots.size() * c.nibble_stride, 0);
      parallel_for_ranges(0, c.node_slots.size(), kGatherGrain, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          const uint16_t* idx = c.indices.data() + i * n;
          uint8_t* out = c.nibbles.data() + i * c.nibble_stride;
          for (size_t j = 0; j < n; ++j) out[j / 2] |= static_cast<uint8_t>((idx[j] & 15) << (4 * (j % 2)));
        }
      });
    }
  } else if (!c.has_vraw) {
    // l2 without raw vectors: every node's code decoded once, times its norm.
    const CodeRecordLayout layout = CodeRecordLayout::of(quantizer);
    const size_t d = static_cast<size_t>(quantizer.d);
    const size_t n = static_cast<size_t>(quantizer.n);
    c.decoded.assign(c.node_slots.size() * d, 0.0);
    parallel_for_ranges(0, c.node_slots.size(), kGatherGrain, [&](size_t begin, size_t end) {
      std::vector<uint16_t> idx(n);
      for (size_t i = begin; i < end; ++i) {
        const std::span<const uint8_t> rec = codes.record(c.node_slots[i]);
        unpack_mse_indices(quantizer, rec.subspan(0, layout.packed_len), idx);
        const double gamma = load_f32(rec.data() + layout.gamma_offset());
        const double norm = load_f32(rec.data() + layout.norm_offset());
        const std::vector<double> x =
            quantizer.dequantize(idx, rec.subspan(layout.packed_len, layout.signs_len), gamma);
        for (size_t j = 0; j < d; ++j) c.decoded[i * d + j] = x[j] * norm;
      }
    });
  }
  return c;
}

GraphCodeTable make_graph_code_table(const ProdQuantizer& quantizer, RecordView codes,
                                     std::span<const uint32_t> slots) {
  GraphCodeTable t;
  t.quantizer = &quantizer;
  t.n = quantizer.n;
  t.sign_bytes = quantizer.fast_mode ? 0 : quantizer.sign_bytes();
  gather_codes(quantizer, codes, slots, t.indices, t.sign_bytes, t.signs, nullptr, t.norms);
  return t;
}

void score_table_candidates_into(const GraphCodeTable& t, uint32_t a, std::span<const uint32_t> candidates,
                                 double* out) {
  check_nodes(t.norms.size(), a, candidates, "score_table_candidates");
  const size_t n = static_cast<size_t>(t.n);
  const std::span<const uint16_t> all(t.indices);
  const std::span<const uint8_t> signs(t.signs);
  const PreparedQueryLite q = centroid_values(*t.quantizer, all.subspan(a * n, n));
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint32_t c = candidates[i];
    const double e = code_dot(*t.quantizer, q, t.indices.data() + size_t{c} * n);
    double s = e;
    if (t.sign_bytes > 0) {
      const double g = qjl_sign_agreement(t.n, signs.subspan(a * t.sign_bytes, t.sign_bytes),
                                          signs.subspan(c * t.sign_bytes, t.sign_bytes));
      s = e + (g - 0.5);
    }
    out[i] = static_cast<double>(t.norms[c]) * s;
  }
}

std::vector<std::pair<uint32_t, double>> score_table_candidates(const GraphCodeTable& t, uint32_t a,
                                                                std::span<const uint32_t> candidates) {
  std::vector<double> sims(candidates.size());
  score_table_candidates_into(t, a, candidates, sims.data());
  std::vector<std::pair<uint32_t, double>> out(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) out[i] = {candidates[i], sims[i]};
  return out;
}

void BuildContextScorer::score(uint32_t node, std::span<const uint32_t> candidates, double* out) const {
  if (has_int8_road(context_)) {
    score_int8_candidates(context_, node, candidates, context_.has_vraw, out);
  } else {
    score_build_candidates_into(context_, node, candidates, out);
  }
}

void BuildContextScorer::score_for_pruning(uint32_t node, std::span<const uint32_t> candidates, double* out) const {
  if (has_int8_road(context_)) {
    score_int8_candidates(context_, node, candidates, false, out);
  } else if (has_code_road(context_)) {
    score_code_candidates(context_, node, candidates, out);
  } else {
    score_build_candidates_into(context_, node, candidates, out);
  }
}

bool BuildContextScorer::prunes_by_score() const {
  return !(context_.has_vraw && (has_int8_road(context_) || has_code_road(context_)));
}

void keep_only_int8_road(GraphBuildContext& context) {
  if (!has_int8_road(context)) return;
  std::vector<uint16_t>().swap(context.indices);
  if (int8_through_nibbles(context)) return;
  KernelVector<uint8_t>().swap(context.nibbles);
  context.nibble_stride = 0;
}

void CodeTableScorer::score(uint32_t node, std::span<const uint32_t> candidates, double* out) const {
  score_table_candidates_into(table_, node, candidates, out);
}

}  // namespace mivo
