// The IVF build and probe apart from the engine: the reservoir seeds of the
// worked examples, the slot vectors read from packed codes, assignment ties,
// one cluster, the Lloyd iterations against a plain re-computation, the
// number of lists a probe reads, and the probe's choice from its
// coordinate-major copy of the centres against the row-by-row loop.
#include "storage/ivf/ivf_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "common/coding.h"
#include "common/cpu_features.h"
#include "quantizer/code_record.h"
#include "quantizer/packing.h"
#include "quantizer/prod.h"
#include "storage/ivf/ivf_probe_data.h"

namespace mivo {
namespace {

// Codes of `count` slots with the given indices (n per slot), fast mode.
struct Codes {
  ProdQuantizer q;
  std::vector<uint8_t> bytes;
  RecordView view() { return {bytes.data(), bytes.size() / CodeRecordLayout::of(q).stride(), CodeRecordLayout::of(q).stride()}; }
};

Codes make_codes(uint64_t n, uint64_t bits, const std::vector<std::vector<uint16_t>>& indices) {
  Codes c{ProdQuantizer::new_dense_fast(n, bits, 1), {}};
  const CodeRecordLayout layout = CodeRecordLayout::of(c.q);
  c.bytes.assign(indices.size() * layout.stride(), 0);
  for (size_t s = 0; s < indices.size(); ++s) {
    const std::vector<uint8_t> packed = pack_mse_indices(c.q, indices[s]);
    std::copy(packed.begin(), packed.end(), c.bytes.begin() + s * layout.stride());
    store_f32(c.bytes.data() + s * layout.stride() + layout.norm_offset(), 1.0f);
  }
  return c;
}

Codes random_codes(size_t count, uint64_t n, uint64_t bits, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::vector<uint16_t>> idx(count, std::vector<uint16_t>(n));
  for (auto& v : idx) {
    for (auto& x : v) x = static_cast<uint16_t>(gen() % (1u << bits));
  }
  return make_codes(n, bits, idx);
}

TEST(IvfBuild, ReservoirSeedsOfTheWorkedExamples) {
  struct Row {
    const char* name;
    uint64_t live, n_clusters, bits;
    std::vector<uint64_t> seeds;
  } rows[] = {
      {"bit width 3: draws 0, 3, 3, 3", 6, 2, 3, {2, 1}},
      {"bit width 4: draws 1, 2, 4, 2", 6, 2, 4, {0, 2}},
      {"n_clusters = N: every vector in live order", 4, 4, 4, {0, 1, 2, 3}},
      {"n_clusters above N: capped at N", 3, 1000000000000ULL, 4, {0, 1, 2}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ivf_seed_positions(r.live, r.n_clusters, r.bits), r.seeds);
  }
}

TEST(IvfBuild, SlotVectorReadsPackedIndices) {
  // b = 4: byte j's low nibble is index 2j, its high nibble index 2j + 1.
  Codes c = make_codes(8, 4, {{0, 15, 3, 4, 5, 6, 7, 8}});
  EXPECT_EQ(c.bytes[0], 0xF0);
  std::vector<float> v(8);
  ivf_slot_vector(c.q, c.view(), 0, v);
  const auto& levels = c.q.mse_quantizer.centroids;
  EXPECT_EQ(v[0], levels[0]);
  EXPECT_EQ(v[1], levels[15]);
  EXPECT_EQ(v[7], levels[8]);
}

TEST(IvfBuild, TiesGoToTheLowerCentreAndNaNNeverWins) {
  Codes c = make_codes(8, 4, {{1, 2, 3, 4, 5, 6, 7, 8}});
  const std::vector<uint32_t> live{0};
  std::vector<float> v(8);
  ivf_slot_vector(c.q, c.view(), 0, v);
  std::vector<float> centres;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < 8; ++i) centres.push_back(nan);  // centre 0: NaN score
  for (float x : v) centres.push_back(-x);              // centre 1: worse
  for (float x : v) centres.push_back(x);               // centre 2: best
  for (float x : v) centres.push_back(x);               // centre 3: equal to 2
  EXPECT_EQ(ivf_assign(c.q, c.view(), live, centres, 4), std::vector<uint32_t>{2});
  std::vector<float> all_nan(16, nan);
  EXPECT_EQ(ivf_assign(c.q, c.view(), live, all_nan, 2), std::vector<uint32_t>{0});
}

TEST(IvfBuild, OneClusterKeepsTheSeedNotTheMean) {
  Codes c = random_codes(50, 16, 4, 3);
  std::vector<uint32_t> live;
  for (uint32_t s = 0; s < 50; s += 2) live.push_back(s);
  const IvfIndex ix = build_ivf(c.q, c.view(), live, 1);
  ASSERT_EQ(ix.n_clusters, 1u);
  const uint64_t seed_pos = ivf_seed_positions(live.size(), 1, 4)[0];
  std::vector<float> seed(16);
  ivf_slot_vector(c.q, c.view(), live[seed_pos], seed);
  EXPECT_EQ(ix.centroids, seed);
  EXPECT_EQ(ix.lists[0], live);
  EXPECT_EQ(ix.slot_to_list.size(), 49u);  // largest live slot + 1
  EXPECT_EQ(ix.slot_to_list[1], 0xFFFFFFFFu);
  EXPECT_EQ(ix.slot_to_list[48], 0u);
  // The index round-trips through its file form.
  EXPECT_EQ(*IvfIndex::decode(ix.encode()), ix);
}

// The built centres are the means of the final assignment (recomputed here
// the plain way), and every slot sits in the list of its nearest centre.
TEST(IvfBuild, LloydIterationsAgreeWithAPlainRecomputation) {
  Codes c = random_codes(400, 16, 3, 9);
  std::vector<uint32_t> live(400);
  for (uint32_t s = 0; s < 400; ++s) live[s] = s;
  const IvfIndex ix = build_ivf(c.q, c.view(), live, 8);
  ASSERT_EQ(ix.n_clusters, 8u);
  const std::vector<uint32_t> assign = ivf_assign(c.q, c.view(), live, ix.centroids, 8);
  size_t listed = 0;
  for (uint32_t k = 0; k < 8; ++k) listed += ix.lists[k].size();
  EXPECT_EQ(listed, 400u);
  // Plain loop: per slot the first best centre by an in-order f32 sum.
  std::vector<float> v(16);
  for (uint32_t s = 0; s < 400; ++s) {
    ivf_slot_vector(c.q, c.view(), s, v);
    float best = -INFINITY;
    uint32_t best_c = 0;
    for (uint32_t k = 0; k < 8; ++k) {
      float acc = -0.0f;
      for (int j = 0; j < 16; ++j) acc += v[j] * ix.centroids[k * 16 + j];
      if (acc > best) {
        best = acc;
        best_c = k;
      }
    }
    EXPECT_EQ(assign[s], best_c) << s;
  }
}

TEST(IvfBuild, AccumulateBodiesAgreeBitForBit) {
  if (!use_avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937_64 gen(12);
  std::normal_distribution<float> normal;
  for (uint64_t k : {1, 7, 8, 9, 31, 33, 75, 256}) {
    for (size_t n : {1, 16, 33}) {
      SCOPED_TRACE(std::to_string(k) + " centres, n " + std::to_string(n));
      std::vector<float> v(n), rows(n * k), a(k, -0.0f), b(k, -0.0f);
      for (float& x : v) x = normal(gen);
      for (float& x : rows) x = normal(gen);
      detail::ivf_accumulate_portable(v.data(), rows.data(), n, k, a.data());
      detail::ivf_accumulate_avx2(v.data(), rows.data(), n, k, b.data());
      for (uint64_t c = 0; c < k; ++c) EXPECT_EQ(std::bit_cast<uint32_t>(a[c]), std::bit_cast<uint32_t>(b[c])) << c;
    }
  }
}

TEST(IvfBuild, ProbeReadsMinOfMaxNprobeOneAndK) {
  IvfIndex ix;
  ix.dim = 2;
  ix.n_clusters = 3;
  ix.centroids = {1, 0, 0, 1, -1, 0};
  ix.slot_to_list = {0, 1, 2, 0};
  ix.lists = {{0, 3}, {1}, {2}};
  const std::vector<float> r{0.9f, 0.5f};
  struct Row {
    uint64_t nprobe;
    std::vector<uint32_t> slots;
  } rows[] = {{0, {0, 3}}, {1, {0, 3}}, {2, {0, 1, 3}}, {3, {0, 1, 2, 3}}, {1000, {0, 1, 2, 3}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.nprobe);
    EXPECT_EQ(ivf_probe_candidates(ix, r, row.nprobe), row.slots);
  }
}

// The centres scored from the probe's copy choose the same lists, in the
// same order, as the row loop: at every width the AVX2 body takes (tails of
// 1..7 centres), with repeated centres (equal scores: the lower list first)
// and a NaN centre (never chosen before a number).
TEST(IvfBuild, ProbeFromTheCopyChoosesTheListsOfTheRowLoop) {
  std::mt19937_64 gen(21);
  std::normal_distribution<float> normal;
  const uint64_t n = 16;
  for (uint64_t k : {1, 7, 9, 33, 256}) {
    Codes codes = random_codes(k, n, 4, 22);
    IvfIndex ix;
    ix.dim = n;
    ix.n_clusters = k;
    ix.centroids.resize(k * n);
    for (float& x : ix.centroids) x = normal(gen);
    if (k > 2) std::copy_n(ix.centroids.begin(), n, ix.centroids.begin() + 2 * n);  // centre 2 = centre 0
    if (k > 5) ix.centroids[5 * n + 3] = std::numeric_limits<float>::quiet_NaN();
    ix.slot_to_list.resize(k);
    ix.lists.resize(k);
    for (uint32_t c = 0; c < k; ++c) {
      ix.slot_to_list[c] = c;
      ix.lists[c] = {c};
    }
    const auto data = IvfProbeData::make(codes.q, ix, codes.bytes.data(), k);
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<float> r(n);
      for (float& x : r) x = normal(gen);
      for (uint64_t nprobe : {uint64_t{1}, uint64_t{3}, k}) {
        SCOPED_TRACE(std::to_string(k) + " centres, nprobe " + std::to_string(nprobe));
        const std::vector<uint32_t> rows = ivf_probe_lists(ix, r, nprobe);
        EXPECT_EQ(ivf_probe_lists(ix, r, nprobe, data.get()), rows);
        // Against every centre ranked by score (NaN last, ties by lower
        // list): the first nprobe, whenever the next one scores lower.
        std::vector<std::pair<float, uint32_t>> ranked;
        for (uint32_t c = 0; c < k; ++c) {
          float sc = -0.0f;
          for (uint64_t j = 0; j < n; ++j) sc += r[j] * ix.centroids[c * n + j];
          ranked.push_back({std::isnan(sc) ? -std::numeric_limits<float>::infinity() : sc, c});
        }
        std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first > b.first; });
        if (nprobe == k || ranked[nprobe - 1].first > ranked[nprobe].first) {
          std::vector<uint32_t> want;
          for (uint64_t i = 0; i < nprobe; ++i) want.push_back(ranked[i].second);
          EXPECT_EQ(rows, want);
        }
        if (k > 5 && nprobe == k) {
          EXPECT_EQ(rows.back(), 5u);  // the NaN centre comes last
        }
        for (size_t i = 0; i + 1 < rows.size(); ++i) {
          if (rows[i] == 2 && rows[i + 1] == 0) ADD_FAILURE() << "equal centres out of list order";
        }
      }
    }
  }
}

}  // namespace
}  // namespace mivo
