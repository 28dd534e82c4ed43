// Graph-build candidate scores. Faults caught: a metric or raw-vector case
// scored with the wrong formula (norm of the wrong side, a missing or doubled
// sign term, no division by the node's length), candidates reordered or
// dropped, a zero node vector under cosine, residualint4 nodes decoded without
// their code, and the context invariants not enforced with their texts.
#include "quantizer/graph_candidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "common/rng.h"
#include "quantizer/estimators.h"
#include "quantizer/exact_distance.h"
#include "scoring_test_util.h"

namespace mivo {
namespace {

using scoring_test::cached_quantizer;
using scoring_test::fatal_text;
using Bytes = std::vector<uint8_t>;

// N nodes on slots 0, 2, 4, ... of a collection whose odd slots are unused,
// with their code records, raw-vector records and the context a graph build
// gathers from them.
struct Build {
  Bytes codes, vectors;
  std::vector<std::vector<double>> rows;   // the raw vectors as written
  std::vector<std::vector<double>> units;  // the vectors the codes were taken of
  GraphBuildContext ctx;

  Build(const ProdQuantizer& q, Metric metric, bool has_vraw, RerankPrecision p, size_t count,
        uint64_t seed, bool zero_first = false) {
    ChaChaRng rng(seed);
    const size_t d = q.d, n = q.n, slots = 2 * count;
    const uint64_t vstride = bytes_per_vector(p, d);
    vectors.assign(slots * vstride, 0);
    ctx.quantizer = q;
    ctx.metric = metric;
    ctx.has_vraw = has_vraw;
    ctx.rerank_precision = p;
    ctx.d = d;
    ctx.n = n;
    ctx.sign_bytes = q.fast_mode ? 0 : q.sign_bytes();
    std::vector<scoring_test::Code> written(slots);
    std::vector<float> norms(slots, 0.0f);
    for (size_t s = 0; s < slots; ++s) {
      std::vector<double> x = scoring_test::random_vector(rng, d, 1.0 + 0.1 * s);
      if (zero_first && s == 0) std::fill(x.begin(), x.end(), 0.0);
      double len = 0.0;
      for (double v : x) len += v * v;
      len = std::sqrt(len);
      std::vector<double> unit = x;
      if (len > 1e-10) {
        for (auto& v : unit) v /= len;
      }
      written[s] = scoring_test::make_code(q, unit);
      norms[s] = static_cast<float>(len);
      scoring_test::append_record(codes, written[s], norms[s]);
      rows.push_back(x);
      units.push_back(unit);
    }
    const uint64_t cstride = codes.size() / slots;
    ctx.live_codes = RecordView{codes.data(), slots, cstride};
    if (has_vraw) {
      ctx.live_vraw = RecordView{vectors.data(), slots, vstride};
      RawVectorStore store{&ctx.quantizer, metric, p, ctx.live_codes, ctx.live_vraw};
      for (size_t s = 0; s < slots; ++s) {
        store.store_raw_vector(s, scoring_test::to_f32(rows[s]), written[s].encoded.indices);
      }
    }
    for (size_t node = 0; node < count; ++node) {
      const size_t s = 2 * node;
      ctx.node_slots.push_back(static_cast<uint32_t>(s));
      if (metric == Metric::l2) {
        if (!has_vraw) {
          const auto& c = written[s];
          const std::vector<double> dec = q.dequantize(c.encoded.indices, c.encoded.qjl_signs, c.gamma);
          ctx.decoded.insert(ctx.decoded.end(), dec.begin(), dec.end());
        }
        continue;
      }
      const auto& c = written[s];
      ctx.indices.insert(ctx.indices.end(), c.encoded.indices.begin(), c.encoded.indices.end());
      ctx.signs.insert(ctx.signs.end(), c.signs.begin(), c.signs.end());
      ctx.gammas.push_back(c.gamma);
      ctx.norms.push_back(norms[s]);
    }
  }

  std::span<const uint16_t> idx(uint32_t node) const {
    return std::span<const uint16_t>(ctx.indices).subspan(node * ctx.n, ctx.n);
  }
  std::span<const uint8_t> sgn(uint32_t node) const {
    return std::span<const uint8_t>(ctx.signs).subspan(node * ctx.sign_bytes, ctx.sign_bytes);
  }
};

const std::vector<uint32_t> kCandidates{3, 0, 5, 1, 3};

std::vector<double> scores_of(const Build& b, uint32_t node,
                              const std::vector<uint32_t>& cands = kCandidates) {
  const auto pairs = score_graph_candidates(b.ctx, node, cands);
  EXPECT_EQ(pairs.size(), cands.size());
  std::vector<double> out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].first, cands[i]);
    out.push_back(pairs[i].second);
  }
  return out;
}

TEST(ScoreGraphCandidates, EmptyCandidateList) {
  const Build b(cached_quantizer(16, 2, false, true), Metric::ip, false, RerankPrecision::disabled,
                3, 1);
  EXPECT_TRUE(score_graph_candidates(b.ctx, 2, {}).empty());
}

// With raw vectors the node is a query against each candidate's full code.
TEST(ScoreGraphCandidates, RawVectorsScoreTheNodeAsAQuery) {
  const ProdQuantizer& q = cached_quantizer(16, 3, false, true);
  for (RerankPrecision p : {RerankPrecision::f32, RerankPrecision::residualint4}) {
    for (Metric m : {Metric::ip, Metric::cosine}) {
      SCOPED_TRACE("precision " + std::to_string(int(p)) + " metric " + std::to_string(int(m)));
      const Build b(q, m, true, p, 6, 2);
      const uint32_t node = 4;
      const RawVectorStore store{&b.ctx.quantizer, m, p, b.ctx.live_codes, b.ctx.live_vraw};
      const std::vector<double> v = store.decode_raw_vector(b.ctx.node_slots[node]);
      const PreparedQueryLite prep = prepare_query_lite(q, v);
      double len_sq = 0.0;
      for (double x : v) len_sq += x * x;
      const std::vector<double> got = scores_of(b, node);
      for (size_t i = 0; i < kCandidates.size(); ++i) {
        const uint32_t c = kCandidates[i];
        const double est = score_ip_encoded_lite(q, prep, b.idx(c), b.sgn(c), b.ctx.gammas[c]);
        EXPECT_EQ(got[i], m == Metric::ip ? est * b.ctx.norms[c] : est / std::sqrt(len_sq));
        // And it estimates the true similarity of the two raw vectors.
        const auto& w = b.rows[b.ctx.node_slots[c]];
        const double truth = m == Metric::ip ? exact_distance(Metric::ip, b.rows[8], w)
                                             : exact_distance(Metric::cosine, b.rows[8], w);
        EXPECT_NEAR(got[i], truth, 0.15 * (m == Metric::ip ? std::sqrt(len_sq) * b.ctx.norms[c] : 1.0));
      }
    }
  }
}

TEST(ScoreGraphCandidates, CosineWithAZeroNodeVectorScoresZero) {
  const Build b(cached_quantizer(16, 2, false, true), Metric::cosine, true, RerankPrecision::int8,
                4, 3, /*zero_first=*/true);
  for (double s : scores_of(b, 0, {1, 2, 3})) EXPECT_EQ(s, 0.0);
}

// Without raw vectors both sides are codes: the inner product of the two
// reconstructions plus the sign agreement centred on 0.
TEST(ScoreGraphCandidates, CodeToCodeScores) {
  for (bool fast : {false, true}) {
    const ProdQuantizer& q = cached_quantizer(16, 3, fast, true);
    for (Metric m : {Metric::ip, Metric::cosine}) {
      SCOPED_TRACE(std::string(fast ? "fast" : "normal") + " metric " + std::to_string(int(m)));
      const Build b(q, m, false, RerankPrecision::disabled, 6, 4);
      const uint32_t node = 3;
      const PreparedQueryLite own = centroid_values(q, b.idx(node));
      const std::vector<double> got = scores_of(b, node);
      for (size_t i = 0; i < kCandidates.size(); ++i) {
        const uint32_t c = kCandidates[i];
        const double t = score_ip_encoded_lite(q, own, b.idx(c), {}, 0.0);
        // Fast-mode codes have no sketch and so no agreement term.
        const double a = fast ? 0.0 : qjl_sign_agreement(q.n, b.sgn(node), b.sgn(c)) - 0.5;
        EXPECT_EQ(got[i], m == Metric::ip ? (t + a) * b.ctx.norms[c] : t + a);
        if (c == node && !fast) {
          EXPECT_EQ(a, 0.5) << "identical sign bytes add +0.5";
        }
      }
    }
  }
}

TEST(ScoreGraphCandidates, ComplementarySignsAddMinusHalf) {
  const ProdQuantizer& q = cached_quantizer(16, 3, false, true);
  Build b(q, Metric::cosine, false, RerankPrecision::disabled, 2, 5);
  // Node 1 gets node 0's indices and the complement of its sign bytes.
  std::copy(b.ctx.indices.begin(), b.ctx.indices.begin() + 16, b.ctx.indices.begin() + 16);
  for (size_t i = 0; i < b.ctx.sign_bytes; ++i) b.ctx.signs[b.ctx.sign_bytes + i] = ~b.ctx.signs[i];
  const std::vector<double> s = scores_of(b, 0, {0, 1});
  EXPECT_DOUBLE_EQ(s[0] - s[1], 1.0);
}

TEST(ScoreGraphCandidates, L2ScoresAreNegativeDistances) {
  const ProdQuantizer& q = cached_quantizer(16, 3, false, true);
  struct Case {
    const char* name;
    bool has_vraw;
    RerankPrecision precision;
  };
  const Case cases[] = {
      {"f32 raw vectors", true, RerankPrecision::f32},
      {"residualint4 raw vectors read their codes", true, RerankPrecision::residualint4},
      {"decoded codes", false, RerankPrecision::disabled},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const Build b(q, Metric::l2, cs.has_vraw, cs.precision, 6, 6);
    const uint32_t node = 2;
    const std::vector<uint32_t> cands{0, 1, 2, 3, 4, 5};
    const std::vector<double> got = scores_of(b, node, cands);
    for (size_t i = 0; i < cands.size(); ++i) {
      EXPECT_LE(got[i], 0.0);
      // Decoded codes are the unit vectors the codes were taken of.
      const auto& from = cs.has_vraw ? b.rows : b.units;
      const double truth = exact_distance(Metric::l2, from[2 * node], from[2 * cands[i]]);
      const double tol = cs.precision == RerankPrecision::f32 ? 1e-5 : cs.has_vraw ? 0.6 : 0.25;
      EXPECT_NEAR(got[i], truth, tol) << i;
    }
    EXPECT_EQ(got[node], 0.0);
    EXPECT_EQ(std::max_element(got.begin(), got.end()) - got.begin(), node);
  }
}

TEST(ScoreGraphCandidates, BrokenContextsAreFatal) {
  const ProdQuantizer& q = cached_quantizer(16, 2, false, true);
  Build ip(q, Metric::ip, true, RerankPrecision::f32, 3, 7);
  EXPECT_EQ(fatal_text([&] { (void)score_graph_candidates(ip.ctx, 3, {}); }),
            "score_graph_candidates: node 3 out of range for 3 nodes");
  EXPECT_EQ(fatal_text([&] { (void)score_graph_candidates(ip.ctx, 0, std::vector<uint32_t>{1, 3}); }),
            "score_graph_candidates: candidate 3 out of range for 3 nodes");
  ip.ctx.live_vraw->data = nullptr;
  EXPECT_EQ(fatal_text([&] { (void)score_graph_candidates(ip.ctx, 0, std::vector<uint32_t>{1}); }),
            "mmap not initialized");
  ip.ctx.live_vraw.reset();
  EXPECT_EQ(fatal_text([&] { (void)score_graph_candidates(ip.ctx, 0, std::vector<uint32_t>{1}); }),
            "invariant: has_vraw=true implies live_vraw is Some");
  Build l2(q, Metric::l2, false, RerankPrecision::disabled, 3, 8);
  l2.ctx.decoded.clear();
  EXPECT_EQ(fatal_text([&] { (void)score_graph_candidates(l2.ctx, 0, std::vector<uint32_t>{1}); }),
            "invariant: L2 raw-vec path only reached when rerank=true");
  // Per-node arrays shorter than the node list: a fatal stop with its text,
  // never a read past the array or an exception of another kind.
  struct Short {
    const char* name;
    void (*cut)(GraphBuildContext&);
    const char* text;
  };
  const Short shorts[] = {
      {"indices", [](GraphBuildContext& c) { c.indices.resize(2 * 16); },
       "score_graph_candidates: indices out of range: 48 needed, 32 held"},
      {"signs", [](GraphBuildContext& c) { c.signs.resize(2 * c.sign_bytes); },
       "score_graph_candidates: signs out of range: 6 needed, 4 held"},
      {"gammas", [](GraphBuildContext& c) { c.gammas.resize(2); },
       "score_graph_candidates: gammas out of range: 3 needed, 2 held"},
      {"norms", [](GraphBuildContext& c) { c.norms.resize(2); },
       "score_graph_candidates: norms out of range: 3 needed, 2 held"},
  };
  for (const Short& s : shorts) {
    SCOPED_TRACE(s.name);
    Build short_ctx(q, Metric::cosine, false, RerankPrecision::disabled, 3, 9);
    s.cut(short_ctx.ctx);
    EXPECT_EQ(fatal_text([&] { (void)score_graph_candidates(short_ctx.ctx, 0, std::vector<uint32_t>{2}); }),
              s.text);
  }
}

// The batched nibble kernels against score_lite, the one-code kernel the
// build used before them, bit for bit, and a node's levels read from its
// nibbles against the codebook: every n (groups of eight and tails),
// codebooks of up to 16 levels, batch remainders, repeated candidates and
// values that round differently in other summation orders.
TEST(CodeDotsNibbles, MatchScoreLiteBitForBit) {
  ChaChaRng rng(41);
  const auto value = [&] { return static_cast<float>(rng.next_f64() * 2.0 - 1.0) * (rng.next_below(3) == 0 ? 1e4f : 1.0f); };
  for (size_t n : {1, 3, 8, 13, 64, 100, 128, 131, 256}) {
    for (size_t k : {2, 8, 9, 16}) {
      const size_t nodes = 23;
      const size_t stride = detail::graph_nibble_stride(n);
      ASSERT_GE(stride * 2, n);
      ASSERT_EQ(stride % 4, 0u);
      float centroids16[16] = {};
      for (size_t i = 0; i < k; ++i) centroids16[i] = value();
      std::vector<std::vector<uint16_t>> idx(nodes, std::vector<uint16_t>(n));
      KernelVector<uint8_t> nibbles(nodes * stride, 0);
      for (size_t v = 0; v < nodes; ++v) {
        for (size_t j = 0; j < n; ++j) {
          idx[v][j] = static_cast<uint16_t>(rng.next_below(k));
          nibbles[v * stride + j / 2] |= static_cast<uint8_t>(idx[v][j] << (4 * (j % 2)));
        }
      }
      for (size_t v = 0; v < nodes; ++v) {
        std::vector<float> portable(n, -1.0f), avx2(n, -2.0f);
        detail::nibble_levels_portable(centroids16, nibbles.data() + v * stride, n, portable.data());
        if (use_avx2()) detail::nibble_levels_avx2(centroids16, nibbles.data() + v * stride, n, avx2.data());
        for (size_t j = 0; j < n; ++j) {
          EXPECT_EQ(portable[j], centroids16[idx[v][j]]) << "levels n " << n << " j " << j;
          if (use_avx2()) {
            EXPECT_EQ(avx2[j], centroids16[idx[v][j]]) << "levels n " << n << " j " << j;
          }
        }
      }
      PreparedQueryLite own;
      own.rotated.resize(n);
      own.projected.assign(n, 0.0f);
      for (float& x : own.rotated) x = value();
      for (size_t count : {0, 1, 4, 7, 12, 23}) {
        std::vector<uint32_t> cands(count);
        for (uint32_t& c : cands) c = static_cast<uint32_t>(rng.next_below(nodes));
        std::vector<float> portable(count, -1.0f), avx2(count, -2.0f);
        detail::code_dots_nibbles_portable(centroids16, own.rotated.data(), n, nibbles.data(), stride, cands.data(),
                                           count, portable.data());
        if (use_avx2()) {
          detail::code_dots_nibbles_avx2(centroids16, own.rotated.data(), n, nibbles.data(), stride, cands.data(),
                                         count, avx2.data());
        }
        for (size_t i = 0; i < count; ++i) {
          const std::string at = "n " + std::to_string(n) + " k " + std::to_string(k) + " i " + std::to_string(i);
          if (!use_avx2()) continue;
          const float lite = detail::score_lite_avx2(centroids16, k, own, idx[cands[i]].data(), nullptr, false, 0.0f);
          EXPECT_EQ(std::bit_cast<uint32_t>(portable[i]), std::bit_cast<uint32_t>(lite)) << at;
          EXPECT_EQ(std::bit_cast<uint32_t>(avx2[i]), std::bit_cast<uint32_t>(lite)) << at;
        }
      }
    }
  }
}

// The portable body's own sums, written out for a case small enough to
// follow: two groups of eight and a tail of one.
TEST(CodeDotsNibbles, PortableSumsLanesThenTheTail) {
  float centroids16[16] = {};
  for (int i = 0; i < 16; ++i) centroids16[i] = static_cast<float>(i) * 0.5f;
  std::vector<float> levels(17);
  for (size_t j = 0; j < 17; ++j) levels[j] = 1.0f + static_cast<float>(j);
  KernelVector<uint8_t> nibbles(detail::graph_nibble_stride(17), 0);
  std::vector<int> idx(17);
  for (size_t j = 0; j < 17; ++j) {
    idx[j] = static_cast<int>((j * 5 + 3) % 16);
    nibbles[j / 2] |= static_cast<uint8_t>(idx[j] << (4 * (j % 2)));
  }
  float lanes[8] = {};
  for (size_t j = 0; j < 16; ++j) lanes[j % 8] = std::fma(centroids16[idx[j]], levels[j], lanes[j % 8]);
  float want = lanes[0];
  for (int t = 1; t < 8; ++t) want = want + lanes[t];
  want = want + centroids16[idx[16]] * levels[16];
  const uint32_t node = 0;
  float got = 0;
  detail::code_dots_nibbles_portable(centroids16, levels.data(), 17, nibbles.data(), nibbles.size(), &node, 1, &got);
  EXPECT_EQ(got, want);
  EXPECT_NE(want, 0.0f);
}

// The sign term of the estimate, both bodies against score_lite_avx2's own
// sum (its MSE part zeroed, e = 1), bit for bit: every n around the groups
// of eight, values that round differently in other orders.
TEST(SignSum, MatchesScoreLiteBitForBit) {
  if (!use_avx2()) GTEST_SKIP() << "no AVX2";
  ChaChaRng rng(43);
  const float centroids[2] = {0.5f, -0.5f};
  for (size_t n : {1, 7, 8, 13, 64, 128, 131}) {
    PreparedQueryLite p;
    p.rotated.assign(n, 0.0f);
    p.projected.resize(n);
    for (float& x : p.projected) x = static_cast<float>(rng.next_f64() * 2.0 - 1.0) * (rng.next_below(3) == 0 ? 1e4f : 1.0f);
    std::vector<uint16_t> idx(n, 1);
    for (int round = 0; round < 5; ++round) {
      std::vector<uint8_t> signs((n + 7) / 8);
      for (uint8_t& b : signs) b = static_cast<uint8_t>(rng.next_below(256));
      const float want = detail::score_lite_avx2(centroids, 2, p, idx.data(), signs.data(), true, 1.0f);
      const std::string at = "n " + std::to_string(n);
      EXPECT_EQ(std::bit_cast<uint32_t>(detail::sign_sum_portable(p.projected.data(), n, signs.data())),
                std::bit_cast<uint32_t>(want)) << at;
      EXPECT_EQ(std::bit_cast<uint32_t>(detail::sign_sum_avx2(p.projected.data(), n, signs.data())),
                std::bit_cast<uint32_t>(want)) << at;
    }
  }
}

// The int8 dot products, both bodies against the plain integer sum, from
// int8 codes and through nibble-packed indices: every n around one register
// and one 64-coordinate block, the extreme values
// (+-127 against +-127, where pairs of products come nearest the i16
// limit), batch remainders and repeated candidates.
TEST(Int8Dots, MatchThePlainSum) {
  ChaChaRng rng(47);
  for (size_t n : {1, 31, 32, 33, 63, 64, 65, 100, 128, 200}) {
    const size_t stride = detail::graph_int8_stride(n);
    ASSERT_EQ(stride % 32, 0u);
    ASSERT_GE(stride, n);
    ASSERT_LT(stride, n + 32);
    const size_t nodes = 9;
    const auto value = [&] { return static_cast<int8_t>(rng.next_below(3) == 0 ? (rng.next_below(2) ? 127 : -127)
                                                                                : int(rng.next_below(255)) - 127); };
    KernelVector<int8_t> codes(nodes * stride, 0), q(stride, 0);
    for (size_t v = 0; v < nodes; ++v) {
      for (size_t j = 0; j < n; ++j) codes[v * stride + j] = value();
    }
    for (size_t j = 0; j < n; ++j) q[j] = value();
    for (size_t count : {0, 1, 4, 7, 9}) {
      std::vector<uint32_t> cands(count);
      for (uint32_t& c : cands) c = static_cast<uint32_t>(rng.next_below(nodes));
      std::vector<int32_t> portable(count, -1), avx2(count, -2);
      // Both bodies' sums against the plain sum over the int8 codes.
      const auto expect_plain_sums = [&](const char* road) {
        for (size_t i = 0; i < count; ++i) {
          int32_t want = 0;
          for (size_t j = 0; j < n; ++j) want += int32_t{q[j]} * codes[cands[i] * stride + j];
          EXPECT_EQ(portable[i], want) << road << " n " << n << " i " << i;
          if (use_avx2()) {
            EXPECT_EQ(avx2[i], want) << road << " n " << n << " i " << i;
          }
        }
      };
      detail::int8_dots_portable(q.data(), stride, codes.data(), cands.data(), count, portable.data());
      if (use_avx2()) detail::int8_dots_avx2(q.data(), stride, codes.data(), cands.data(), count, avx2.data());
      expect_plain_sums("int8");
      // The same sums with the levels read through nibble-packed indices.
      int8_t levels8[16];
      for (int8_t& l : levels8) l = value();
      const size_t nstride = detail::graph_nibble_stride(n);
      KernelVector<uint8_t> nibbles(nodes * nstride, 0);
      for (size_t v = 0; v < nodes; ++v) {
        for (size_t j = 0; j < n; ++j) {
          const auto k = static_cast<uint8_t>(rng.next_below(16));
          nibbles[v * nstride + j / 2] |= static_cast<uint8_t>(k << (4 * (j % 2)));
          codes[v * stride + j] = levels8[k];
        }
      }
      KernelVector<int8_t> split(64 * (n / 64));
      detail::graph_nibble_query_split(q.data(), n, split.data());
      detail::nibble_int8_dots_portable(levels8, q.data(), n, nibbles.data(), nstride, cands.data(), count,
                                        portable.data());
      if (use_avx2()) {
        detail::nibble_int8_dots_avx2(levels8, q.data(), split.data(), n, nibbles.data(), nstride, cands.data(), count,
                                      avx2.data());
      }
      expect_plain_sums("nibbles");
    }
  }
}

}  // namespace
}  // namespace mivo
