// The block kernels behind scan_layout_scores, the per-query tables they read,
// and the tables of kernels the dispatcher picks from. Internal to the
// quantizer and its tests and benchmarks.
//
// A block kernel scores the 32 codes of one block of a ScanLayout into 32
// floats; the dispatcher widens them. Three roads, each bit for bit the road
// score_ip_packed takes on the same level:
//   - integer (fast mode on AVX2 and above): f32(sum of lut_i16) * lut_scale,
//     the sum exact, so the kernels may add in any order;
//   - lanes (normal mode on AVX2 and above): the f32 lane order of
//     score_ip_packed's AVX2 kernels, every code's additions in that order;
//   - sequential (every mode on the portable level): score_encoded_portable.
//
// Integer tables (PreparedQuery::scan_planes), for units of c coordinates:
// unit value v stands for the sum E(v) of the c entries lut_i16[j k + idx_j]
// its indices select; the tables hold U(v) = E(v) - min_v E(v) >= 0 split in
// bytes: lo = U & 255, hi = (U >> 8) & 255, top = U >> 16. Then
//   sum = scan_bias + sum over units of (lo + 256 hi + 65536 top),
// scan_bias being the sum of the minima.
//   b <= 4: 128 bytes per quad of units 4q .. 4q + 3: the four 16-byte lo
//           tables, then the four hi tables.
//   b >= 5: 2k bytes per unit: k lo bytes, then k hi bytes.
// Only combined units (c > 1) can have top bytes other than 0, and only
// units holding some of the query's largest coordinates do: scan_top lists
// the quads that hold such units, kScanTopEntryBytes each: the quad's four
// 16-byte top tables, then the quad's index (u32). When it lists any,
// scan_quads holds every quad index in the order the kernels visit them:
// the quads without a third plane, then those of scan_top in its order (so
// the third plane costs only its lookups, in a loop of its own).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/cpu_features.h"
#include "quantizer/query.h"
#include "quantizer/scan_layout.h"

namespace mivo::detail {

using ScanBlockKernel = void (*)(const PreparedQuery& prepared, const ScanShape& shape,
                                 const uint8_t* block, float* out);

// The two passes of the integer road for units of one coordinate in nibbles
// (b = 3 and 4), see below: `high` sums a block's high table bytes per code
// and bounds the scores from them, `low` sums its low bytes and finishes the
// exact scores from both sums.
using ScanHighKernel = void (*)(const PreparedQuery& prepared, const ScanShape& shape,
                                const uint8_t* block, uint32_t* high, float* bound);
using ScanLowKernel = void (*)(const PreparedQuery& prepared, const ScanShape& shape,
                               const uint8_t* block, const uint32_t* high, float* out);

// One kernel per width 1..8 (entry b - 1) and road; null where a level has
// no kernel of its own (the dispatcher then takes the level below).
struct ScanKernels {
  std::array<ScanBlockKernel, 8> integer{};
  std::array<ScanBlockKernel, 8> lanes{};
  ScanHighKernel high = nullptr;
  ScanLowKernel low = nullptr;
};

// ---- The first pass: an upper bound of every score of a block ----------------
//
// For b = 3 and 4 in fast mode every unit holds one coordinate, so a unit's
// table value U(v) = E(v) - min E lies in 0 .. 65535 (E is a 16-bit entry):
// U(v) = lo(v) + 256 hi(v) with no third plane. Let m_u be the largest low
// byte of unit u's table (m_u <= 255) and slack = sum over units of m_u
// (PreparedQuery::scan_slack). For a code with values v_u, with
// H = sum_u hi_u(v_u) (the high kernel) and L = sum_u lo_u(v_u),
//   exact sum  X = bias + sum_u U_u(v_u) = bias + L + 256 H
//              <= bias + slack + 256 H =: B,   as L <= slack.
// The exact score is f32(X) * lut_scale (the low kernel returns it from L
// and H: the integer road's bits); the bound is f32(B) * lut_scale (the high
// kernel returns it with H). Rounding an integer to f32 is monotonic, and so
// is the rounded product by a positive finite lut_scale, so the bound is >=
// the score, and so are both products with any factor >= 0 (the rounding of
// a product by a fixed non-negative number is monotonic too). |X| and |B|
// stay below 2^31 while n <= kScanMaxBoundN (|E| <= 32768, slack <= 255 n),
// so 32-bit lanes hold them. The first pass reads only the high planes: one
// lookup per coordinate instead of two; a block that can enter the list
// then costs the low pass alone.
constexpr uint64_t kScanMaxBoundN = 65000;

// The first pass streams the blocks (the low pass then finds a block it
// scores in the cache): it asks for the cache line this far ahead of each
// one it reads, one line per step, so the requests never come in a burst.
constexpr size_t kScanPrefetchBytes = 4096;

// Whether the query can be scored in the shape's blocks: it holds the block
// kernels' tables (b > 4 in normal mode reads lut), or it is table-free.
inline bool has_scan_tables(const ScanShape& s, const PreparedQuery& p) {
  return p.table_free || (s.fast_mode ? !p.scan_planes.empty() : (s.bits > 4 || p.scan_rows.size() == s.n * 16));
}

// Whether the two passes apply to the shape and the query's tables.
inline bool scan_bound_applies(const ScanShape& s, const PreparedQuery& p) {
  return p.scan_bounds && s.fast_mode && s.nibbles() && s.unit_coords == 1 && s.n <= kScanMaxBoundN;
}
// The level's two passes (falling back level by level), or nulls when they
// do not apply; the portable level has none, as its scores are f32 sums of
// lut, which the integer bound does not bound.
struct ScanPasses {
  ScanHighKernel high = nullptr;
  ScanLowKernel low = nullptr;
};
ScanPasses scan_passes_for(KernelLevel level, const ScanShape& shape, const PreparedQuery& prepared);

// Bit i set unless scores[i] * factor_i is below `floor`, factor_i being
// factors[i] (widened) or `factor` when factors is null; NaN products and a
// NaN floor rule nothing out. The products are formed in double, as the
// scan's callers form them.
using ScanReachKernel = uint32_t (*)(const float* scores, const float* factors, double factor,
                                     double floor);
uint32_t scan_reach_portable(const float* scores, const float* factors, double factor, double floor);
uint32_t scan_reach_avx2(const float* scores, const float* factors, double factor, double floor);

// The portable twins: the references the accelerated kernels are tested
// against, and the bodies the accelerated levels fall back to.
const ScanKernels& portable_scan_kernels();
void scan_block_sequential(const PreparedQuery& prepared, const ScanShape& shape,
                           const uint8_t* block, float* out);
// The accelerated levels' block kernel for table-free queries: the integer
// road in fast mode, the lane order otherwise, each code on its own
// (score_table_free); the portable level's is scan_block_sequential.
void scan_block_table_free(const PreparedQuery& prepared, const ScanShape& shape,
                           const uint8_t* block, float* out);
// Null when the processor lacks the level.
const ScanKernels* avx2_scan_kernels();
const ScanKernels* avx512_scan_kernels();

// The sign term and the finish of the lanes road for a block whose table sums
// (lane total and tail, in lane order) are table[0..31]. Only call when the
// processor has AVX2.
void finish_lanes_avx2(const PreparedQuery& prepared, const ScanShape& shape,
                       const uint8_t* block, const float* table, float* out);

// The kernel for the level, width and road, falling back level by level.
ScanBlockKernel scan_kernel_for(KernelLevel level, const ScanShape& shape);
// The same for this query: a table-free one takes scan_block_table_free (or
// scan_block_sequential on the portable level).
ScanBlockKernel scan_kernel_for(KernelLevel level, const ScanShape& shape, const PreparedQuery& prepared);

// Index of coordinate j of code i (0..31) in a block.
inline unsigned block_index(const ScanShape& s, const uint8_t* block, size_t i, size_t j) {
  const size_t u = j / s.unit_coords;
  const unsigned shift = static_cast<unsigned>(s.bits * (j % s.unit_coords));
  unsigned v;
  if (s.nibbles()) {
    v = block[u * 16 + i % 16];
    v = i < 16 ? v & 15u : v >> 4;
  } else {
    v = block[u * 32 + i];
  }
  return (v >> shift) & ((1u << s.bits) - 1);
}

constexpr size_t kScanTopEntryBytes = 128;

// The integer tables and the lanes rows of `prepared` for the shape (fills
// scan_planes, scan_top, scan_bias and scan_rows as the shape's road needs),
// built on the active kernel level or the one given: every level builds the
// same bytes.
void build_scan_tables(PreparedQuery& prepared, const ScanShape& shape);
void build_scan_tables(PreparedQuery& prepared, const ScanShape& shape, KernelLevel level);

// The per-unit part of the integer tables, for units [first, last) (each
// holding at least one coordinate): the unit's lo and hi bytes go to their
// places in `planes` (sized and zeroed as scan_planes), and a unit whose
// table has top bytes other than 0 gets its 16 top bytes at top + 16 u (only
// combined units can; `top` holds 16 zeroed bytes per unit and may be null
// when the shape has no combined units). Reads lut (the n x k 16-bit table,
// k = 2^bits).
struct ScanUnitSums {
  int64_t bias = 0;       // the sum of the units' minima
  bool need_top = false;  // some unit got top bytes
};
ScanUnitSums scan_unit_tables_portable(const int16_t* lut, const ScanShape& shape, size_t first,
                                       size_t last, uint8_t* planes, uint8_t* top);
// Only call when the level is usable (use_avx2(); active_kernel_level() ==
// avx512).
ScanUnitSums scan_unit_tables_avx2(const int16_t* lut, const ScanShape& shape, size_t first,
                                   size_t last, uint8_t* planes, uint8_t* top);
ScanUnitSums scan_unit_tables_avx512(const int16_t* lut, const ScanShape& shape, size_t first,
                                     size_t last, uint8_t* planes, uint8_t* top);

// The lanes rows: rows[16 j + v] = lut[k j + v % k] for j < n, k dividing 16.
void scan_rows_portable(const float* lut, size_t n, size_t k, float* rows);
void scan_rows_avx2(const float* lut, size_t n, size_t k, float* rows);
void scan_rows_avx512(const float* lut, size_t n, size_t k, float* rows);

// SIMD integer kernels keep 32-bit sums: exact while |sum| < 2^31, which
// n * 32768 stays below up to this n. Longer codes take the portable twin.
constexpr uint64_t kScanMaxIntegerN = 65535;

}  // namespace mivo::detail
