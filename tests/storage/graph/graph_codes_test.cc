// The per-node code data of a graph build and its similarities: the build's
// fast road must give score_graph_candidates' values bit for bit in every
// mode and metric, and the extension's similarity must follow its formula.
#include "storage/graph/graph_codes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "common/coding.h"
#include "quantizer/code_record.h"
#include "quantizer/estimators.h"
#include "quantizer/packing.h"

namespace mivo {
namespace {

struct Fixture {
  ProdQuantizer q;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> slots;
  std::vector<std::vector<float>> rows;  // by slot
  RecordView view() const {
    const uint64_t stride = CodeRecordLayout::of(q).stride();
    return {const_cast<uint8_t*>(bytes.data()), bytes.size() / stride, stride};
  }
};

Fixture make(bool fast, size_t count, uint64_t seed, uint8_t bits = 4) {
  Fixture f{fast ? ProdQuantizer::new_dense_fast(24, bits, 3) : ProdQuantizer::new_dense(24, bits, 3), {}, {}, {}};
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> rows(count, std::vector<float>(24));
  for (auto& r : rows) {
    for (float& x : r) x = normal(gen);
  }
  const CodeRecordLayout layout = CodeRecordLayout::of(f.q);
  f.bytes.assign(count * layout.stride(), 0);
  for (size_t i = 0; i < count; ++i) {
    const EncodedVector code = f.q.quantize(rows[i]);
    uint8_t* rec = f.bytes.data() + i * layout.stride();
    const std::vector<uint8_t> packed = pack_mse_indices(f.q, code.indices);
    std::copy(packed.begin(), packed.end(), rec);
    if (!fast) std::copy(code.qjl_signs.begin(), code.qjl_signs.end(), rec + layout.packed_len);
    store_f32(rec + layout.gamma_offset(), static_cast<float>(code.gamma));
    store_f32(rec + layout.norm_offset(), 0.5f + float(i % 5));
  }
  // Nodes in another order than slots.
  for (size_t i = 0; i < count; ++i) f.slots.push_back(static_cast<uint32_t>((i * 7) % count));
  f.rows = std::move(rows);
  return f;
}

// The fixture's rows as raw-vector records of `precision`, by slot.
std::vector<uint8_t> raw_records(const Fixture& f, RerankPrecision precision, uint64_t& stride) {
  stride = precision == RerankPrecision::f32 ? 4 * f.q.d : 4 + f.q.d;
  std::vector<uint8_t> out(f.rows.size() * stride);
  for (size_t s = 0; s < f.rows.size(); ++s) {
    encode_raw_record(precision, std::span<uint8_t>(out).subspan(s * stride, stride), f.rows[s], std::nullopt);
  }
  return out;
}

// score_build_candidates against score_graph_candidates for a few nodes,
// pairs in order and similarities by their bits.
void expect_build_road_matches(const GraphBuildContext& ctx, std::span<const uint32_t> cands) {
  for (uint32_t node : {0u, 13u, 29u}) {
    const auto want = score_graph_candidates(ctx, node, cands);
    const auto got = score_build_candidates(ctx, node, cands);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first);
      EXPECT_EQ(std::bit_cast<uint64_t>(got[i].second), std::bit_cast<uint64_t>(want[i].second))
          << node << " vs " << got[i].first;
    }
  }
}

TEST(GraphCodes, BuildRoadMatchesScoreGraphCandidatesBitForBit) {
  for (bool fast : {true, false}) {
    for (Metric metric : {Metric::ip, Metric::cosine, Metric::l2}) {
      SCOPED_TRACE(std::string(fast ? "fast " : "normal ") + std::to_string(int(metric)));
      const Fixture f = make(fast, 30, 9);
      const GraphBuildContext ctx =
          make_graph_build_context(f.q, metric, RerankPrecision::disabled, f.view(), std::nullopt, f.slots);
      std::vector<uint32_t> cands;
      for (uint32_t v = 0; v < 30; ++v) cands.push_back(v);
      expect_build_road_matches(ctx, cands);
    }
  }
}

// With raw vectors kept the build scores each node's raw vector against the
// candidates' codes (signs and gamma included outside fast mode) in one
// batched pass: the same bits as score_graph_candidates one code at a time.
TEST(GraphCodes, RawVectorRoadMatchesScoreGraphCandidatesBitForBit) {
  for (bool fast : {true, false}) {
    for (Metric metric : {Metric::ip, Metric::cosine}) {
      for (RerankPrecision precision : {RerankPrecision::f32, RerankPrecision::int8}) {
        SCOPED_TRACE(std::string(fast ? "fast " : "normal ") + std::to_string(int(metric)) + " precision " +
                     std::to_string(int(precision)));
        const Fixture f = make(fast, 30, 11);
        uint64_t stride = 0;
        std::vector<uint8_t> vectors = raw_records(f, precision, stride);
        const GraphBuildContext ctx = make_graph_build_context(f.q, metric, precision, f.view(),
                                                               RecordView{vectors.data(), 30, stride}, f.slots);
        std::vector<uint32_t> cands;
        for (uint32_t v = 0; v < 30; ++v) cands.push_back((v * 11) % 30);
        expect_build_road_matches(ctx, cands);
      }
    }
  }
}

// The engine's build scores on the int8 roundings of the levels (and of the
// raw vector): every similarity within what that rounding can move it from
// the float road's, in every mode, metric and road, and the pruning's
// similarity is the code-to-code one on both roads, with or without the
// float roads' data kept. The bound: each level
// moves by at most half a step of 1/int8_scale, so a term q*c by at most
// (|q| / scale_c + |c| / scale_q) / 2 plus the product of the half steps.
TEST(GraphCodes, Int8RoadStaysWithinTheRoundingOfTheFloatRoad) {
  // 4 bits: the int8 levels read through the nibbles; 8 bits (256 levels
  // in fast mode): from the int8 codes.
  for (auto [fast, bits] : {std::pair{true, 4}, std::pair{false, 4}, std::pair{true, 8}}) {
    for (Metric metric : {Metric::ip, Metric::cosine}) {
      for (bool raw : {false, true}) {
        SCOPED_TRACE(std::string(fast ? "fast " : "normal ") + std::to_string(bits) + " bits " +
                     std::to_string(int(metric)) + (raw ? " raw" : ""));
        const Fixture f = make(fast, 30, 13, static_cast<uint8_t>(bits));
        uint64_t stride = 0;
        std::vector<uint8_t> vectors = raw_records(f, RerankPrecision::f32, stride);
        const GraphBuildContext ctx = make_graph_build_context(
            f.q, metric, RerankPrecision::f32, f.view(),
            raw ? std::optional<RecordView>(RecordView{vectors.data(), 30, stride}) : std::nullopt, f.slots);
        ASSERT_GT(ctx.int8_scale, 0.0);
        const BuildContextScorer scorer(ctx);
        const GraphBuildContext code_ctx =
            make_graph_build_context(f.q, metric, RerankPrecision::f32, f.view(), std::nullopt, f.slots);
        double level_max = 0.0;
        for (float c : f.q.mse_quantizer.centroids) level_max = std::max(level_max, std::fabs(double(c)));
        const double n = double(f.q.n);
        std::vector<uint32_t> cands;
        for (uint32_t v = 0; v < 30; ++v) cands.push_back((v * 7) % 30);
        for (uint32_t node : {0u, 13u, 29u}) {
          double query_max = level_max;
          double len = 1.0;
          if (raw) {
            const GraphNodeQuery g = prepare_graph_node(ctx, node);
            query_max = 0.0;
            for (float x : g.prepared.rotated) query_max = std::max(query_max, std::fabs(double(x)));
            len = metric == Metric::cosine ? std::sqrt(g.len_sq) : 1.0;
          }
          const double step_c = level_max / 127.0, step_q = query_max / 127.0;
          const double per_term = (query_max * step_c + level_max * step_q) / 2.0 + step_c * step_q / 4.0;
          std::vector<double> got(30), got_pruning(30);
          scorer.score(node, cands, got.data());
          scorer.score_for_pruning(node, cands, got_pruning.data());
          // Without the float roads' data the scorer gives the same bits.
          GraphBuildContext compact = ctx;
          keep_only_int8_road(compact);
          compact.generation = 0;  // queries made afresh from the compact data
          EXPECT_TRUE(compact.indices.empty());
          EXPECT_EQ(compact.nibbles.empty(), bits == 8);
          std::vector<double> again(30), again_pruning(30);
          BuildContextScorer(compact).score(node, cands, again.data());
          BuildContextScorer(compact).score_for_pruning(node, cands, again_pruning.data());
          for (size_t i = 0; i < cands.size(); ++i) {
            EXPECT_EQ(std::bit_cast<uint64_t>(again[i]), std::bit_cast<uint64_t>(got[i]));
            EXPECT_EQ(std::bit_cast<uint64_t>(again_pruning[i]), std::bit_cast<uint64_t>(got_pruning[i]));
          }
          const auto want = score_build_candidates(ctx, node, cands);
          const auto want_pruning = score_build_candidates(code_ctx, node, cands);
          const double code_term = level_max * step_c + step_c * step_c / 4.0;
          for (size_t i = 0; i < cands.size(); ++i) {
            const double norm = metric == Metric::ip ? double(ctx.norms[cands[i]]) : 1.0;
            EXPECT_NEAR(got[i], want[i].second, n * per_term * norm / len * 1.0001) << node << " vs " << cands[i];
            EXPECT_NEAR(got_pruning[i], want_pruning[i].second, n * code_term * norm * 1.0001)
                << node << " vs " << cands[i];
          }
        }
      }
    }
  }
}

TEST(GraphCodes, ExtensionSimilarityFollowsItsFormula) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast);
    const Fixture f = make(fast, 12, 4);
    const GraphCodeTable t = make_graph_code_table(f.q, f.view(), f.slots);
    const CodeRecordLayout layout = CodeRecordLayout::of(f.q);
    const auto code_of = [&](uint32_t node, std::vector<uint16_t>& idx, std::span<const uint8_t>& signs, float& norm) {
      const uint8_t* rec = f.bytes.data() + f.slots[node] * layout.stride();
      idx.resize(f.q.n);
      unpack_mse_indices(f.q, std::span<const uint8_t>(rec, layout.packed_len), idx);
      signs = std::span<const uint8_t>(rec + layout.packed_len, layout.signs_len);
      norm = load_f32(rec + layout.norm_offset());
    };
    const std::vector<uint32_t> cands{1, 5, 11};
    const auto got = score_table_candidates(t, 3, cands);
    std::vector<uint16_t> ia, ic;
    std::span<const uint8_t> sa, sc;
    float na, nc;
    code_of(3, ia, sa, na);
    for (size_t i = 0; i < cands.size(); ++i) {
      code_of(cands[i], ic, sc, nc);
      const double e = score_ip_encoded_lite(f.q, centroid_values(f.q, ia), ic, {}, 0.0);
      const double s = fast ? e : e + (qjl_sign_agreement(f.q.n, sa, sc) - 0.5);
      EXPECT_EQ(got[i].second, double(nc) * s);
    }
  }
}

}  // namespace
}  // namespace mivo
