// The scan layout and its block kernels. Faults caught: a layout that loses or
// misplaces an index, sign byte or gamma (every width, both modes, blocks
// with tails and a coded dimension around every unit and group boundary); a
// kernel of any level that disagrees bit for bit with score_ip_packed on the
// same level, or with the portable twin of its road (also for extreme 16-bit
// tables that need the third byte plane and wrap the 32-bit sums); updates,
// removals, shrinking and rebuilding that leave stale codes behind; ranges
// that start or stop inside a block; a first-pass bound below an exact score
// or differing between levels; a top-list scan whose list differs from the
// one every slot would give (ties, dead slots, zero and NaN factors, floors
// that rise during the scan).
#include "quantizer/scan_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "quantizer/query.h"
#include "quantizer/scan_kernels.h"
#include "scoring_test_util.h"

namespace mivo {
namespace {

using scoring_test::Code;
using scoring_test::levels_here;
using scoring_test::make_records;
using scoring_test::Records;
using scoring_test::make_code;
using scoring_test::random_unit;
using scoring_test::same_bits;
using scoring_test::test_quantizer;

double packed_score(const ProdQuantizer& q, const PreparedQuery& p, const Code& c) {
  return score_ip_packed(q, p, c.packed, c.signs, c.gamma);
}

std::string name(size_t d, uint64_t b, bool fast) {
  return "d=" + std::to_string(d) + " b=" + std::to_string(b) + (fast ? " fast" : " normal");
}

// Around every unit (1, 2 or 4 coordinates), group (8) and block boundary.
const size_t kDims[] = {1, 3, 7, 8, 9, 17, 33, 100};

TEST(ScanLayout, EveryLevelEqualsScoreIpPackedBitForBit) {
  ChaChaRng rng(1);
  for (bool fast : {true, false}) {
    for (uint64_t b = 1; b <= 8; ++b) {
      for (size_t d : kDims) {
        const ProdQuantizer& q = test_quantizer(d, b, fast, true);
        const Records recs = make_records(q, rng, 45);  // a full block and a tail
        ScanLayout layout(q);
        layout.rebuild(recs.bytes.data(), recs.codes.size());
        const PreparedQuery p = prepare_query(q, random_unit(rng, d));
        for (KernelLevel level : levels_here()) {
          SCOPED_TRACE(name(d, b, fast) + " " + kernel_level_name(level));
          ScopedKernelLevel cap(level);
          std::vector<double> out(recs.codes.size());
          scan_layout_scores(q, p, layout, 0, out.size(), out.data());
          for (size_t i = 0; i < out.size(); ++i) {
            const double want = packed_score(q, p, recs.codes[i]);
            ASSERT_TRUE(same_bits(out[i], want)) << "slot " << i << ": " << out[i] << " vs " << want;
          }
        }
      }
    }
  }
}

// 16-bit tables for the kernel tests: as prepared (null), at the extremes
// (which need the third byte plane and wrap the 32-bit sums), with every low
// byte at its largest, and random.
struct Fill {
  const char* name;
  int16_t (*entry)(size_t i, ChaChaRng& r);
};
const Fill kFills[] = {
    {"as prepared", nullptr},
    {"all 32767", [](size_t, ChaChaRng&) -> int16_t { return 32767; }},
    {"all -32768", [](size_t, ChaChaRng&) -> int16_t { return -32768; }},
    {"alternating extremes",
     [](size_t i, ChaChaRng&) -> int16_t { return i % 2 ? int16_t(32767) : int16_t(-32768); }},
    {"low bytes 255", [](size_t i, ChaChaRng&) -> int16_t { return int16_t(255 + 256 * (i % 7)); }},
    {"random", [](size_t, ChaChaRng& r) -> int16_t { return int16_t(r.next_u32()); }},
};

// Long codes (many flushes of the 16-bit lanes) against the portable twin of
// each road, with tables at the extremes.
TEST(ScanLayout, AcceleratedKernelsEqualTheirPortableTwins) {
  ChaChaRng rng(2);
  for (bool fast : {true, false}) {
    for (uint64_t b = 1; b <= 8; ++b) {
      const size_t d = 1100;
      const ProdQuantizer& q = test_quantizer(d, b, fast, true);
      const ScanShape shape = ScanShape::of(q);
      // Random blocks: units hold b-bit indices (a nibble or a byte each,
      // the bits above b clear).
      KernelVector<uint8_t> block(shape.block_bytes);
      for (auto& x : block) x = static_cast<uint8_t>(rng.next_u32());
      const uint8_t unit_mask = b == 3 ? 0x77 : b <= 4 ? 0xff : static_cast<uint8_t>((1u << b) - 1);
      for (size_t i = 0; i < shape.index_bytes; ++i) block[i] &= unit_mask;
      for (size_t i = 0; i < ScanShape::kBlockCodes && !fast; ++i) {
        const float gamma = static_cast<float>(rng.next_f64());
        std::memcpy(&block[shape.gamma_offset + 4 * i], &gamma, 4);
      }
      // Padding units must stay zero.
      const size_t used = (d + shape.unit_coords - 1) / shape.unit_coords * shape.unit_bytes;
      std::fill(block.begin() + used, block.begin() + shape.index_bytes, 0);
      PreparedQuery p = prepare_query(q, random_unit(rng, d));
      for (const Fill& f : kFills) {
        if (!fast && f.entry != nullptr) continue;
        if (f.entry != nullptr) {
          for (size_t i = 0; i < p.lut_i16.size(); ++i) p.lut_i16[i] = f.entry(i, rng);
          detail::build_scan_tables(p, shape);
        }
        const auto& twins = detail::portable_scan_kernels();
        const auto twin = fast ? twins.integer[b - 1] : twins.lanes[b - 1];
        float want[32], got[32];
        twin(p, shape, block.data(), want);
        for (KernelLevel level : levels_here()) {
          if (level == KernelLevel::portable) continue;
          SCOPED_TRACE(name(d, b, fast) + " " + f.name + " " + kernel_level_name(level));
          detail::scan_kernel_for(level, shape)(p, shape, block.data(), got);
          for (size_t i = 0; i < 32; ++i) ASSERT_EQ(std::memcmp(&got[i], &want[i], 4), 0) << i;
        }
      }
    }
  }
}

TEST(ScanLayout, UpdatesRemovalsAndRebuildsMatchAFreshLayout) {
  ChaChaRng rng(3);
  for (bool fast : {true, false}) {
    for (uint64_t b : {1, 3, 4, 6}) {
      const size_t d = 33;
      SCOPED_TRACE(name(d, b, fast));
      const ProdQuantizer& q = test_quantizer(d, b, fast, true);
      const CodeRecordLayout rl = CodeRecordLayout::of(q);
      Records recs = make_records(q, rng, 70);
      ScanLayout layout(q);
      layout.rebuild(recs.bytes.data(), 40);
      std::vector<bool> live(70, false);
      for (size_t i = 0; i < 40; ++i) live[i] = true;
      // Grow by storing past the end, overwrite some, remove some (one of them
      // past the end, which is ignored), delete one through its record.
      for (size_t i = 40; i < 70; ++i) {
        layout.store(i, {&recs.bytes[i * recs.stride], recs.stride});
        live[i] = true;
      }
      for (size_t i : {3, 31, 32, 64}) {
        recs.codes[i] = make_code(q, random_unit(rng, d));
        std::vector<uint8_t> rec;
        scoring_test::append_record(rec, recs.codes[i], 1.0f);
        std::memcpy(&recs.bytes[i * recs.stride], rec.data(), recs.stride);
        layout.store(i, rec);
      }
      for (size_t i : {0, 33, 69}) {
        layout.remove(i);
        live[i] = false;
      }
      layout.remove(500);
      std::vector<uint8_t> deleted(recs.bytes.begin() + 5 * recs.stride,
                                   recs.bytes.begin() + 6 * recs.stride);
      deleted[rl.deleted_offset()] = 1;
      layout.store(5, deleted);
      live[5] = false;
      // Shrink into a block and grow back: the dropped slots come back empty.
      layout.resize(66);
      layout.resize(70);
      for (size_t i = 66; i < 70; ++i) live[i] = false;
      EXPECT_EQ(layout.size(), 70u);

      const PreparedQuery p = prepare_query(q, random_unit(rng, d));
      for (KernelLevel level : levels_here()) {
        SCOPED_TRACE(kernel_level_name(level));
        ScopedKernelLevel cap(level);
        std::vector<double> out(70);
        scan_layout_scores(q, p, layout, 0, 70, out.data());
        for (size_t i = 0; i < 70; ++i) {
          EXPECT_EQ(layout.live(i), live[i]) << i;
          if (live[i]) {
            ASSERT_TRUE(same_bits(out[i], packed_score(q, p, recs.codes[i]))) << i;
          } else {
            EXPECT_EQ(out[i], -std::numeric_limits<double>::infinity()) << i;
          }
        }
        // A range inside blocks scores the same slots the same way.
        std::vector<double> part(50);
        scan_layout_scores(q, p, layout, 7, 57, part.data());
        for (size_t i = 0; i < 50; ++i) ASSERT_TRUE(same_bits(part[i], out[7 + i])) << i;
      }
      // Removed slots hold zeros, so a store into one is clean; rebuilding
      // from the record array restores every slot.
      layout.rebuild(recs.bytes.data(), 70);
      for (size_t i = 0; i < 70; ++i) EXPECT_TRUE(layout.live(i)) << i;
      std::vector<double> out(70);
      scan_layout_scores(q, p, layout, 0, 70, out.data());
      for (size_t i = 0; i < 70; ++i) {
        ASSERT_TRUE(same_bits(out[i], packed_score(q, p, recs.codes[i]))) << i;
      }
    }
  }
}

// Each set of tables serves its kernels with the same bits; a scan given a
// query without its tables stops instead of reading past them.
TEST(ScanLayout, QueryTablesServeTheirKernels) {
  ChaChaRng rng(4);
  for (bool fast : {true, false}) {
    const ProdQuantizer& q = test_quantizer(40, 3, fast, true);
    const Records recs = make_records(q, rng, 33);
    ScanLayout layout(q);
    layout.rebuild(recs.bytes.data(), recs.codes.size());
    const std::vector<double> x = random_unit(rng, 40);
    const PreparedQuery all = prepare_query(q, x);
    const PreparedQuery scan = prepare_query(q, x, QueryTables::scan_layout);
    const PreparedQuery one = prepare_query(q, x, QueryTables::one_code);
    std::vector<double> a(33), b(33);
    scan_layout_scores(q, all, layout, 0, 33, a.data());
    scan_layout_scores(q, scan, layout, 0, 33, b.data());
    for (size_t i = 0; i < 33; ++i) {
      ASSERT_TRUE(same_bits(a[i], b[i])) << i;
      const Code& c = recs.codes[i];
      ASSERT_TRUE(same_bits(score_ip_packed(q, one, c.packed, c.signs, c.gamma),
                            packed_score(q, all, c)));
    }
    EXPECT_EQ(scoring_test::fatal_text([&] { scan_layout_scores(q, one, layout, 0, 33, b.data()); }),
              "scan_layout_scores: query prepared without the scan tables");
  }
}

// The first pass bounds every exact score of the integer road from above,
// and the low pass completes it to the exact kernel's bits, with the same
// sums on every level, whatever the tables hold (low bytes at their largest
// make the slack matter; extremes wrap the 32-bit sums).
TEST(ScanLayout, FirstPassBoundsEveryScoreFromAbove) {
  ChaChaRng rng(5);
  for (uint64_t b : {3, 4}) {
    for (size_t d : {1, 9, 100, 1100}) {
      const ProdQuantizer& q = test_quantizer(d, b, true, true);
      const ScanShape shape = ScanShape::of(q);
      KernelVector<uint8_t> block(shape.block_bytes);
      PreparedQuery p = prepare_query(q, random_unit(rng, d));
      ASSERT_TRUE(detail::scan_bound_applies(shape, p));
      EXPECT_EQ(detail::scan_passes_for(KernelLevel::portable, shape, p).high, nullptr);
      for (const Fill& f : kFills) {
        if (f.entry != nullptr) {
          for (size_t i = 0; i < p.lut_i16.size(); ++i) p.lut_i16[i] = f.entry(i, rng);
          detail::build_scan_tables(p, shape);
        }
        for (int round = 0; round < 4; ++round) {
          for (auto& x : block) x = static_cast<uint8_t>(rng.next_u32());
          for (size_t i = 0; i < shape.index_bytes; ++i) block[i] &= b == 3 ? 0x77 : 0xff;
          std::fill(block.begin() + static_cast<ptrdiff_t>(d * 16), block.end(), 0);
          const auto& twins = detail::portable_scan_kernels();
          uint32_t twin_high[32];
          float twin_bound[32], twin_low[32];
          twins.high(p, shape, block.data(), twin_high, twin_bound);
          twins.low(p, shape, block.data(), twin_high, twin_low);
          for (KernelLevel level : levels_here()) {
            if (level == KernelLevel::portable) continue;
            SCOPED_TRACE(name(d, b, true) + " " + f.name + " " + kernel_level_name(level));
            const detail::ScanPasses passes = detail::scan_passes_for(level, shape, p);
            uint32_t high[32];
            float bound[32], low[32], exact[32];
            passes.high(p, shape, block.data(), high, bound);
            passes.low(p, shape, block.data(), high, low);
            detail::scan_kernel_for(level, shape)(p, shape, block.data(), exact);
            for (size_t i = 0; i < 32; ++i) {
              ASSERT_EQ(high[i], twin_high[i]) << i;
              ASSERT_EQ(std::memcmp(&bound[i], &twin_bound[i], 4), 0) << i;
              ASSERT_EQ(std::memcmp(&low[i], &exact[i], 4), 0) << i;
              ASSERT_EQ(std::memcmp(&twin_low[i], &exact[i], 4), 0) << i;
              ASSERT_GE(bound[i], exact[i]) << i;
            }
          }
        }
      }
    }
  }
  // Other shapes score every block exactly.
  for (auto [b, fast] : {std::pair<uint64_t, bool>{2, true}, {5, true}, {4, false}}) {
    const ProdQuantizer& q = test_quantizer(40, b, fast, true);
    const PreparedQuery p = prepare_query(q, random_unit(rng, 40));
    EXPECT_EQ(detail::scan_passes_for(KernelLevel::avx2, ScanShape::of(q), p).high, nullptr) << b;
  }
}

// The block's reach mask agrees between levels on the values that make a
// comparison tricky: NaN scores, factors and floors, infinities, zeros.
TEST(ScanLayout, ReachMasksAgreeBetweenLevels) {
  if (detected_kernel_level() < KernelLevel::avx2) GTEST_SKIP() << "no AVX2";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 3e38f, -3e38f, inf, -inf, nan, 1e-30f, 2.0f};
  ChaChaRng rng(7);
  float scores[32], factors[32];
  for (int round = 0; round < 200; ++round) {
    for (size_t i = 0; i < 32; ++i) {
      scores[i] = values[rng.next_u32() % 12];
      factors[i] = std::abs(values[rng.next_u32() % 12]);
    }
    for (const double floor : {-std::numeric_limits<double>::infinity(), 0.0, 1.0, -1.0, 1e300,
                               std::numeric_limits<double>::quiet_NaN()}) {
      for (const bool per_slot : {true, false}) {
        const float* f = per_slot ? factors : nullptr;
        ASSERT_EQ(detail::scan_reach_avx2(scores, f, 0.5, floor),
                  detail::scan_reach_portable(scores, f, 0.5, floor))
            << "round " << round << " floor " << floor;
      }
    }
  }
}

// A list of the best `capacity` (score, then lower slot; NaN lowest), with
// the floor a bounded list gives.
class TestList final : public ScanTopSink {
 public:
  explicit TestList(size_t capacity, double preset = -std::numeric_limits<double>::infinity())
      : capacity_(capacity), preset_(preset) {}
  static bool before(const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
    if (a.first != a.first) return false;
    if (b.first != b.first) return true;
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  }
  double floor() const override {
    if (entries.size() < capacity_) return preset_;
    return std::max(preset_, std::max_element(entries.begin(), entries.end(), before)->first);
  }
  void offer(uint32_t slot, double score) override {
    entries.push_back({score, slot});
    std::sort(entries.begin(), entries.end(), before);
    if (entries.size() > capacity_) entries.pop_back();
    ++offers;
  }
  void not_live(uint32_t slot) override { dead.push_back(slot); }

  std::vector<std::pair<double, uint32_t>> entries;
  std::vector<uint32_t> dead;
  size_t offers = 0;

 private:
  size_t capacity_;
  double preset_;
};

// A top-list scan keeps what a list fed every slot keeps, on every level:
// duplicate codes tie, removed slots go to not_live, factors may be zero or
// NaN, and the first pass rules blocks out without losing a slot.
TEST(ScanLayout, TopScanKeepsWhatEverySlotWouldGive) {
  ChaChaRng rng(6);
  struct Case {
    size_t d;
    uint64_t b;
    bool fast;
  };
  for (const Case& c : {Case{100, 4, true}, Case{37, 3, true}, Case{64, 2, true}, Case{40, 4, false}}) {
    const ProdQuantizer& q = test_quantizer(c.d, c.b, c.fast, true);
    Records recs = make_records(q, rng, 300);
    // Duplicates tie with their originals.
    for (size_t i = 200; i < 300; i += 3) {
      std::copy_n(recs.bytes.begin() + static_cast<ptrdiff_t>((i - 150) * recs.stride), recs.stride,
                  recs.bytes.begin() + static_cast<ptrdiff_t>(i * recs.stride));
    }
    ScanLayout layout(q);
    layout.rebuild(recs.bytes.data(), 300);
    for (size_t i : {0, 31, 64, 65, 66, 140, 299}) layout.remove(i);
    for (size_t i = 96; i < 128; ++i) layout.remove(i);  // a whole dead block
    std::vector<float> factors(300);
    for (size_t i = 0; i < 300; ++i) factors[i] = static_cast<float>(0.5 + rng.next_f64());
    factors[7] = 0.0f;
    factors[50] = std::numeric_limits<float>::quiet_NaN();
    const PreparedQuery p = prepare_query(q, random_unit(rng, c.d));
    for (KernelLevel level : levels_here()) {
      ScopedKernelLevel cap(level);
      std::vector<double> all(300);
      scan_layout_scores(q, p, layout, 0, 300, all.data());
      for (const auto& [begin, end] : {std::pair<size_t, size_t>{0, 300}, {7, 291}}) {
        for (const bool per_slot : {true, false}) {
          for (const size_t capacity : {1, 10, 60}) {
            SCOPED_TRACE(name(c.d, c.b, c.fast) + " " + kernel_level_name(level) + " range " +
                         std::to_string(begin) + ".." + std::to_string(end) + " capacity " +
                         std::to_string(capacity) + (per_slot ? " factors" : " one factor"));
            TestList want(capacity), got(capacity);
            std::vector<uint32_t> dead;
            for (size_t i = begin; i < end; ++i) {
              if (!layout.live(i)) {
                dead.push_back(static_cast<uint32_t>(i));
                continue;
              }
              want.offer(static_cast<uint32_t>(i), all[i] * (per_slot ? double{factors[i]} : 0.75));
            }
            scan_layout_top(q, p, layout, begin, end, per_slot ? factors.data() : nullptr, 0.75, got);
            ASSERT_EQ(got.dead, dead);
            ASSERT_EQ(got.entries.size(), want.entries.size());
            for (size_t i = 0; i < want.entries.size(); ++i) {
              ASSERT_EQ(got.entries[i].second, want.entries[i].second) << i;
              ASSERT_TRUE(same_bits(got.entries[i].first, want.entries[i].first)) << i;
            }
          }
        }
      }
      // A floor above every score: no slot is offered.
      TestList high(10, 1e30);
      scan_layout_top(q, p, layout, 0, 300, nullptr, 0.75, high);
      EXPECT_EQ(high.offers, 0u);
    }
  }
}

}  // namespace
}  // namespace mivo
