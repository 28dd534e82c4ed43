// The sizing rules of the searches at their boundaries, and the pools that
// keep the best entries: a pool must hold exactly the entries that rank first
// (score, then lower slot) whatever the order of pushes, never let a NaN
// displace an entry, and keep NaN below every number (a comparator that is
// not a strict weak order makes sort and nth_element undefined).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "storage/engine/search_rules.h"

namespace mivo::search {
namespace {

// The largest uint64_t is used as top_k and as a factor so that products and sums overflow; those
// cases expect the pool to clamp to the live count.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// A quiet NaN compares false against every number, which is why the pools and orders below must
// place it explicitly.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// In the table, rerank widens the pool by a factor chosen from d: 10 up to 384, 6 up to 1024, and
// 4 beyond. For example, 3 × 10 = 30. The live count caps that result, and 1 is the floor.
TEST(SearchRules, ScanPoolSizes) {
  struct Case {
    const char* name;
    uint64_t top_k;
    bool rerank;
    std::optional<uint64_t> factor;
    // pool is the size scan_pool_size is expected to return for the row's inputs.
    uint64_t d, live, pool;
  } cases[] = {
      {"no rerank is top_k", 3, false, {}, 128, 1000, 3},
      {"d 128 factor 10", 3, true, {}, 128, 1000, 30},
      {"d 384 factor 10", 3, true, {}, 384, 1000, 30},
      {"d 385 factor 6", 3, true, {}, 385, 1000, 18},
      {"d 1024 factor 6", 3, true, {}, 1024, 1000, 18},
      {"d 1025 factor 4", 3, true, {}, 1025, 1000, 12},
      {"5 live caps the pool", 3, true, {}, 128, 5, 5},
      {"no live vector still 1", 3, true, {}, 128, 0, 1},
      {"factor 1 gives top_k + 1", 1, true, 1, 128, 1000, 2},
      {"product overflows: the live count", kMax / 2, true, 7, 128, 1234, 1234},
      {"sum overflows: the live count", kMax, true, 1, 128, 99, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_pool_size(c.top_k, c.rerank, c.factor, c.d, c.live), c.pool);
  }
}

// Each row changes one input from a passing baseline, so the row's name says which condition
// blocks or allows the prefilter.
TEST(SearchRules, SignPrefilterBoundaries) {
  struct Case {
    const char* name;
    uint64_t bits;
    bool fast;
    uint64_t n, d;
    Metric metric;
    uint64_t count;
    bool applies;
  } cases[] = {
      {"5000 candidates", 4, true, 512, 512, Metric::ip, 5000, true},
      {"4999 candidates", 4, true, 512, 512, Metric::ip, 4999, false},
      {"d 511", 4, true, 512, 511, Metric::ip, 5000, false},
      {"b 3", 3, true, 512, 512, Metric::ip, 5000, false},
      {"l2", 4, true, 512, 512, Metric::l2, 5000, false},
      {"normal mode", 4, false, 512, 512, Metric::ip, 5000, false},
      {"cosine", 4, true, 512, 512, Metric::cosine, 5000, true},
      {"b 1", 1, true, 1024, 1000, Metric::ip, 9000, true},
      {"b 8", 8, true, 1024, 1000, Metric::ip, 9000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t packed = c.bits * ((c.n + 7) / 8);
    EXPECT_EQ(sign_prefilter_applies(c.bits, c.fast, packed, c.n, c.d, c.metric, c.count), c.applies);
  }
  EXPECT_FALSE(sign_prefilter_applies(4, true, 4 * 64 + 1, 512, 512, Metric::ip, 5000)) << "odd packing";
  // The keep count never exceeds the candidate count, even when top_k is the largest uint64_t.
  EXPECT_EQ(sign_prefilter_keep(100'000, 10), 6250u);
  EXPECT_EQ(sign_prefilter_keep(6000, 100), 1000u);
  EXPECT_EQ(sign_prefilter_keep(6000, 600), 6000u);
  EXPECT_EQ(sign_prefilter_keep(6000, kMax), 6000u);
}

// The sign prefilter's distance counts, per index, whether the top bits of
// two packed streams differ: checked against unpacking every index, for
// every width it serves, across word tails and the counters' fold points
// (15 words for width 4, 255 for width 8).
TEST(SearchRules, TopBitMismatchesCountsPerIndex) {
  // A fixed seed makes every length and width see the same bytes on each run.
  std::mt19937_64 rng(77);
  for (const uint64_t bits : {uint64_t{1}, uint64_t{2}, uint64_t{4}, uint64_t{8}}) {
    // The lengths 7, 8 and 9 straddle an 8-byte word. The lengths 119 to 121 straddle 15 words,
    // and 2040 is exactly 255 words.
    for (const size_t len : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{119}, size_t{120}, size_t{121},
                             size_t{2040}, size_t{2048}, size_t{4100}}) {
      SCOPED_TRACE(testing::Message() << "bits " << bits << " len " << len);
      std::vector<uint8_t> a(len), b(len);
      for (auto& x : a) x = static_cast<uint8_t>(rng());
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      if (len == 2048) b = a;  // identical streams: 0
      uint32_t want = 0;
      // Index j occupies bits j × bits through j × bits + bits − 1, and its top bit is the last of
      // these. For width 4, index 1's top bit is bit 7 of byte 0.
      for (size_t j = 0; j < 8 * len / bits; ++j) {
        const size_t bit = j * bits + bits - 1;
        want += ((a[bit / 8] ^ b[bit / 8]) >> (bit % 8)) & 1;
      }
      EXPECT_EQ(top_bit_mismatches(a.data(), b.data(), len, bits), want);
    }
  }
  std::vector<uint8_t> ones(2048, 0xff), zeros(2048, 0);
  // With all bits differing, width 4 gives two indexes per byte, so 2048 bytes yield 4096
  // mismatches.
  EXPECT_EQ(top_bit_mismatches(ones.data(), zeros.data(), 2048, 4), 2048u * 2) << "every counter full";
  EXPECT_EQ(top_bit_mismatches(ones.data(), zeros.data(), 2048, 8), 2048u);
}

TEST(SearchRules, ScanModeAndChunks) {
  struct Case {
    uint64_t d;
    uint64_t threshold, chunk_rerank, chunk_plain;
  } cases[] = {
      {128, 20000, 4096, 4096}, {768, 6510, 2604, 2048}, {4096, 1220, 488, 488},
      {20000, 1000, 128, 128},  {15625, 1000, 128, 128}, {5'000'001, 1000, 128, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    // The expected thresholds fit 5,000,000 / d held between 1000 and 20000. For example,
    // 5,000,000 / 768 gives 6510.
    EXPECT_EQ(sequential_threshold(c.d), c.threshold);
    EXPECT_EQ(scan_chunk_size(c.d, true), c.chunk_rerank);
    EXPECT_EQ(scan_chunk_size(c.d, false), c.chunk_plain);
  }
}

TEST(SearchRules, GraphWidths) {
  // The factor is 20 up to d 384, 8 up to d 1024, and 4 beyond.
  EXPECT_EQ(graph_rerank_factor(384), 20u);
  EXPECT_EQ(graph_rerank_factor(385), 8u);
  EXPECT_EQ(graph_rerank_factor(1024), 8u);
  EXPECT_EQ(graph_rerank_factor(1025), 4u);
  GraphWidths w = graph_widths(10, true, {}, 768, 128, 50000);
  // With rerank, the pool is top_k × factor, which is 10 × 8 = 80, while ef stays at the list size
  // of 128.
  EXPECT_EQ(w.pool, 80u);
  EXPECT_EQ(w.ef, 128u);
  w = graph_widths(10, false, {}, 768, 128, 50000);
  EXPECT_EQ(w.pool, 128u);
  EXPECT_EQ(w.ef, 128u);
  w = graph_widths(500, false, {}, 768, 128, 300);
  EXPECT_EQ(w.pool, 300u) << "capped by the graph's nodes";
  EXPECT_EQ(w.ef, 300u);
  w = graph_widths(kMax, true, 3, 64, 16, 1000);
  EXPECT_EQ(w.pool, 1000u);
  // 100000 / 20 gives the expected floor of 5000.
  EXPECT_EQ(graph_filter_floor(100000), 5000u);
}

TEST(SearchRules, ScoreOrderPutsNaNLast) {
  std::vector<double> v = {1.0, kNaN, -INFINITY, 3.0, kNaN, INFINITY, -0.0, 0.0};
  // The sort order is descending with NaN after every number. The positions of −0.0 and 0.0 are
  // left unchecked because the two compare equal.
  std::sort(v.begin(), v.end(), score_above);
  EXPECT_EQ(v[0], INFINITY);
  EXPECT_EQ(v[1], 3.0);
  EXPECT_EQ(v[5], -INFINITY);
  EXPECT_TRUE(std::isnan(v[6]) && std::isnan(v[7]));
}

// The reference: every entry ranked, the first k kept.
std::vector<ScoredSlot> reference_best(std::vector<ScoredSlot> all, size_t k) {
  // ranks_before breaks score ties by the lower slot, so the reference is a single definite list
  // even with many ties.
  std::sort(all.begin(), all.end(), ranks_before);
  if (all.size() > k) all.resize(k);
  return all;
}

TEST(SearchRules, TopPoolKeepsTheBestWhateverThePushOrder) {
  std::mt19937_64 rng(20261212);
  for (const size_t capacity : {size_t{1}, size_t{5}, size_t{32}, size_t{33}, size_t{100}}) {
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(testing::Message() << "capacity " << capacity << " round " << round);
      // The count can be 0, which checks that an empty pool takes nothing.
      const size_t count = rng() % 400;
      std::vector<ScoredSlot> all;
      for (size_t i = 0; i < count; ++i) {
        // Few distinct scores, so ties at the cut are common, and some NaN.
        const uint64_t r = rng() % 23;
        // Each entry gets NaN with a chance of 1 in 23. Otherwise it gets one of the seven scores
        // 0 to 6.
        all.push_back({static_cast<uint32_t>(i), r == 0 ? kNaN : static_cast<double>(r % 7)});
      }
      std::vector<ScoredSlot> shuffled = all;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      // Both push orders must give the reference computed from the unshuffled list.
      for (const auto* order : {&all, &shuffled}) {
        TopPool pool(capacity, order->size());
        for (const ScoredSlot& e : *order) pool.push(e.slot, e.score);
        std::vector<ScoredSlot> got = pool.take();
        // The order of take's output is not relied on. It is ranked before comparing.
        sort_ranked(got);
        const std::vector<ScoredSlot> want = reference_best(all, capacity);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].slot, want[i].slot) << i;
        }
      }
    }
  }
}

TEST(SearchRules, NaNNeverDisplacesAnEntry) {
  TopPool pool(2, 3);
  pool.push(5, kNaN);
  pool.push(9, kNaN);
  // Slots 5 and 9 filled the pool first, and neither is displaced.
  pool.push(1, kNaN);  // a lower slot, but a NaN never displaces
  std::vector<ScoredSlot> got = pool.take();
  sort_ranked(got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].slot, 5u);
  EXPECT_EQ(got[1].slot, 9u);

  TopPool one(1, 2);
  one.push(3, 1.0);
  one.push(4, kNaN);
  // A number stays in the pool ahead of any NaN.
  EXPECT_EQ(one.take()[0].slot, 3u);
}

TEST(SearchRules, MergeChunkTopk) {
  std::vector<ScoredSlot> a = {{1, 0.5}, {2, 0.9}};
  std::vector<ScoredSlot> b = {{3, 0.7}, {4, kNaN}, {5, 0.9}};
  // Slots 2 and 5 tie at 0.9, and the lower slot 2 ranks first. Slot 3 follows at 0.7, while 0.5
  // and the NaN fall below the cut.
  std::vector<ScoredSlot> m = merge_chunk_topk(3, a, b);
  sort_ranked(m);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].slot, 2u);
  EXPECT_EQ(m[1].slot, 5u);
  EXPECT_EQ(m[2].slot, 3u);
  // Against an empty side, the merge keeps at most 3 entries, and this includes b's NaN.
  EXPECT_EQ(merge_chunk_topk(3, {}, b).size(), 3u);
  EXPECT_EQ(merge_chunk_topk(3, a, {}).size(), 2u);
}

}  // namespace
}  // namespace mivo::search
