// The bytes of graph.bin a seeded build writes over fixed codes, pinned by
// their hash: a faster similarity kernel, walk or selection must leave every
// list exactly as it was. The hashes were recorded when the build moved to
// walk-gathered candidates and pruned lists; a change here means the build's
// results changed, not just its speed. The kernel paths (AVX2 when the machine has
// it, and the portable one) must both give the recorded bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "common/coding.h"
#include "common/cpu_features.h"
#include "common/rng.h"
#include "quantizer/code_record.h"
#include "quantizer/packing.h"
#include "quantizer/prod.h"
#include "storage/graph/graph_build.h"
#include "storage/graph/graph_codes.h"
#include "storage/graph/graph_index.h"
#include "storage/graph/graph_search.h"
#include "storage/storage_backend.h"
#include "test_support.h"
#include "quantizer/query.h"

namespace mivo {
namespace {

uint64_t fnv1a(const std::string& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  return h;
}

struct Case {
  const char* name;
  uint64_t d;
  bool fast;
  Metric metric;
  bool portable;  // run the portable kernels
  uint64_t hash;  // of the serialised graph
};

// Codes of `count` vectors drawn around 40 centres (so lists have close
// rivals and ties are possible), with norms between 0.5 and 1.5.
std::vector<uint8_t> code_file(const ProdQuantizer& q, size_t count, uint64_t d) {
  std::mt19937_64 gen(17);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> centres(40, std::vector<float>(d));
  for (auto& c : centres) {
    for (float& x : c) x = normal(gen);
  }
  std::vector<std::vector<float>> rows(count);
  for (size_t i = 0; i < count; ++i) {
    rows[i] = centres[i % centres.size()];
    float s = 0;
    for (float& x : rows[i]) {
      x += 0.6f * normal(gen);
      s += x * x;
    }
    for (float& x : rows[i]) x /= std::sqrt(s);
  }
  const std::vector<EncodedVector> codes = q.quantize_batch(rows);
  const CodeRecordLayout layout = CodeRecordLayout::of(q);
  std::vector<uint8_t> file(count * layout.stride());
  std::uniform_real_distribution<float> norm(0.5f, 1.5f);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* rec = file.data() + i * layout.stride();
    const std::vector<uint8_t> packed = pack_mse_indices(q, codes[i].indices);
    std::copy(packed.begin(), packed.end(), rec);
    std::copy_n(codes[i].qjl_signs.begin(), layout.signs_len, rec + layout.packed_len);
    store_f32(rec + layout.gamma_offset(), static_cast<float>(codes[i].gamma));
    store_f32(rec + layout.norm_offset(), norm(gen));
  }
  return file;
}

constexpr size_t kN = 3000;

struct Collection {
  ProdQuantizer q;
  std::vector<uint8_t> file;
  GraphBuildContext ctx;

  explicit Collection(const Case& c)
      : q(c.fast ? ProdQuantizer::new_dense_fast(c.d, 4, 11) : ProdQuantizer::new_dense(c.d, 4, 11)),
        file(code_file(q, kN, c.d)) {
    const RecordView view{file.data(), kN, CodeRecordLayout::of(q).stride()};
    std::vector<uint32_t> slots(kN);
    // Slots in a different order from the nodes, as after deletes and reuse.
    for (uint32_t i = 0; i < kN; ++i) slots[i] = (i * 7) % kN;
    ctx = make_graph_build_context(q, c.metric, RerankPrecision::disabled, view, std::nullopt, slots);
  }
};

std::string built_graph(const Collection& col) {
  const GraphBuildContext& ctx = col.ctx;
  ChaChaRng rng(3);
  uint32_t top = 0, entry = 0;
  const std::vector<uint32_t> levels = draw_graph_levels(kN, 0, graph_upper_degree(12), rng, top, entry);
  GraphBuildParams params{12, 60, 4};
  params.draw_seed = 99;
  const GraphLayout g = build_graph(levels, entry, top, params, [&](uint32_t v, std::span<const uint32_t> cands) {
    return score_build_candidates(ctx, v, cands);
  });
  return serialize_graph(g);
}

std::string built_graph(const Case& c) { return built_graph(Collection(c)); }

TEST(GraphBuildIdentity, SeededBuildWritesTheRecordedBytes) {
  const Case cases[] = {
      {"ip fast d64", 64, true, Metric::ip, false, 0x2c03aafc64310011ull},
      {"ip fast d64 portable", 64, true, Metric::ip, true, 0x2c03aafc64310011ull},
      {"ip fast d100", 100, true, Metric::ip, false, 0x422127413da2b4f4ull},
      {"ip signs d64", 64, false, Metric::ip, false, 0xa8b5f1860c84bd28ull},
      {"cosine fast d128", 128, true, Metric::cosine, false, 0x8722137080ab4c29ull},
      {"cosine fast d128 portable", 128, true, Metric::cosine, true, 0x8722137080ab4c29ull},
  };
  for (const Case& c : cases) {
    ScopedPortableKernels portable(c.portable);
    const uint64_t h = fnv1a(built_graph(c));
    std::printf("%s: 0x%016llxull\n", c.name, static_cast<unsigned long long>(h));
    EXPECT_EQ(h, c.hash) << c.name;
  }
}

// Every similarity of 300 nodes to all nodes (candidates in a scrambled
// order), by the bits of the doubles: the selection hides most rounding
// changes, this does not.
uint64_t similarity_hash(const Case& c) {
  const Collection col(c);
  std::vector<uint32_t> cands(kN);
  for (uint32_t i = 0; i < kN; ++i) cands[i] = static_cast<uint32_t>((i * 2011ull + 5) % kN);
  std::string bits;
  for (uint32_t v = 0; v < kN; v += 10) {
    for (const auto& [node, score] : score_build_candidates(col.ctx, v, cands)) {
      put_u32(bits, node);
      put_u64(bits, std::bit_cast<uint64_t>(score));
    }
  }
  return fnv1a(bits);
}

TEST(GraphBuildIdentity, SimilaritiesKeepTheirRecordedBits) {
  const Case cases[] = {
      {"ip fast d64", 64, true, Metric::ip, false, 0x773e6bee6705dfc3ull},
      {"ip fast d64 portable", 64, true, Metric::ip, true, 0x4df8de97e01a5085ull},
      {"ip fast d100", 100, true, Metric::ip, false, 0x70186a627396b271ull},
      {"ip fast d100 portable", 100, true, Metric::ip, true, 0x97274f022cb6bbebull},
      {"ip signs d64", 64, false, Metric::ip, false, 0x96de16c147137084ull},
      {"ip signs d64 portable", 64, false, Metric::ip, true, 0x5488adcec0024383ull},
      {"cosine fast d128", 128, true, Metric::cosine, false, 0xcb730370bfb7bbb7ull},
      {"cosine fast d128 portable", 128, true, Metric::cosine, true, 0xda16be3522c16167ull},
  };
  for (const Case& c : cases) {
    ScopedPortableKernels portable(c.portable);
    const uint64_t h = similarity_hash(c);
    std::printf("%s: 0x%016llxull\n", c.name, static_cast<unsigned long long>(h));
    EXPECT_EQ(h, c.hash) << c.name;
  }
}

// The hits of walks over a seeded graph, nodes and score bits: a faster walk
// must visit and keep exactly what it did.
TEST(GraphSearchIdentity, WalksReturnTheRecordedHits) {
  const Case c{"ip fast d64", 64, true, Metric::ip, false, 0};
  const Collection col(c);
  test::ScratchDir dir;
  Result<GraphIndex> opened = GraphIndex::open(std::make_shared<LocalStorageBackend>(dir.path()), dir.path());
  ASSERT_TRUE(opened.ok());
  GraphIndex index = std::move(opened).value();
  ASSERT_TRUE(index.save(built_graph(col)).ok());
  const RecordView view{const_cast<uint8_t*>(col.file.data()), kN, CodeRecordLayout::of(col.q).stride()};
  std::mt19937_64 gen(23);
  std::normal_distribution<double> normal;
  std::string bits;
  for (uint64_t ef : {1, 10, 40, 200}) {
    for (int qi = 0; qi < 20; ++qi) {
      std::vector<double> query(c.d);
      for (double& x : query) x = normal(gen);
      const PreparedQuery prepared = prepare_query(col.q, query);
      CodeGraphScorer scorer(col.q, prepared, Metric::ip, query, 1.0, view, col.ctx.node_slots);
      // Every third node filtered out in half of the walks.
      const auto allowed = [](uint32_t v) { return v % 3 != 0; };
      for (const GraphHit& h : search_graph(index, scorer, ef, qi % 2 ? allowed : std::function<bool(uint32_t)>())) {
        put_u32(bits, h.node);
        put_u64(bits, std::bit_cast<uint64_t>(h.score));
      }
    }
  }
  const uint64_t h = fnv1a(bits);
  std::printf("walks: 0x%016llxull\n", static_cast<unsigned long long>(h));
  EXPECT_EQ(h, 0x84c857bf53404b3aull);
}

TEST(GraphBuildIdentity, SeededBuildDoesNotDependOnTheRun) {
  const Case c{"ip fast d64", 64, true, Metric::ip, false, 0x773e6bee6705dfc3ull};
  EXPECT_EQ(built_graph(c), built_graph(c));
}

}  // namespace
}  // namespace mivo
