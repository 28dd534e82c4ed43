#include "quantizer/query.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "common/error.h"
#include "quantizer/packing.h"
#include "quantizer/prod.h"
#include "quantizer/query_kernels.h"
#include "quantizer/scan_kernels.h"
#include "quantizer/scan_layout.h"
#include "quantizer/score_kernels.h"

namespace mivo {
namespace {

// sqrt(pi/2) rounded to f32.
constexpr float kSqrtHalfPi = 1.2533141f;

// Unpacked indices for the portable road; per thread, so the scan allocates
// nothing per code.
std::vector<uint16_t>& index_scratch(size_t n) {
  thread_local std::vector<uint16_t> scratch;
  if (scratch.size() < n) scratch.resize(n);
  return scratch;
}

bool has_packed_kernels(const ProdQuantizer& q) {
  const uint64_t b = q.mse_quantizer.b;
  return b >= 1 && b <= 8 && use_avx2();
}

}  // namespace

namespace detail {

float max_abs_skipping_nan_portable(const float* v, size_t count, bool* any_nan) {
  // On the bit patterns with the sign cleared, the order of the values that
  // are not NaN is the order of the patterns as integers, and every NaN
  // pattern lies above that of infinity: an integer maximum, which the
  // compiler vectorises, where a float comparison would not be.
  int32_t top = 0;
  int32_t nan = 0;
  for (size_t i = 0; i < count; ++i) {
    int32_t bits;
    std::memcpy(&bits, v + i, 4);
    bits &= 0x7fffffff;
    const int32_t is_nan = bits > 0x7f800000 ? -1 : 0;
    nan |= is_nan;
    bits &= ~is_nan;
    top = top > bits ? top : bits;
  }
  *any_nan = nan != 0;
  float out;
  std::memcpy(&out, &top, 4);
  return out;
}

void scale_round_i16_portable(const float* v, size_t count, float inv, int16_t* out) {
  // roundf without the library call, in a loop without branches: y -
  // trunc(y) is exact here, and a fraction of at least one half rounds away
  // from zero.
  for (size_t i = 0; i < count; ++i) {
    const float y = v[i] * inv;
    int t = static_cast<int>(y);
    const float frac = y - static_cast<float>(t);
    t += (frac >= 0.5f) - (frac <= -0.5f);
    out[i] = static_cast<int16_t>(t);
  }
}

I16Scale i16_scale_of(float max_abs, bool any_nan) {
  I16Scale s;
  if (max_abs > 0.0f) {
    s.scale = max_abs / 32767.0f;
    s.inv = 32767.0f / max_abs;
  }
  // Every |entry * inv| is at most max_abs * inv (rounding is monotonic), so
  // one product tells whether any entry can reach the clamp.
  s.unclamped = !any_nan && max_abs * s.inv < 32767.5f;
  return s;
}

float lut_to_i16(std::span<const float> lut, int16_t* out, float* inv_scale, bool* unclamped) {
  const bool avx2 = use_avx2();
  bool any_nan = false;
  const float max_abs = avx2 ? max_abs_skipping_nan_avx2(lut.data(), lut.size(), &any_nan)
                             : max_abs_skipping_nan_portable(lut.data(), lut.size(), &any_nan);
  const I16Scale s = i16_scale_of(max_abs, any_nan);
  if (s.unclamped) {
    if (avx2) {
      scale_round_i16_avx2(lut.data(), lut.size(), s.inv, out);
    } else {
      scale_round_i16_portable(lut.data(), lut.size(), s.inv, out);
    }
  } else {
    // roundf: halfway cases away from zero, clamped, NaN to 0.
    for (size_t i = 0; i < lut.size(); ++i) out[i] = static_cast<int16_t>(lut_i16_entry(lut[i], s.inv, false));
  }
  if (inv_scale != nullptr) *inv_scale = s.inv;
  if (unclamped != nullptr) *unclamped = s.unclamped;
  return s.scale;
}

void build_i16_planes(const int16_t* lut, size_t n, size_t k, KernelVector<uint8_t>& out) {
  const size_t row = i16_plane_bytes(k);
  out.assign(n * row, 0);
  for (size_t j = 0; j < n; ++j) {
    for (size_t l = 0; l < k; ++l) {
      const auto v = static_cast<uint16_t>(lut[j * k + l]);
      out[row * j + l] = static_cast<uint8_t>(v & 0xff);
      out[row * j + row / 2 + l] = static_cast<uint8_t>((v >> 8) ^ 0x80);
    }
  }
}

void build_f32_planes(const float* lut, size_t n, size_t k, KernelVector<uint8_t>& out) {
  out.assign(n * 64, 0);
  for (size_t j = 0; j < n; ++j) {
    for (size_t l = 0; l < k; ++l) {
      uint32_t bits;
      std::memcpy(&bits, &lut[j * k + l], 4);
      for (size_t q = 0; q < 4; ++q) {
        out[64 * j + 16 * q + l] = static_cast<uint8_t>(bits >> (8 * q));
      }
    }
  }
}

}  // namespace detail

PreparedQuery prepare_query(const ProdQuantizer& q, std::span<const double> query) {
  return prepare_query(q, query, QueryTables::all, kDefaultQueryTableBudget);
}

PreparedQuery prepare_query(const ProdQuantizer& q, std::span<const double> query,
                            QueryTables tables) {
  return prepare_query(q, query, tables, kDefaultQueryTableBudget);
}

uint64_t query_table_bytes(const ProdQuantizer& q, QueryTables tables) {
  const uint64_t n = q.n;
  const uint64_t k = q.mse_quantizer.centroids.size();
  uint64_t bytes = n * k * (sizeof(float) + sizeof(int16_t));  // lut and lut_i16
  if (has(tables, QueryTables::record_batch)) {
    if (!q.fast_mode && k <= 16) bytes += n * 64;
    if (q.fast_mode && k <= detail::kMaxI16PlaneLevels) bytes += n * detail::i16_plane_bytes(k);
  }
  if (has(tables, QueryTables::scan_layout) && ScanLayout::supports(q)) {
    const ScanShape s = ScanShape::of(q);
    if (!s.fast_mode) {
      if (k <= 16) bytes += n * 16 * sizeof(float);  // scan_rows
    } else {
      // The planes, and at most: the builder's third bytes (16 a unit), the
      // third planes (32 a unit) and the quad order (1 a unit).
      const uint64_t units = s.units;
      bytes += (s.nibbles() ? units * 32 : units * 2 * k + 64) + units * (16 + 32 + 1);
    }
  }
  return bytes;
}

PreparedQuery prepare_query(const ProdQuantizer& q, std::span<const double> query,
                            QueryTables tables, uint64_t budget) {
  MIVO_CHECK(query.size() == q.d, "prepare_query: query.len() must equal quantizer.d (" +
                                      std::to_string(q.d) + ")");
  const size_t n = static_cast<size_t>(q.n);
  const std::vector<float>& centroids = q.mse_quantizer.centroids;
  const size_t k = centroids.size();

  std::vector<float> x(query.begin(), query.end());
  std::vector<float> r(n);
  q.mse_quantizer.rotate(x, r);

  PreparedQuery p;
  p.k = k;
  p.rotated.assign(r.begin(), r.end());
  p.centroids.assign(std::max<size_t>(k, 8), 0.0f);
  std::copy(centroids.begin(), centroids.end(), p.centroids.begin());
  p.projected.assign(n, 0.0f);
  if (!q.fast_mode) q.qjl_quantizer.project(x, p.projected);
  p.qjl_factor = kSqrtHalfPi / std::sqrt(static_cast<float>(q.qjl_quantizer.n));

  if (query_table_bytes(q, tables) > budget) {
    // The 16-bit table's scale as lut_to_i16 would set it from the table.
    p.table_free = true;
    bool any_nan = false;
    const float max_abs = detail::table_free_max_abs(r, centroids, &any_nan);
    const detail::I16Scale s = detail::i16_scale_of(max_abs, any_nan);
    p.lut_scale = s.scale;
    p.lut_inv_scale = s.inv;
    p.lut_i16_unclamped = s.unclamped;
    return p;
  }

  p.lut.resize(n * k);
  for (size_t j = 0; j < n; ++j) {
    for (size_t c = 0; c < k; ++c) p.lut[j * k + c] = r[j] * centroids[c];
  }

  // The byte planes serve the record-array batch kernels, each only on its
  // mode's road: the f32 planes the normal-mode scan, the 16-bit planes the
  // fast-mode one (which is the only road to read lut_i16 planes).
  const bool record_batch = has(tables, QueryTables::record_batch);
  if (record_batch && k <= 16 && !q.fast_mode) {
    detail::build_f32_planes(p.lut.data(), n, k, p.lut_f32_planes);
  }

  p.lut_i16.resize(p.lut.size());
  p.lut_scale = detail::lut_to_i16(p.lut, p.lut_i16.data(), &p.lut_inv_scale, &p.lut_i16_unclamped);
  if (record_batch && k <= detail::kMaxI16PlaneLevels && q.fast_mode) {
    detail::build_i16_planes(p.lut_i16.data(), n, k, p.lut_i16_planes);
  }

  if (has(tables, QueryTables::scan_layout) && ScanLayout::supports(q)) {
    detail::build_scan_tables(p, ScanShape::of(q));
  }
  return p;
}

double score_ip_encoded(const ProdQuantizer& q, const PreparedQuery& p,
                        std::span<const uint16_t> indices, std::span<const uint8_t> signs,
                        double gamma) {
  if (indices.size() != q.n) {
    fatal("score_ip_encoded: idx.len() must equal quantizer.n (" + std::to_string(q.n) + ")");
  }
  const size_t sign_len = q.sign_bytes();
  if (gamma != 0.0 && signs.size() != sign_len) {
    fatal("score_ip_encoded: qjl.len() must equal ceil(n/8) (" + std::to_string(sign_len) +
          ") when gamma is non-zero");
  }
  const float e = static_cast<float>(gamma) * p.qjl_factor;
  if (p.table_free) {
    const auto road = use_avx2() ? detail::FreeRoad::lanes : detail::FreeRoad::sequential;
    return detail::score_table_free(road, p, indices.data(), signs.data(), signs.size(), e);
  }
  const auto kernel =
      use_avx2() ? detail::avx2_score_kernels().encoded : &detail::score_encoded_portable;
  return kernel(p, indices.data(), signs.data(), signs.size(), e);
}

double score_ip_packed(const ProdQuantizer& q, const PreparedQuery& p,
                       std::span<const uint8_t> packed, std::span<const uint8_t> signs,
                       double gamma) {
  if (has_packed_kernels(q)) {
    if (p.table_free) {
      // The per-width kernels' roads, which check no lengths either.
      const size_t n = static_cast<size_t>(q.n);
      std::vector<uint16_t>& indices = index_scratch(n);
      unpack_mse_indices(q, packed, indices);
      const bool integer = signs.empty() && q.fast_mode;
      const float e = static_cast<float>(gamma) * p.qjl_factor;
      return detail::score_table_free(integer ? detail::FreeRoad::integer : detail::FreeRoad::lanes, p,
                                      indices.data(), signs.data(), signs.size(), e);
    }
    const auto& kernels = detail::avx2_score_kernels();
    const size_t w = static_cast<size_t>(q.mse_quantizer.b) - 1;
    if (signs.empty() && q.fast_mode) {
      if (active_kernel_level() == KernelLevel::avx512) {
        if (auto k = detail::avx512_score_kernels()->packed_i16[w]) return k(p, packed.data());
      }
      return kernels.packed_i16[w](p, packed.data());
    }
    const float e = static_cast<float>(gamma) * p.qjl_factor;
    return kernels.packed_f32[w](p, packed.data(), signs.data(), signs.size(), e);
  }
  const size_t n = static_cast<size_t>(q.n);
  std::vector<uint16_t>& indices = index_scratch(n);
  unpack_mse_indices(q, packed, indices);
  return score_ip_encoded(q, p, std::span<const uint16_t>(indices.data(), n), signs, gamma);
}

void score_ip_packed_batch(const ProdQuantizer& q, const PreparedQuery& p, const uint8_t* records,
                           size_t stride, const CodeRecordLayout& layout, std::span<double> out) {
  if (out.empty()) return;
  if (has_packed_kernels(q) && !p.table_free) {
    const auto& kernels = detail::avx2_score_kernels();
    const size_t w = static_cast<size_t>(q.mse_quantizer.b) - 1;
    const bool integer = layout.signs_len == 0 && q.fast_mode;
    (integer ? kernels.batch_i16[w] : kernels.batch_f32[w])(p, records, stride, layout, out.data(),
                                                            out.size());
    return;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* rec = records + i * stride;
    float gamma;
    std::memcpy(&gamma, rec + layout.gamma_offset(), 4);
    out[i] = score_ip_packed(q, p, {rec, layout.packed_len},
                             {rec + layout.packed_len, layout.signs_len}, gamma);
  }
}

}  // namespace mivo
