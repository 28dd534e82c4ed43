// The query batch: several query rows with one set of options, answered one
// search per row (on the calling thread or the worker pool), hybrid row by
// row, or by one scan that reads every code record once for all rows.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/parallel.h"
#include "quantizer/code_record.h"
#include "quantizer/multi_query_scan.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"
#include "quantizer/scan_layout.h"
#include "storage/engine/engine.h"
#include "storage/engine/engine_messages.h"
#include "storage/engine/search_rules.h"
#include "storage/engine/search_types.h"

namespace mivo {
namespace {

using search::ScoredSlot;
using search::TopPool;

// Queries scored together per loaded block: their tables (about n * 32
// bytes each) stay in the first-level cache.
constexpr size_t kQueryGroup = 8;
// Consecutive records per block; a block of 256 records of a few dozen bytes
// stays in cache while every query group passes over it.
constexpr size_t kRecordBlock = 256;
// Code bytes per chunk of candidates: a chunk stays in the second-level
// cache while every query group passes over it.
constexpr size_t kTaskBytes = size_t{512} << 10;
// Runs at least this long (one layout block) go through the blocked layout.
constexpr size_t kMinLayoutRun = 32;

float load_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

Result<std::vector<std::vector<SearchHit>>> Engine::query_batch(std::span<const std::span<const double>> rows,
                                                                const QueryBatchParams& params) const {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != d) return Error(engine_msg::query_dimension_mismatch(d, rows[i].size(), i));
  }
  std::vector<std::vector<SearchHit>> out(rows.size());
  if (rows.empty()) return out;
  SearchParams sp = params.search;

  if (params.hybrid) {
    MIVO_CHECK(params.hybrid->size() >= rows.size(), "query_batch: one hybrid option per row");
    sp.use_ann = params.use_ann.value_or(auto_use_ann());
    for (size_t i = 0; i < rows.size(); ++i) {
      MIVO_ASSIGN_OR_RETURN(out[i], hybrid_search(rows[i], sp, (*params.hybrid)[i]));
    }
    return out;
  }

  MIVO_TRY(check_open());
  sp.use_ann = params.use_ann.value_or(auto_use_ann());
  switch (search::batch_road(rows.size(), sp.use_ann, id_pool.live_count(), rerank, metric)) {
    case search::BatchRoad::sequential:
      for (size_t i = 0; i < rows.size(); ++i) {
        MIVO_ASSIGN_OR_RETURN(out[i], search(rows[i], sp));
      }
      return out;
    case search::BatchRoad::batched_scan:
      return batched_scan(rows, sp);
    case search::BatchRoad::parallel:
      break;
  }
  std::mutex mu;
  std::optional<Error> first_error;
  std::atomic<bool> failed{false};
  parallel_for(0, rows.size(), [&](size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;  // the batch fails anyway
    Result<std::vector<SearchHit>> r = search(rows[i], sp);
    if (r.ok()) {
      out[i] = std::move(r).value();
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    if (!first_error) first_error = r.error();
    failed.store(true, std::memory_order_relaxed);
  });
  if (first_error) return *first_error;
  return out;
}

Result<std::vector<std::vector<SearchHit>>> Engine::batched_scan(std::span<const std::span<const double>> rows,
                                                                 const SearchParams& params) const {
  const size_t count = rows.size();
  std::vector<std::vector<SearchHit>> out(count);
  if (params.top_k == 0 || count == 0) return out;
  const ProdQuantizer& q = *quantizer;
  MIVO_CHECK(metric != Metric::l2, "batched_scan: l2 is not scored from the codes");
  const ScanLayout* blocks = scan_through_layout && scan_layout != nullptr &&
                                     scan_layout->size() == id_pool.slot_count()
                                 ? scan_layout.get()
                                 : nullptr;
  const QueryTables tables = blocks != nullptr ? QueryTables::all : QueryTables::record_batch;

  // Every row's tables are held at once: a batch whose tables outgrow the
  // budget together is scanned in groups of rows whose tables fit (one row
  // at least; a row whose tables alone outgrow it is prepared without them).
  // Each group reads the records again, and returns the hits it would alone.
  const uint64_t row_bytes = query_table_bytes(q, tables);
  const size_t rows_per_scan =
      row_bytes > query_table_budget ? count
                                     : static_cast<size_t>(std::max<uint64_t>(1, query_table_budget / std::max<uint64_t>(row_bytes, 1)));
  if (count > rows_per_scan) {
    for (size_t first = 0; first < count; first += rows_per_scan) {
      const size_t group = std::min(rows_per_scan, count - first);
      MIVO_ASSIGN_OR_RETURN(std::vector<std::vector<SearchHit>> part, batched_scan(rows.subspan(first, group), params));
      std::move(part.begin(), part.end(), out.begin() + static_cast<ptrdiff_t>(first));
    }
    return out;
  }

  // Rows normalised like Engine::search does, when the collection normalises.
  std::vector<std::vector<double>> copies;
  std::vector<std::span<const double>> queries(rows.begin(), rows.end());
  if (normalize) {
    copies.resize(count);
    for (size_t i = 0; i < count; ++i) {
      double s = 0.0;
      for (double v : rows[i]) s += v * v;
      const double norm = std::sqrt(s);
      if (norm > 1e-10) {
        copies[i].resize(rows[i].size());
        for (size_t j = 0; j < rows[i].size(); ++j) copies[i][j] = rows[i][j] / norm;
        queries[i] = copies[i];
      }
    }
  }

  PostingList cand = params.filter != nullptr ? filter_candidates(*params.filter) : id_pool.live_slots();
  if (cand.empty()) return out;
  (void)live_codes.record(cand.back());  // one bounds check for every record read below

  const bool ip = metric == Metric::ip;
  // Long runs of consecutive slots are scored from the blocked layout (when
  // `blocks` holds it), as single searches score them, with the same bits as
  // the record kernels.
  std::vector<PreparedQuery> prepared(count);
  // Cosine scores are the estimate times 1 / |q|, ip scores the estimate
  // times the record's stored norm.
  std::vector<double> query_factors(count, 1.0);
  parallel_for(0, count, [&](size_t i) {
    prepared[i] = prepare_query(q, queries[i], tables, query_table_budget);
    double s = 0.0;
    for (double v : queries[i]) s += v * v;
    if (!ip) query_factors[i] = s > 0.0 ? 1.0 / std::sqrt(s) : 0.0;
  });
  std::vector<const PreparedQuery*> table(count);
  for (size_t i = 0; i < count; ++i) table[i] = &prepared[i];

  const CodeRecordLayout layout = CodeRecordLayout::of(q);
  const size_t stride = static_cast<size_t>(code_stride());
  const uint8_t* codes = live_codes.record(0);
  const uint64_t top_k = params.top_k;

  // Per row, the best entries of every task, merged as tasks finish: the
  // entries that rank first are the same whatever the split.
  std::vector<std::vector<ScoredSlot>> best(count);
  std::mutex mu;
  // A task's records stay in the second-level cache while every query group
  // passes over them, and a group's tables stay in the first-level cache
  // while it passes; so the tables of all rows, which outgrow the caches for
  // large batches, are read once per task rather than once per block.
  const size_t chunk = std::max<size_t>(1024, kTaskBytes / stride) / 32 * 32;
  const size_t chunks = (cand.size() + chunk - 1) / chunk;
  parallel_for_ranges(0, chunks, 1, [&](size_t b, size_t e) {
    std::vector<TopPool> pools;
    pools.reserve(count);
    for (size_t r = 0; r < count; ++r) pools.emplace_back(top_k, std::min(cand.size(), e * chunk) - b * chunk);
    std::vector<double> scores(kQueryGroup * kRecordBlock);
    std::vector<double> run_scores(blocks != nullptr ? kRecordBlock : 0);
    std::vector<double> factors;
    std::vector<std::pair<size_t, size_t>> runs;  // (first candidate, length)
    double floors[kQueryGroup];
    for (size_t c = b; c < e; ++c) {
      const size_t lo = c * chunk;
      const size_t hi = std::min(cand.size(), lo + chunk);
      // Runs of consecutive slots, at most one record block long, and the
      // records' factors (the stored norm for ip, 1 for cosine).
      runs.clear();
      factors.resize(hi - lo);
      for (size_t i = lo; i < hi;) {
        size_t j = i + 1;
        while (j < hi && j - i < kRecordBlock && cand[j] == cand[j - 1] + 1) ++j;
        runs.push_back({i, j - i});
        i = j;
      }
      for (size_t i = lo; i < hi; ++i) {
        factors[i - lo] = ip ? load_f32(codes + cand[i] * stride + layout.norm_offset()) : 1.0;
      }
      for (size_t g = 0; g < count; g += kQueryGroup) {
        const size_t group = std::min(kQueryGroup, count - g);
        const auto queries_of_group = std::span<const PreparedQuery* const>(table).subspan(g, group);
        for (const auto& [first, run] : runs) {
          if (blocks != nullptr && run >= kMinLayoutRun) {
            // The run's blocks stay in cache while each query of the group
            // passes over them; scores are formed as the multi-query kernel
            // forms them (estimate, times the query's, times the record's factor).
            for (size_t r = 0; r < group; ++r) {
              scan_layout_scores(q, *queries_of_group[r], *blocks, cand[first], cand[first] + run, run_scores.data());
              TopPool& pool = pools[g + r];
              const double qf = query_factors[g + r];
              for (size_t t = 0; t < run; ++t) pool.push(cand[first + t], run_scores[t] * qf * factors[first - lo + t]);
            }
            continue;
          }
          for (size_t r = 0; r < group; ++r) floors[r] = pools[g + r].floor();
          // Records that cannot reach a row's pool come back as -inf, which
          // the pool turns away.
          score_ip_packed_multi_floor(q, queries_of_group, codes + cand[first] * stride, stride, layout, run,
                                      floors, query_factors.data() + g, factors.data() + (first - lo),
                                      scores.data(), kRecordBlock);
          for (size_t r = 0; r < group; ++r) {
            TopPool& pool = pools[g + r];
            const double* s = scores.data() + r * kRecordBlock;
            for (size_t t = 0; t < run; ++t) pool.push(cand[first + t], s[t]);
          }
        }
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    for (size_t r = 0; r < count; ++r) {
      best[r] = search::merge_chunk_topk(static_cast<size_t>(top_k), std::move(best[r]), pools[r].take());
    }
  });

  for (size_t r = 0; r < count; ++r) {
    search::sort_ranked(best[r]);
    out[r] = make_hits(best[r], params.include_id, params.include_metadata, params.include_document);
  }
  return out;
}

}  // namespace mivo
