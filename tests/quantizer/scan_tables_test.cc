// The per-query tables of the scan (build_scan_tables). Faults caught: an
// accelerated builder whose planes, third planes, quad order, bias or lanes
// rows differ by one byte from the portable twin's (every width, both modes,
// coded dimensions around every unit, quad and register boundary, 16-bit
// tables from constant to extreme, unit ranges that start inside a quad);
// and a portable builder whose tables do not add up to the sums of table
// entries they stand for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "common/rng.h"
#include "quantizer/query.h"
#include "quantizer/scan_kernels.h"
#include "quantizer/scan_layout.h"

namespace mivo {
namespace {

// Returns only the levels above portable that this processor runs. On a machine without AVX2 it is
// empty, and every loop over it below runs zero times.
std::vector<KernelLevel> accelerated_levels() {
  std::vector<KernelLevel> levels;
  if (detected_kernel_level() >= KernelLevel::avx2) levels.push_back(KernelLevel::avx2);
  if (detected_kernel_level() >= KernelLevel::avx512) levels.push_back(KernelLevel::avx512);
  return levels;
}

// Coded dimensions: 1..4 coordinates left in the last unit of 2 and of 4,
// quads full and not, register widths of 16, 32 and 64 entries.
constexpr size_t kDims[] = {1, 2, 3, 4, 5, 6, 7, 9, 15, 16, 17, 31, 33, 63, 65, 127, 130, 784};

// Gives the 16-bit entry at flat index i of `lut_i16`. That index is coordinate i / k and value i
// % k (see the indexing in the sum test).
struct Fill {
  const char* name;
  int16_t (*entry)(size_t i, ChaChaRng& rng);
};

const Fill kFills[] = {
    {"random", [](size_t, ChaChaRng& r) { return static_cast<int16_t>(r.next_u32()); }},
    {"small",
     [](size_t, ChaChaRng& r) {
       // `next_u32() % 61` lies in 0..60, so entries lie in -30..30.
       return static_cast<int16_t>(static_cast<int>(r.next_u32() % 61) - 30);
     }},
    {"constant", [](size_t, ChaChaRng&) { return int16_t{-7}; }},
    // Alternating extremes: combined units get third planes.
    {"extremes",
     [](size_t i, ChaChaRng&) {
       return i % 2 ? std::numeric_limits<int16_t>::max() : std::numeric_limits<int16_t>::min();
     }},
    // Extremes in some coordinates only: some quads with third planes,
    // some without.
    {"some extremes",
     [](size_t i, ChaChaRng& r) {
       // Indices go in blocks of 37. Blocks 1, 2, 4, 5, ... get entries in 0..199, while blocks 0,
       // 3, 6, ... alternate extremes. For example, i = 40 is in block 1 and is small; i = 120 is
       // in block 3 and is extreme.
       if ((i / 37) % 3 != 0) return static_cast<int16_t>(r.next_u32() % 200);
       return i % 2 ? std::numeric_limits<int16_t>::max() : std::numeric_limits<int16_t>::min();
     }},
};

// Builds a fast-mode query with only `lut_i16` filled. It holds k = 2^bits entries per coordinate,
// n * k in all, coordinate by coordinate. Entries are drawn in flat order, so each call advances
// `rng` and later queries differ.
PreparedQuery fast_query(size_t n, uint64_t bits, const Fill& fill, ChaChaRng& rng) {
  PreparedQuery p;
  p.k = uint64_t{1} << bits;
  p.projected.assign(n, 0.0f);
  p.lut_i16.resize(n * p.k);
  for (size_t i = 0; i < p.lut_i16.size(); ++i) p.lut_i16[i] = fill.entry(i, rng);
  return p;
}

template <class V>
bool same_bytes(const V& a, const V& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

void expect_same_tables(const PreparedQuery& want, const PreparedQuery& got) {
  EXPECT_TRUE(same_bytes(want.scan_planes, got.scan_planes));
  EXPECT_TRUE(same_bytes(want.scan_top, got.scan_top));
  EXPECT_TRUE(same_bytes(want.scan_quads, got.scan_quads));
  EXPECT_TRUE(same_bytes(want.scan_rows, got.scan_rows));
  EXPECT_EQ(want.scan_bias, got.scan_bias);
}

std::string name(size_t n, uint64_t bits, const char* fill) {
  return "n=" + std::to_string(n) + " b=" + std::to_string(bits) + " " + fill;
}

TEST(ScanTables, EveryLevelBuildsThePortableTablesByteForByte) {
  ChaChaRng rng(11);
  for (uint64_t bits = 1; bits <= 8; ++bits) {
    for (size_t n : kDims) {
      const ScanShape shape = ScanShape::of(n, bits, true);
      for (const Fill& fill : kFills) {
        PreparedQuery want = fast_query(n, bits, fill, rng);
        // Copied before the portable build, so `got` holds the same unbuilt input. Each level then
        // rebuilds into the same `got`, replacing the previous level's tables.
        PreparedQuery got = want;
        detail::build_scan_tables(want, shape, KernelLevel::portable);
        for (KernelLevel level : accelerated_levels()) {
          SCOPED_TRACE(name(n, bits, fill.name) + " " + kernel_level_name(level));
          detail::build_scan_tables(got, shape, level);
          expect_same_tables(want, got);
        }
      }
    }
  }
}

TEST(ScanTables, UnitRangesStartingInsideAQuadMatchThePortableBuilder) {
  ChaChaRng rng(12);
  for (uint64_t bits = 1; bits <= 8; ++bits) {
    const size_t n = 45;
    const ScanShape shape = ScanShape::of(n, bits, true);
    // Units that hold at least one coordinate, ceil(n / unit_coords). With 2 coordinates per unit,
    // n = 45 gives 23.
    const size_t used = (n + shape.unit_coords - 1) / shape.unit_coords;
    // `kFills[4]` is "some extremes", so within one range some quads need third planes and others
    // do not.
    const PreparedQuery p = fast_query(n, bits, kFills[4], rng);
    // Nibble shapes take 32 bytes per unit. Byte shapes take 2k per unit, plus 64.
    const size_t plane_bytes = shape.nibbles() ? shape.units * 32 : shape.units * 2 * p.k + 64;
    // None of these starts is a multiple of 4, so each range begins inside a quad. `last == first`
    // gives an empty range, and ranges past `used` are skipped.
    for (size_t first : {size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
      for (size_t last : {first, first + 1, first + 6, used}) {
        if (last > used) continue;
        std::vector<uint8_t> want_planes(plane_bytes, 0), want_top(shape.units * 16, 0);
        const auto want = detail::scan_unit_tables_portable(
            p.lut_i16.data(), shape, first, last, want_planes.data(), want_top.data());
        for (KernelLevel level : accelerated_levels()) {
          SCOPED_TRACE(name(n, bits, "range") + " [" + std::to_string(first) + ", " +
                       std::to_string(last) + ") " + kernel_level_name(level));
          std::vector<uint8_t> planes(plane_bytes, 0), top(shape.units * 16, 0);
          // `accelerated_levels` yields only avx2 and avx512, so any level that is not avx512
          // takes the avx2 builder.
          const auto build = level == KernelLevel::avx512 ? &detail::scan_unit_tables_avx512
                                                          : &detail::scan_unit_tables_avx2;
          const auto got = build(p.lut_i16.data(), shape, first, last, planes.data(), top.data());
          EXPECT_EQ(got.bias, want.bias);
          EXPECT_EQ(got.need_top, want.need_top);
          EXPECT_EQ(planes, want_planes);
          EXPECT_EQ(top, want_top);
        }
      }
    }
  }
}

// Value v of unit u stands for E(v), the sum of its coordinates' entries:
// scan_bias is the sum of the units' minima and lo + 256 hi + 65536 top
// the rest.
TEST(ScanTables, PortableTablesAddUpToTheTableEntries) {
  ChaChaRng rng(13);
  for (uint64_t bits = 1; bits <= 8; ++bits) {
    for (size_t n : {size_t{7}, size_t{130}}) {
      const ScanShape shape = ScanShape::of(n, bits, true);
      for (const Fill& fill : kFills) {
        SCOPED_TRACE(name(n, bits, fill.name));
        PreparedQuery p = fast_query(n, bits, fill, rng);
        detail::build_scan_tables(p, shape, KernelLevel::portable);
        const size_t k = p.k, c = shape.unit_coords;
        const size_t values = shape.nibbles() ? 16 : k;
        int64_t bias = 0;
        for (size_t u = 0; u * c < n; ++u) {
          std::vector<int64_t> e(values, 0);
          for (size_t v = 0; v < values; ++v) {
            for (size_t i = 0; i < c && u * c + i < n; ++i) {
              // Value v packs one index per coordinate, each `bits` wide, coordinate 0 lowest.
              // With bits = 2 and v = 9 (binary 1001), coordinate 0 reads index 1 and coordinate 1
              // reads index 2. The `n` bound stops a partial last unit at the last coordinate.
              e[v] += p.lut_i16[(u * c + i) * k + ((v >> (bits * i)) & (k - 1))];
            }
          }
          // Stored values are offsets above the unit's minimum, so they are never negative; the
          // minima add up to `scan_bias`.
          const int64_t lowest = *std::min_element(e.begin(), e.end());
          bias += lowest;
          // In nibble shapes, four units share a 128-byte quad: unit u's low plane sits at 16 * (u
          // % 4), and its high plane 64 bytes later. In byte shapes, each unit holds k low bytes
          // and then k high bytes.
          const uint8_t* lo = shape.nibbles() ? p.scan_planes.data() + u / 4 * 128 + 16 * (u % 4)
                                              : p.scan_planes.data() + u * 2 * k;
          const uint8_t* hi = shape.nibbles() ? lo + 64 : lo + k;
          const uint8_t* top = nullptr;
          // The search looks for a top entry whose 4-byte quad number at offset 64 equals u / 4. A
          // unit whose quad has no such entry counts its third plane as 0.
          for (size_t t = 0; t < p.scan_top.size(); t += detail::kScanTopEntryBytes) {
            uint32_t quad;
            std::memcpy(&quad, &p.scan_top[t + 64], 4);
            if (quad == u / 4) top = &p.scan_top[t + 16 * (u % 4)];
          }
          for (size_t v = 0; v < values; ++v) {
            // For example, an offset of 70000 is stored as lo 112, hi 17 and top 1: 112 + 4352 +
            // 65536 = 70000.
            const int64_t stored = lo[v] + 256 * hi[v] + 65536 * (top ? top[v] : 0);
            ASSERT_EQ(stored, e[v] - lowest) << "unit " << u << " value " << v;
          }
        }
        EXPECT_EQ(p.scan_bias, bias);
      }
    }
  }
}

TEST(ScanTables, NormalModeRowsEqualOnEveryLevel) {
  ChaChaRng rng(14);
  // Special values sit at every index with i % 11 == 3, chosen by i % 5. Rows are compared byte by
  // byte, so NaN, -0, infinity and denormals must be copied bit for bit.
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f,
                            std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(), -1e30f};
  for (uint64_t bits = 1; bits <= 8; ++bits) {
    for (size_t n : kDims) {
      const ScanShape shape = ScanShape::of(n, bits, false);
      PreparedQuery want;
      want.k = uint64_t{1} << bits;
      want.projected.assign(n, 0.0f);
      want.lut.resize(n * want.k);
      for (size_t i = 0; i < want.lut.size(); ++i) {
        want.lut[i] = i % 11 == 3 ? specials[i % 5] : static_cast<float>(rng.next_f64() - 0.5);
      }
      PreparedQuery got = want;
      detail::build_scan_tables(want, shape, KernelLevel::portable);
      // Normal mode builds rows only for widths up to 4 bits, 16 floats per coordinate. For wider
      // codes it builds none.
      EXPECT_EQ(want.scan_rows.size(), bits <= 4 ? n * 16 : 0);
      for (size_t j = 0; j < n && bits <= 4; ++j) {
        // Slot 15 of row j must hold entry 15 % k of coordinate j; for k = 4 that is entry 3.
        // Using `memcmp` lets a NaN match itself.
        ASSERT_EQ(std::memcmp(&want.scan_rows[16 * j + 15], &want.lut[j * want.k + 15 % want.k],
                              4),
                  0);
      }
      for (KernelLevel level : accelerated_levels()) {
        SCOPED_TRACE(name(n, bits, "normal") + " " + kernel_level_name(level));
        detail::build_scan_tables(got, shape, level);
        expect_same_tables(want, got);
      }
    }
  }
}

}  // namespace
}  // namespace mivo
