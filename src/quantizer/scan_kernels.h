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

// One kernel per width 1..8 (entry b - 1) and road; null where a level has
// no kernel of its own (the dispatcher then takes the level below).
struct ScanKernels {
  std::array<ScanBlockKernel, 8> integer{};
  std::array<ScanBlockKernel, 8> lanes{};
};

// The portable twins: the references the accelerated kernels are tested
// against, and the bodies the accelerated levels fall back to.
const ScanKernels& portable_scan_kernels();
void scan_block_sequential(const PreparedQuery& prepared, const ScanShape& shape,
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
