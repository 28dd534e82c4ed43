/*
 * Scores packed code records against several prepared queries. Without AVX2, the portable loop
 * unpacks each record once and scores it for every query. With AVX2 and a supported shape, whole
 * blocks of 32 go to the integer plane kernel; any leftover records, and every other shape, go to
 * the one-query batch kernel, once per query. The floor variant first tries the bounded AVX2
 * kernel, then scores the remaining records exactly and multiplies in the factors itself. Results
 * are query-major: query i's row starts at out + i * out_stride.
 */
#include "quantizer/multi_query_scan.h"

#include <cstring>
#include <vector>

#include "common/cpu_features.h"
#include "quantizer/packing.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"
#include "quantizer/score_kernels.h"

namespace mivo {

namespace detail {

void score_multi_portable(const ProdQuantizer& q, std::span<const PreparedQuery* const> queries,
                          const uint8_t* records, size_t stride, const CodeRecordLayout& layout,
                          size_t count, double* out, size_t out_stride) {
  const size_t n = static_cast<size_t>(q.n);
  // Per-thread and only ever grown, so repeated calls reuse one buffer and concurrent scans do not
  // share it.
  thread_local std::vector<uint16_t> indices;
  if (indices.size() < n) indices.resize(n);
  for (size_t c = 0; c < count; ++c) {
    const uint8_t* rec = records + c * stride;
    unpack_mse_indices(q, {rec, layout.packed_len}, indices);
    float gamma;
    // Gamma is four raw bytes at its layout offset; memcpy reads them whatever their alignment.
    std::memcpy(&gamma, rec + layout.gamma_offset(), 4);
    const uint8_t* signs = rec + layout.packed_len;
    for (size_t i = 0; i < queries.size(); ++i) {
      const PreparedQuery& p = *queries[i];
      const float e = gamma * p.qjl_factor;
      out[i * out_stride + c] = score_encoded_portable(p, indices.data(), signs, layout.signs_len, e);
    }
  }
}

bool multi_avx2_supports(const ProdQuantizer& q, const CodeRecordLayout& layout) {
  const uint64_t b = q.index_bits();
  // Only these shapes qualify: no sign bytes, and packed indices filling whole bytes exactly. For
  // example, n = 128 at b = 4 needs packed_len 64.
  return q.fast_mode && layout.signs_len == 0 && (b == 1 || b == 2 || b == 4) && q.n % 8 == 0 &&
         q.n > 0 && layout.packed_len == q.n * b / 8;
}

}  // namespace detail

void score_ip_packed_multi(const ProdQuantizer& q, std::span<const PreparedQuery* const> queries,
                           const uint8_t* records, size_t stride, const CodeRecordLayout& layout,
                           size_t count, double* out, size_t out_stride) {
  if (count == 0 || queries.empty()) return;
  if (!use_avx2()) {
    detail::score_multi_portable(q, queries, records, stride, layout, count, out, out_stride);
    return;
  }
  size_t done = 0;
  if (detail::multi_avx2_supports(q, layout)) {
    bool planes = true;
    for (const PreparedQuery* p : queries) {
      // Every query must carry byte planes for all n coordinates; if any query lacks them, the
      // whole call goes to the fallback.
      planes = planes && p->lut_i16_planes.size() >= q.n * detail::i16_plane_bytes(p->k);
    }
    if (planes) {
      // Returns count rounded down to 32; for example, count 70 gives done 64, and the last 6
      // records are scored below.
      done = detail::score_multi_i16_avx2(q.index_bits(), queries, records, stride, count, out, out_stride);
    }
  }
  // The rest, and every other shape: the one-query batch kernel per query,
  // over records the first query's pass brought into cache.
  if (done < count) {
    for (size_t i = 0; i < queries.size(); ++i) {
      score_ip_packed_batch(q, *queries[i], records + done * stride, stride, layout,
                            {out + i * out_stride + done, count - done});
    }
  }
}

void score_ip_packed_multi_floor(const ProdQuantizer& q, std::span<const PreparedQuery* const> queries,
                                 const uint8_t* records, size_t stride, const CodeRecordLayout& layout,
                                 size_t count, const double* floors, const double* query_factors,
                                 const double* record_factors, double* out, size_t out_stride) {
  if (count == 0 || queries.empty()) return;
  size_t done = 0;
  // The use_avx2 check is needed here because the floor kernel may only be called when it holds.
  if (use_avx2() && detail::multi_avx2_supports(q, layout)) {
    bool planes = true;
    for (const PreparedQuery* p : queries) {
      planes = planes && p->lut_i16_planes.size() >= q.n * detail::i16_plane_bytes(p->k);
    }
    if (planes) {
      done = detail::score_multi_i16_floor_avx2(q.index_bits(), queries, records, stride, count, floors,
                                                query_factors, record_factors, out, out_stride);
    }
  }
  if (done == count) return;
  // Passing out + done with the same stride keeps each query's row aligned, so record c still
  // lands at column c.
  score_ip_packed_multi(q, queries, records + done * stride, stride, layout, count - done, out + done,
                        out_stride);
  for (size_t i = 0; i < queries.size(); ++i) {
    double* row = out + i * out_stride;
    // The multiplication order matches the AVX2 kernel's (score, then query factor, then record
    // factor). The leftover records are never set to -inf.
    for (size_t c = done; c < count; ++c) row[c] = row[c] * query_factors[i] * record_factors[c];
  }
}

}  // namespace mivo
