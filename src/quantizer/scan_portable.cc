// The portable block kernels of the scan: each road written for clarity,
// coordinate by coordinate from the layout's units. They are the references
// the accelerated kernels are tested against. Also the per-query tables:
// build_scan_tables, which hands the per-unit work to the level's builder,
// and the portable builder the accelerated ones are tested against; and the
// kernels that score a block code by code through the one-code roads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "common/error.h"
#include "quantizer/score_kernels.h"
#include "quantizer/scan_kernels.h"

namespace mivo::detail {
namespace {

float block_gamma(const ScanShape& s, const uint8_t* block, size_t i) {
  if (s.fast_mode) return 0.0f;
  float g;
  std::memcpy(&g, block + s.gamma_offset + 4 * i, 4);
  return g;
}

// Code i's sign bytes, gathered as its record holds them.
const uint8_t* block_signs(const ScanShape& s, const uint8_t* block, size_t i) {
  thread_local std::vector<uint8_t> bytes;
  bytes.resize(s.sign_len);
  for (size_t t = 0; t < s.sign_len; ++t) bytes[t] = block[s.signs_offset + ScanShape::kBlockCodes * t + i];
  return bytes.data();
}

// f32(exact sum of lut_i16) * lut_scale.
void integer_portable(const PreparedQuery& p, const ScanShape& s, const uint8_t* block,
                      float* out) {
  const size_t n = p.n(), k = p.k;
  const int16_t* lut = p.lut_i16.data();
  for (size_t i = 0; i < ScanShape::kBlockCodes; ++i) {
    int64_t sum = 0;
    for (size_t j = 0; j < n; ++j) sum += lut[j * k + block_index(s, block, i, j)];
    out[i] = static_cast<float>(sum) * p.lut_scale;
  }
}

// The lane order: eight lane sums over the full groups, their total left to
// right, the tail in order; full sign bytes into eight lanes (adding +-p is
// the fused multiply-add by +-1 exactly), the partial byte on its own and
// added to S times e, then S + e * H.
void lanes_portable(const PreparedQuery& p, const ScanShape& s, const uint8_t* block, float* out) {
  const size_t n = p.n(), k = p.k;
  const float* lut = p.lut.data();
  const float* proj = p.projected.data();
  for (size_t i = 0; i < ScanShape::kBlockCodes; ++i) {
    float a[8] = {};
    for (size_t g = 0; 8 * g + 8 <= n; ++g) {
      for (size_t t = 0; t < 8; ++t) {
        const size_t j = 8 * g + t;
        a[t] = a[t] + lut[j * k + block_index(s, block, i, j)];
      }
    }
    float sum = 0.0f;
    for (float v : a) sum = sum + v;
    for (size_t j = n / 8 * 8; j < n; ++j) sum = sum + lut[j * k + block_index(s, block, i, j)];
    const float e = block_gamma(s, block, i) * p.qjl_factor;
    // sign_len is ceil(n/8) here, so every byte holds a coordinate's bit.
    out[i] = finish_sign_lanes(sum, proj, n, block_signs(s, block, i), s.sign_len, e);
  }
}

// The sum over the units of one-coordinate nibble tables of their largest
// low byte (padding units hold zeros).
int64_t scan_slack(const ScanShape& s, const uint8_t* planes) {
  int64_t slack = 0;
  for (size_t q = 0; q < s.units / 4; ++q) {
    for (size_t r = 0; r < 4; ++r) {
      const uint8_t* lo = planes + 128 * q + 16 * r;
      uint8_t top = 0;
      for (size_t v = 0; v < 16; ++v) top = std::max(top, lo[v]);
      slack += top;
    }
  }
  return slack;
}

// The two passes (scan_kernels.h), unit by unit.
template <size_t kPlane>
uint32_t plane_sum(const PreparedQuery& p, const ScanShape& s, const uint8_t* block, size_t i) {
  const uint8_t* planes = p.scan_planes.data();
  uint32_t sum = 0;
  for (size_t u = 0; u < p.n(); ++u) {
    sum += planes[u / 4 * 128 + kPlane + 16 * (u % 4) + block_index(s, block, i, u)];
  }
  return sum;
}

void high_portable(const PreparedQuery& p, const ScanShape& s, const uint8_t* block, uint32_t* high,
                   float* bound) {
  for (size_t i = 0; i < ScanShape::kBlockCodes; ++i) {
    high[i] = plane_sum<64>(p, s, block, i);
    bound[i] = static_cast<float>(p.scan_bias + p.scan_slack + 256 * int64_t{high[i]}) * p.lut_scale;
  }
}

void low_portable(const PreparedQuery& p, const ScanShape& s, const uint8_t* block,
                  const uint32_t* high, float* out) {
  for (size_t i = 0; i < ScanShape::kBlockCodes; ++i) {
    const int64_t x = p.scan_bias + plane_sum<0>(p, s, block, i) + 256 * int64_t{high[i]};
    out[i] = static_cast<float>(x) * p.lut_scale;
  }
}

ScanKernels make_portable() {
  ScanKernels k;
  k.high = &high_portable;
  k.low = &low_portable;
  for (size_t w = 0; w < 8; ++w) {
    k.integer[w] = &integer_portable;
    k.lanes[w] = &lanes_portable;
  }
  return k;
}

}  // namespace

namespace {

// out[i] = score(indices, signs, e) for each code of the block, its indices
// unpacked and its sign bytes gathered as its record holds them.
template <class Score>
void score_block_codes(const PreparedQuery& p, const ScanShape& s, const uint8_t* block, float* out,
                       Score score) {
  const size_t n = p.n();
  thread_local std::vector<uint16_t> indices;
  indices.resize(n);
  for (size_t i = 0; i < ScanShape::kBlockCodes; ++i) {
    for (size_t j = 0; j < n; ++j) indices[j] = static_cast<uint16_t>(block_index(s, block, i, j));
    const float e = block_gamma(s, block, i) * p.qjl_factor;
    out[i] = score(indices.data(), block_signs(s, block, i), e);
  }
}

}  // namespace

void scan_block_sequential(const PreparedQuery& p, const ScanShape& s, const uint8_t* block,
                           float* out) {
  score_block_codes(p, s, block, out, [&](const uint16_t* idx, const uint8_t* signs, float e) {
    return score_encoded_portable(p, idx, signs, s.sign_len, e);
  });
}

void scan_block_table_free(const PreparedQuery& p, const ScanShape& s, const uint8_t* block,
                           float* out) {
  // The accelerated levels' roads: the integer one in fast mode (which reads
  // neither signs nor e), the lane order otherwise.
  const FreeRoad road = s.fast_mode ? FreeRoad::integer : FreeRoad::lanes;
  score_block_codes(p, s, block, out, [&](const uint16_t* idx, const uint8_t* signs, float e) {
    return score_table_free(road, p, idx, signs, s.sign_len, e);
  });
}

ScanUnitSums scan_unit_tables_portable(const int16_t* lut, const ScanShape& s, size_t first,
                                       size_t last, uint8_t* planes, uint8_t* top) {
  const size_t n = s.n, k = size_t{1} << s.bits;
  const unsigned mask = (1u << s.bits) - 1;
  const size_t values = s.nibbles() ? 16 : k;
  ScanUnitSums sums;
  int32_t e[256];
  for (size_t u = first; u < last; ++u) {
    const size_t j0 = u * s.unit_coords;
    if (s.unit_coords == 1) {
      // b = 3 values with the nibble's top bit set never occur; they repeat
      // the others.
      for (size_t v = 0; v < values; ++v) e[v] = lut[j0 * k + (v & mask)];
    } else {
      for (size_t v = 0; v < values; ++v) {
        int32_t sum = 0;
        for (size_t c = 0; c < s.unit_coords && j0 + c < n; ++c) {
          sum += lut[(j0 + c) * k + ((v >> (s.bits * c)) & mask)];
        }
        e[v] = sum;
      }
    }
    int32_t lo_e = e[0];
    for (size_t v = 1; v < values; ++v) lo_e = std::min(lo_e, e[v]);
    sums.bias += lo_e;
    uint8_t* lo = s.nibbles() ? planes + u / 4 * 128 + 16 * (u % 4) : planes + u * 2 * k;
    uint8_t* hi = s.nibbles() ? lo + 64 : lo + k;
    for (size_t v = 0; v < values; ++v) {
      const auto x = static_cast<uint32_t>(e[v] - lo_e);
      lo[v] = static_cast<uint8_t>(x & 0xff);
      hi[v] = static_cast<uint8_t>((x >> 8) & 0xff);
      if (x >> 16) {
        top[u * 16 + v] = static_cast<uint8_t>(x >> 16);
        sums.need_top = true;
      }
    }
  }
  return sums;
}

void scan_rows_portable(const float* lut, size_t n, size_t k, float* rows) {
  for (size_t j = 0; j < n; ++j) {
    for (size_t v = 0; v < 16; ++v) rows[j * 16 + v] = lut[j * k + v % k];
  }
}

void build_scan_tables(PreparedQuery& p, const ScanShape& s) {
  build_scan_tables(p, s, active_kernel_level());
}

void build_scan_tables(PreparedQuery& p, const ScanShape& s, KernelLevel level) {
  level = std::min(level, detected_kernel_level());
  const size_t n = p.n(), k = p.k;
  p.scan_planes.clear();
  p.scan_top.clear();
  p.scan_quads.clear();
  p.scan_bias = 0;
  p.scan_rows.clear();
  p.scan_bounds = false;
  p.scan_slack = 0;
  if (!s.fast_mode) {
    if (k > 16) return;  // wider rows are read from lut itself
    MIVO_CHECK(k > 0 && 16 % k == 0 && p.lut.size() == n * k,
               "build_scan_tables: the table rows must divide 16 entries");
    p.scan_rows.resize(n * 16);
    const auto rows = level == KernelLevel::avx512 ? &scan_rows_avx512
                      : level == KernelLevel::avx2 ? &scan_rows_avx2
                                                   : &scan_rows_portable;
    rows(p.lut.data(), n, k, p.scan_rows.data());
    return;
  }
  MIVO_CHECK(s.n == n && k == (size_t{1} << s.bits) && p.lut_i16.size() == n * k,
             "build_scan_tables: the query's table does not fit the shape");
  // 64 bytes past the planes so that a 64-byte load of the last 32-entry plane
  // stays inside the buffer; padding units keep all-zero tables.
  p.scan_planes.assign(s.nibbles() ? s.units * 32 : s.units * 2 * k + 64, 0);
  thread_local std::vector<uint8_t> top;
  uint8_t* top_bytes = nullptr;
  if (s.unit_coords > 1) {
    top.assign(s.units * 16, 0);
    top_bytes = top.data();
  }
  const size_t used = (n + s.unit_coords - 1) / s.unit_coords;
  const auto units = level == KernelLevel::avx512 ? &scan_unit_tables_avx512
                     : level == KernelLevel::avx2 ? &scan_unit_tables_avx2
                                                  : &scan_unit_tables_portable;
  const ScanUnitSums sums = units(p.lut_i16.data(), s, 0, used, p.scan_planes.data(), top_bytes);
  p.scan_bias = sums.bias;
  p.scan_bounds = s.nibbles() && s.unit_coords == 1 && std::isfinite(p.lut_scale) && p.lut_scale > 0.0f;
  if (p.scan_bounds) p.scan_slack = scan_slack(s, p.scan_planes.data());
  if (!sums.need_top) return;
  // Third planes of the quads that need one: the quad's four 16-byte top
  // tables and the quad's index.
  std::vector<uint32_t> top_quads;
  p.scan_quads.reserve(s.units / 4);
  for (size_t q = 0; q < s.units / 4; ++q) {
    uint64_t words[8];
    std::memcpy(words, &top[q * 64], 64);
    uint64_t any = 0;
    for (uint64_t w : words) any |= w;
    if (any == 0) {
      p.scan_quads.push_back(static_cast<uint32_t>(q));
      continue;
    }
    top_quads.push_back(static_cast<uint32_t>(q));
    const size_t at = p.scan_top.size();
    p.scan_top.resize(at + kScanTopEntryBytes, 0);
    for (size_t v = 0; v < 64; ++v) p.scan_top[at + v] = static_cast<uint8_t>(top[q * 64 + v]);
    const auto quad = static_cast<uint32_t>(q);
    std::memcpy(&p.scan_top[at + 64], &quad, 4);
  }
  p.scan_quads.insert(p.scan_quads.end(), top_quads.begin(), top_quads.end());
}

uint32_t scan_reach_portable(const float* scores, const float* factors, double factor, double floor) {
  uint32_t mask = 0;
  for (size_t i = 0; i < ScanShape::kBlockCodes; ++i) {
    const double f = factors != nullptr ? static_cast<double>(factors[i]) : factor;
    mask |= static_cast<uint32_t>(!(static_cast<double>(scores[i]) * f < floor)) << i;
  }
  return mask;
}

const ScanKernels& portable_scan_kernels() {
  static const ScanKernels k = make_portable();
  return k;
}

}  // namespace mivo::detail
