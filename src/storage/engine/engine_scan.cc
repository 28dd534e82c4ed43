// The exhaustive scan: every candidate's code record is scored in place
// against the prepared query, the best entries are kept in a pool, the pool
// is optionally reranked, and the best top_k become hits.
//
// Candidates are scanned in ascending slot order, which lets runs of
// consecutive records go through the batch kernel (the same bits as scoring
// one code at a time) and keeps every pool a pure function of the scores:
// pools keep the entries that rank first by (score, then lower slot), so the
// sequential road, the parallel road at any thread count and any chunking
// return the same hits. The same purity lets scan_ivf_lists score the probed
// IVF lists from their own copy of the codes, list by list, and return what
// this scan returns over the lists' slots.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "common/error.h"
#include "common/parallel.h"
#include "quantizer/code_record.h"
#include "quantizer/exact_distance.h"
#include "quantizer/packing.h"
#include "quantizer/prod.h"
#include "quantizer/qjl.h"
#include "quantizer/query.h"
#include "quantizer/scan_layout.h"
#include "storage/engine/engine.h"
#include "storage/engine/search_rules.h"
#include "storage/engine/search_types.h"
#include "storage/ivf/ivf_probe_data.h"

namespace mivo {
namespace {

using search::ScoredSlot;
using search::TopPool;

// Records scored per kernel call: a run of consecutive slots is cut into
// pieces of this many so the score buffer stays small.
constexpr size_t kRunPiece = 256;

float load_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

struct ScanContext {
  const ProdQuantizer* quantizer = nullptr;
  const PreparedQuery* prepared = nullptr;  // null on the l2 road that decodes every code
  Metric metric = Metric::ip;
  double inv_norm = 0.0;  // cosine: 1 / |q|, or 0 for a zero query
  // l2 scored through the estimate: pools hold l2_estimate of each
  // code (query_sq = |q|^2, lengths the engine's l2_lengths) until the best
  // of them are decoded.
  bool l2_estimate = false;
  double query_sq = 0.0;
  const float* lengths = nullptr;
  const search::L2BlockBound* blocks_l2 = nullptr;
  std::span<const double> query;
  const uint8_t* codes = nullptr;  // record of slot 0
  uint64_t stride = 0;
  CodeRecordLayout layout;
  // The engine's scan layout and the norms kept beside it, when this scan
  // reads them (ip and cosine); null otherwise.
  const ScanLayout* blocks = nullptr;
  const float* norms = nullptr;
};

// Runs of at least this many consecutive slots are scored from the scan
// layout. Its kernel scores the whole block of 32 codes a slot lies in, so
// a shorter run costs less record by record.
constexpr size_t kMinLayoutRun = 16;

// Whether the ascending slots hold `len` consecutive ones.
bool has_run(std::span<const uint32_t> slots, size_t len) {
  size_t run = 1;
  for (size_t i = 1; i < slots.size() && run < len; ++i) run = slots[i] == slots[i - 1] + 1 ? run + 1 : 1;
  return !slots.empty() && run >= len;
}

// The norm the ip metric multiplies by: from beside the layout, which holds
// every slot's record norm (dead slots' too), or from the record.
float norm_of(const ScanContext& c, uint32_t slot) {
  if (c.norms != nullptr) return c.norms[slot];
  return load_f32(c.codes + slot * c.stride + c.layout.norm_offset());
}

// Estimates from the record file for the `count` consecutive slots from
// `first_slot`: the batch kernel returns exactly what the one-code kernel
// returns for every record, and wins from two records on.
void score_code_run(const ScanContext& c, uint32_t first_slot, size_t count, double* out) {
  const uint8_t* first = c.codes + first_slot * c.stride;
  if (count == 1) {
    const float gamma = load_f32(first + c.layout.gamma_offset());
    out[0] = score_ip_packed(*c.quantizer, *c.prepared, {first, c.layout.packed_len},
                             {first + c.layout.packed_len, c.layout.signs_len}, gamma);
    return;
  }
  score_ip_packed_batch(*c.quantizer, *c.prepared, first, c.stride, c.layout, {out, count});
}

// The pool's score of a slot from its code's estimate e.
double finish_score(const ScanContext& c, uint32_t slot, double e) {
  if (c.l2_estimate) return l2_estimate(e, norm_of(c, slot), c.lengths[slot], c.query_sq);
  return e * (c.metric == Metric::ip ? norm_of(c, slot) : c.inv_norm);
}

// A pool fed by a top-list scan of the layout. The block kernels return the
// one-code kernel's bits for every live slot; a slot the layout does not
// hold as live is scored from its record, as the record road would.
//
// The pools of the chunks of one scan share the highest floor any of them
// reached: a full pool's worst score bounds the final list's worst from
// below, so a slot below it cannot enter any pool's share of the result.
class SharedFloor {
 public:
  double get() const { return value_.load(std::memory_order_relaxed); }
  void raise(double floor) {
    double seen = get();
    while (floor > seen && !value_.compare_exchange_weak(seen, floor, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<double> value_{-std::numeric_limits<double>::infinity()};
};

class PoolSink final : public ScanTopSink {
 public:
  PoolSink(const ScanContext& c, TopPool& pool, SharedFloor* shared)
      : c_(c), pool_(pool), shared_(shared) {}
  double floor() const override {
    // The l2 estimate's floor depends on the slot's norm and length.
    return c_.l2_estimate ? -std::numeric_limits<double>::infinity() : pool_floor();
  }
  double floor_in(size_t first, size_t end) const override {
    if (!c_.l2_estimate) return pool_floor();
    (void)end;  // a block of the layout is a block of the bounds
    return search::l2_block_floor(pool_floor(), c_.query_sq, c_.blocks_l2[first / search::L2Lengths::kBlock]);
  }
  // The l2 estimate's own test, slot by slot: the pool's floor.
  uint32_t admit(size_t first, const float* scores, uint32_t mask) const override {
    if (!c_.l2_estimate) return mask;
    const double floor = pool_floor();
    if (floor != floor) return mask;
    uint32_t keep = 0;
    for (uint32_t m = mask; m != 0; m &= m - 1) {
      const uint32_t i = static_cast<uint32_t>(__builtin_ctz(m));
      const uint32_t slot = static_cast<uint32_t>(first + i);
      // What offer() would push: a score below the floor cannot enter.
      const double est = finish_score(c_, slot, static_cast<double>(scores[i]));
      if (!(est < floor)) keep |= uint32_t{1} << i;
    }
    return keep;
  }
  // On the l2 estimate road the scan hands over the bare estimate (factor 1).
  void offer(uint32_t slot, double score) override {
    pool_.push(slot, c_.l2_estimate ? finish_score(c_, slot, score) : score);
    if (shared_ != nullptr) shared_->raise(pool_.floor());
  }
  void not_live(uint32_t slot) override {
    double score;
    score_code_run(c_, slot, 1, &score);
    pool_.push(slot, finish_score(c_, slot, score));
  }

 private:
  double pool_floor() const {
    const double own = pool_.floor();
    if (shared_ == nullptr) return own;
    const double other = shared_->get();
    return own > other ? own : other;  // a NaN of its own rules nothing out alone
  }

  const ScanContext& c_;
  TopPool& pool_;
  SharedFloor* shared_;
};

// A pool fed by a top-list scan of the IVF lists' codes, one list at a time
// (set_list): a position names the list's entry it holds, and the entry's
// slot goes on to a PoolSink. Only slots the id pool holds as live enter
// (padding and slots deleted since the build hold none), and with `allowed`
// (ascending) only those it lists.
class ListSink final : public ScanTopSink {
 public:
  ListSink(const ScanContext& c, const IdPool& ids, const PostingList* allowed, TopPool& pool, SharedFloor* shared)
      : pool_(c, pool, shared), ids_(ids), allowed_(allowed) {}
  // The list whose positions come next: its first position and its slots.
  void set_list(size_t begin, std::span<const uint32_t> slots) {
    begin_ = begin;
    slots_ = slots;
  }
  double floor() const override { return pool_.floor(); }
  void offer(uint32_t pos, double score) override {
    const uint32_t slot = slots_[pos - begin_];
    if (admits(slot)) pool_.offer(slot, score);
  }
  void not_live(uint32_t pos) override {
    const uint32_t slot = slots_[pos - begin_];
    if (admits(slot)) pool_.not_live(slot);
  }

 private:
  bool admits(uint32_t slot) const {
    return ids_.is_live(slot) && (allowed_ == nullptr || std::binary_search(allowed_->begin(), allowed_->end(), slot));
  }

  PoolSink pool_;
  const IdPool& ids_;
  const PostingList* allowed_;
  size_t begin_ = 0;
  std::span<const uint32_t> slots_;
};

// The code's reconstruction (d values) without allocating: the MSE levels
// rotated back, plus the sign sketch's term outside fast mode, as
// ProdQuantizer::dequantize computes it.
struct CodeDecoder {
  std::vector<uint16_t> indices;
  std::vector<double> correction;

  explicit CodeDecoder(const ProdQuantizer& q)
      : indices(static_cast<size_t>(q.n), 0), correction(q.fast_mode ? 0 : static_cast<size_t>(q.d)) {}

  void decode(const ProdQuantizer& q, const CodeRecordLayout& layout, const uint8_t* rec,
              std::span<double> out) {
    unpack_mse_indices(q, {rec, layout.packed_len}, indices);
    q.mse_quantizer.dequantize_into(indices, out);
    if (q.fast_mode) return;
    const uint64_t m = q.qjl_quantizer.n;
    const std::span<const uint8_t> signs(rec + layout.packed_len, layout.signs_len);
    MIVO_CHECK(signs.size() == (m + 7) / 8, "ProdQuantizer::dequantize: signs.len() must equal ceil(m/8)");
    const float pi = 3.14159265358979323846f;
    const float factor = std::sqrt(pi / (static_cast<float>(m) * 2.0f));
    qjl_dequantize_rows_job(q.qjl_quantizer, signs, load_f32(rec + layout.gamma_offset()), factor,
                            correction);
    for (size_t i = 0; i < out.size(); ++i) out[i] += correction[i];
  }

  // The exact score (metric) of the query against the record's code decoded
  // into `v` and scaled by the record's norm.
  double score(const ProdQuantizer& q, const CodeRecordLayout& layout, const uint8_t* rec, Metric metric,
               std::span<const double> query, std::span<double> v) {
    decode(q, layout, rec, v);
    const double norm = load_f32(rec + layout.norm_offset());
    for (double& x : v) x *= norm;
    return exact_distance(metric, query, v);
  }
};

// Every slot from `first` on, `count` of them: the candidates of a scan of
// a collection without dead slots, which need no list of their own.
struct SlotRange {
  uint32_t first = 0;
  size_t count = 0;
  size_t size() const { return count; }
  uint32_t operator[](size_t i) const { return static_cast<uint32_t>(first + i); }
  SlotRange subspan(size_t offset, size_t len) const { return {static_cast<uint32_t>(first + offset), len}; }
};

// The end of the run of consecutive slots from candidate i.
size_t run_end(const SlotRange& cand, size_t) { return cand.size(); }
size_t run_end(std::span<const uint32_t> cand, size_t i) {
  size_t j = i + 1;
  while (j < cand.size() && cand[j] == cand[j - 1] + 1) ++j;
  return j;
}

// Scores the candidates (ascending slots: a list, or a SlotRange) into `pool`.
template <class Slots>
void score_range(const ScanContext& c, const Slots& cand, TopPool& pool, SharedFloor* shared = nullptr) {
  if (c.metric == Metric::l2 && !c.l2_estimate) {
    CodeDecoder decoder(*c.quantizer);
    std::vector<double> v(static_cast<size_t>(c.quantizer->d));
    for (size_t i = 0; i < cand.size(); ++i) {
      pool.push(cand[i], decoder.score(*c.quantizer, c.layout, c.codes + cand[i] * c.stride, Metric::l2, c.query, v));
    }
    return;
  }
  double scores[kRunPiece];
  PoolSink sink(c, pool, shared);
  // Per-slot factors for ip; the l2 estimate takes the bare estimate.
  const float* factors = c.metric == Metric::ip ? c.norms : nullptr;
  const double factor = c.metric == Metric::cosine ? c.inv_norm : 1.0;
  size_t i = 0;
  while (i < cand.size()) {
    if (c.blocks != nullptr) {
      // A long run of consecutive slots is scanned from the layout whole,
      // its blocks ruled out by their bounds once the pool is full.
      const size_t j = run_end(cand, i);
      if (j - i >= kMinLayoutRun && cand[j - 1] < c.blocks->size()) {
        scan_layout_top(*c.quantizer, *c.prepared, *c.blocks, cand[i], size_t{cand[j - 1]} + 1, factors, factor,
                        sink);
        i = j;
        continue;
      }
    }
    // The run of consecutive slots from i, at most one piece long.
    size_t j = i + 1;
    while (j < cand.size() && j - i < kRunPiece && cand[j] == cand[j - 1] + 1) ++j;
    score_code_run(c, cand[i], j - i, scores);
    for (size_t t = 0; t < j - i; ++t) pool.push(cand[i + t], finish_score(c, cand[i + t], scores[t]));
    i = j;
  }
}

// ---- sign prefilter ------------------------------------------------------------

// The query's sign bits laid out like a code's packed indices: each index
// slot holds the query's bit for that coordinate in its top bit, so XOR with
// a code's packed bytes under a mask of the top bits counts the coordinates
// whose sign disagrees with the top bit of the code's index.
struct SignProbe {
  std::vector<uint8_t> bytes;  // packed_len bytes
};

SignProbe make_sign_probe(const ProdQuantizer& q, std::span<const double> query, uint64_t packed_len) {
  const size_t n = static_cast<size_t>(q.n);
  const uint64_t bits = q.index_bits();
  std::vector<float> x(query.begin(), query.end());
  std::vector<float> r(n, 0.0f);
  q.mse_quantizer.rotate(x, r);
  SignProbe p;
  p.bytes.assign(static_cast<size_t>(packed_len), 0);
  for (size_t j = 0; j < n; ++j) {
    if (!(r[j] >= 0.0f)) continue;  // a NaN leaves the bit clear
    const uint64_t bit = j * bits + bits - 1;
    p.bytes[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  }
  return p;
}

// Keeps the `keep` candidates whose codes disagree least with the query's
// signs (ties by lower slot, so the cut is reproducible), ascending again.
void sign_prefilter(const ScanContext& c, std::span<const double> query, uint64_t keep,
                    std::vector<uint32_t>& cand) {
  const SignProbe probe = make_sign_probe(*c.quantizer, query, c.layout.packed_len);
  const uint64_t bits = c.quantizer->index_bits();
  std::vector<std::pair<uint32_t, uint32_t>> dist(cand.size());  // (distance, slot)
  parallel_for_ranges(0, cand.size(), 4096, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      dist[i] = {search::top_bit_mismatches(probe.bytes.data(), c.codes + cand[i] * c.stride, probe.bytes.size(), bits),
                 cand[i]};
    }
  });
  if (keep < dist.size()) {
    std::nth_element(dist.begin(), dist.begin() + static_cast<ptrdiff_t>(keep), dist.end());
    dist.resize(static_cast<size_t>(keep));
  }
  cand.resize(dist.size());
  for (size_t i = 0; i < dist.size(); ++i) cand[i] = dist[i].second;
  std::sort(cand.begin(), cand.end());
}

double inverse_norm(std::span<const double> q) {
  double s = 0.0;
  for (double v : q) s += v * v;
  return s > 0.0 ? 1.0 / std::sqrt(s) : 0.0;
}

// What every scan of the engine's records for `query` reads (the prepared
// query and the layout's fields are the caller's to set).
ScanContext scan_context(const Engine& e, std::span<const double> query) {
  ScanContext c;
  c.quantizer = e.quantizer.get();
  c.metric = e.metric;
  c.inv_norm = inverse_norm(query);
  c.query = query;
  c.codes = e.live_codes.record(0);
  c.stride = e.code_stride();
  c.layout = CodeRecordLayout::of(*e.quantizer);
  MIVO_CHECK(c.layout.stride() == c.stride, "scan: code stride disagrees with the quantizer");
  return c;
}

}  // namespace

Result<std::vector<SearchHit>> Engine::brute_force_search(std::span<const double> query, uint64_t top_k,
                                                          const MetadataFilter* filter,
                                                          const PostingList* candidates,
                                                          std::optional<uint64_t> rerank_factor,
                                                          bool include_id, bool include_metadata,
                                                          bool include_document) const {
  const ProdQuantizer& q = *quantizer;
  MIVO_CHECK(query.size() == q.d, "brute_force_search: query.len() must equal d");
  if (top_k == 0) return std::vector<SearchHit>();
  const uint64_t pool_size = search::scan_pool_size(top_k, rerank, rerank_factor, q.d, id_pool.live_count());
  // l2 ranks every candidate by the estimate of its distance and decodes
  // only the best: a wider pool, rescored exactly, unless the raw vectors'
  // rerank scores it anyway.
  const bool l2_estimate = metric == Metric::l2 && l2_through_estimate;
  const bool l2_decode_pool = l2_estimate && !(rerank && live_vraw);
  const uint64_t scan_pool =
      l2_decode_pool ? search::l2_estimate_pool_size(pool_size, id_pool.live_count()) : pool_size;

  // A collection without dead slots scans them all without listing them.
  bool all_slots = candidates == nullptr && filter == nullptr && id_pool.live_count() == id_pool.slot_count();
  std::vector<uint32_t> cand;
  if (all_slots) {
    if (id_pool.slot_count() == 0) return std::vector<SearchHit>();
  } else if (candidates != nullptr) {
    cand = filter != nullptr ? retain_matching(*candidates, *filter) : *candidates;
    // Callers' lists (delta slots, probed lists) need not be ascending nor
    // free of repeats; live-slot lists and filter answers are both.
    if (std::adjacent_find(cand.begin(), cand.end(), std::greater_equal<uint32_t>()) != cand.end()) {
      std::sort(cand.begin(), cand.end());
      cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
    }
  } else if (filter != nullptr) {
    cand = filter_candidates(*filter);
  } else {
    cand = id_pool.live_slots();
  }
  if (!all_slots && cand.empty()) return std::vector<SearchHit>();
  const size_t count = all_slots ? static_cast<size_t>(id_pool.slot_count()) : cand.size();
  const SlotRange range{0, count};
  // One bounds check for the whole scan: every record read below lies at or
  // before the largest slot's.
  (void)live_codes.record(all_slots ? count - 1 : cand.back());

  ScanContext c = scan_context(*this, query);
  // Candidates with long runs of consecutive slots are scanned whole: the
  // layout's first pass rules most blocks out for less than the sign
  // prefilter costs, and loses no hit. The prefilter thins scattered ones,
  // which the layout does not serve. The choice does not depend on
  // scan_through_layout, so both roads return the same hits.
  const bool long_runs = all_slots ? count >= kMinLayoutRun : has_run(cand, kMinLayoutRun);
  const uint64_t scanned = all_slots ? count : cand.size();
  if (!(long_runs && scan_layout != nullptr) &&
      search::sign_prefilter_applies(q.index_bits(), q.fast_mode, c.layout.packed_len, q.n, q.d, metric, scanned)) {
    if (all_slots) cand = id_pool.live_slots();
    all_slots = false;
    sign_prefilter(c, query, search::sign_prefilter_keep(cand.size(), pool_size), cand);
  }

  // Runs of consecutive slots are read from the scan layout (the l2 road
  // that decodes every code reads its records instead). Its tables cost a
  // query's preparation more, so only a scan with a run long enough asks
  // for them.
  const bool scores_codes = metric != Metric::l2 || l2_estimate;
  const bool through_layout = scan_through_layout && scan_layout != nullptr && scores_codes &&
                              (all_slots ? count >= kMinLayoutRun : has_run(cand, kMinLayoutRun));
  if (through_layout) {
    MIVO_CHECK(scan_layout->size() == id_pool.slot_count() && scan_norms.size() == scan_layout->size(),
               "brute_force_search: scan layout out of step with the id pool");
    c.blocks = scan_layout.get();
    c.norms = scan_norms.data();
  }
  PreparedQuery prepared;
  std::shared_ptr<const search::L2Lengths> lengths;
  if (scores_codes) {
    c.l2_estimate = l2_estimate;
    if (l2_estimate) {
      for (double v : query) c.query_sq += v * v;
      lengths = l2_code_lengths();
      MIVO_CHECK(lengths->len_sq.size() >= count && (all_slots || lengths->len_sq.size() > cand.back()),
                 "brute_force_search: code lengths out of step with the id pool");
      c.lengths = lengths->len_sq.data();
      c.blocks_l2 = lengths->blocks.data();
    }
    // A scan of every slot is one run through the layout: no record-array
    // batch (a slot the layout does not hold as live is scored alone).
    const QueryTables tables = !through_layout ? QueryTables::record_batch
                               : all_slots     ? QueryTables::scan_layout
                                               : QueryTables::all;
    prepared = prepare_query(q, query, tables, query_table_budget);
    c.prepared = &prepared;
  }

  std::vector<ScoredSlot> entries;
  const size_t total = all_slots ? count : cand.size();
  if (total <= search::sequential_threshold(q.d)) {
    TopPool pool(scan_pool, total);
    if (all_slots) {
      score_range(c, range, pool);
    } else {
      score_range(c, std::span<const uint32_t>(cand), pool);
    }
    entries = pool.take();
  } else {
    const size_t chunk = static_cast<size_t>(search::scan_chunk_size(q.d, rerank));
    const size_t chunks = (total + chunk - 1) / chunk;
    std::vector<std::vector<ScoredSlot>> parts(chunks);
    SharedFloor shared;
    parallel_for_ranges(0, chunks, 1, [&](size_t b, size_t e) {
      const size_t lo = b * chunk;
      const size_t hi = std::min(total, e * chunk);
      TopPool pool(scan_pool, hi - lo);
      if (all_slots) {
        score_range(c, range.subspan(lo, hi - lo), pool, &shared);
      } else {
        score_range(c, std::span<const uint32_t>(cand).subspan(lo, hi - lo), pool, &shared);
      }
      parts[b] = pool.take();
    });
    for (auto& part : parts) {
      if (!part.empty()) entries = search::merge_chunk_topk(static_cast<size_t>(scan_pool), std::move(entries), std::move(part));
    }
  }
  // The pool the decoding road keeps, from the estimate's wider one.
  if (l2_decode_pool) entries = l2_exact_best(query, prepared, *lengths, std::move(entries), pool_size);

  return finish_scan(query, std::move(entries), top_k, include_id, include_metadata, include_document);
}

bool Engine::scan_thins_by_signs(std::span<const uint32_t> candidates) const {
  const ProdQuantizer& q = *quantizer;
  return !(has_run(candidates, kMinLayoutRun) && scan_layout != nullptr) &&
         search::sign_prefilter_applies(q.index_bits(), q.fast_mode, CodeRecordLayout::of(q).packed_len, q.n, q.d,
                                        metric, candidates.size());
}

std::vector<SearchHit> Engine::finish_scan(std::span<const double> query, std::vector<ScoredSlot> entries,
                                           uint64_t top_k, bool include_id, bool include_metadata,
                                           bool include_document) const {
  search::sort_ranked(entries);
  if (rerank) {
    rerank_entries(query, entries);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ScoredSlot& a, const ScoredSlot& b) { return search::score_above(a.score, b.score); });
  }
  if (entries.size() > top_k) entries.resize(static_cast<size_t>(top_k));
  return make_hits(entries, include_id, include_metadata, include_document);
}

Result<std::vector<SearchHit>> Engine::scan_ivf_lists(std::span<const double> query, const PreparedQuery& prepared,
                                                      uint64_t top_k,
                                                      const IvfProbeData& data, std::span<const uint32_t> lists,
                                                      const PostingList* allowed,
                                                      std::optional<uint64_t> rerank_factor, bool include_id,
                                                      bool include_metadata, bool include_document) const {
  const ProdQuantizer& q = *quantizer;
  MIVO_CHECK(query.size() == q.d, "scan_ivf_lists: query.len() must equal d");
  MIVO_CHECK(data.has_codes() && metric != Metric::l2, "scan_ivf_lists: lists without codes or an l2 collection");
  if (top_k == 0) return std::vector<SearchHit>();
  const uint64_t pool_size = search::scan_pool_size(top_k, rerank, rerank_factor, q.d, id_pool.live_count());

  // The pieces of the probed lists, each at most a chunk of the parallel
  // scan, cut on block bounds.
  const size_t chunk = std::max<size_t>(
      static_cast<size_t>(search::scan_chunk_size(q.d, rerank)) / ScanShape::kBlockCodes * ScanShape::kBlockCodes,
      ScanShape::kBlockCodes);
  struct Piece {
    uint32_t list;
    size_t begin, end;  // positions
  };
  std::vector<Piece> pieces;
  size_t total = 0;
  for (const uint32_t list : lists) {
    const size_t end = data.list_end(list);
    for (size_t at = data.list_begin(list); at < end; at += chunk) pieces.push_back({list, at, std::min(end, at + chunk)});
    total += end - data.list_begin(list);
  }
  if (total == 0) return std::vector<SearchHit>();
  // A slot the copy does not hold as live is scored from its record: every
  // listed slot had a record when the copy was made, and records go only
  // with a compaction, which drops the copy.
  ScanContext c = scan_context(*this, query);
  c.prepared = &prepared;
  const bool ip = metric == Metric::ip;
  const auto scan = [&](size_t first, size_t last, TopPool& pool, SharedFloor* shared) {
    ListSink sink(c, id_pool, allowed, pool, shared);
    for (size_t i = first; i < last; ++i) {
      sink.set_list(data.list_begin(pieces[i].list), data.list_slots(pieces[i].list));
      scan_layout_top(q, prepared, data.layout(), pieces[i].begin, pieces[i].end, ip ? data.norms() : nullptr,
                      ip ? 0.0 : c.inv_norm, sink);
    }
  };

  std::vector<ScoredSlot> entries;
  if (total <= search::sequential_threshold(q.d)) {
    TopPool pool(pool_size, total);
    scan(0, pieces.size(), pool, nullptr);
    entries = pool.take();
  } else {
    // Tasks of whole pieces, about a chunk of positions each.
    std::vector<size_t> tasks{0};
    size_t held = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      held += pieces[i].end - pieces[i].begin;
      if (held >= chunk || i + 1 == pieces.size()) {
        tasks.push_back(i + 1);
        held = 0;
      }
    }
    std::vector<std::vector<ScoredSlot>> parts(tasks.size() - 1);
    SharedFloor shared;
    parallel_for_ranges(0, parts.size(), 1, [&](size_t b, size_t e) {
      for (size_t t = b; t < e; ++t) {
        size_t expected = 0;
        for (size_t i = tasks[t]; i < tasks[t + 1]; ++i) expected += pieces[i].end - pieces[i].begin;
        TopPool pool(pool_size, expected);
        scan(tasks[t], tasks[t + 1], pool, &shared);
        parts[t] = pool.take();
      }
    });
    for (auto& part : parts) {
      if (!part.empty()) entries = search::merge_chunk_topk(static_cast<size_t>(pool_size), std::move(entries), std::move(part));
    }
  }
  return finish_scan(query, std::move(entries), top_k, include_id, include_metadata, include_document);
}

void Engine::rerank_entries(std::span<const double> query, std::vector<ScoredSlot>& entries) const {
  if (entries.empty()) return;
  const ProdQuantizer& q = *quantizer;
  if (!live_vraw) {
    score_decoded_codes(query, entries);
    return;
  }
  const RawVectorStore store = raw_vectors();
  if (manifest.rerank_precision != RerankPrecision::residualint4 && store.vectors) {
    // Every record decoded into one buffer: a graph walk's pool holds
    // hundreds of candidates. The same values as decode_raw_vector.
    // The next record is asked for while this one is scored: the records
    // lie anywhere in the file, and each is many cache lines long.
    std::vector<double> v(static_cast<size_t>(q.d));
    const auto fetch = [&](size_t i) {
      if (i >= entries.size()) return;
      const std::span<const uint8_t> rec = store.vectors->record(entries[i].slot);
      for (size_t off = 0; off < rec.size(); off += 64) __builtin_prefetch(rec.data() + off);
    };
    fetch(0);
    for (size_t i = 0; i < entries.size(); ++i) {
      fetch(i + 1);
      ScoredSlot& e = entries[i];
      decode_raw_record(q, manifest.rerank_precision, store.vectors->record(e.slot), nullptr, v);
      e.score = exact_distance(metric, query, v);
    }
    return;
  }
  if (manifest.rerank_precision != RerankPrecision::residualint4 || metric == Metric::l2) {
    for (ScoredSlot& e : entries) e.score = exact_distance(metric, query, store.decode_raw_vector(e.slot));
    return;
  }
  double factor = 0.0;
  if (metric == Metric::cosine) {
    double s = 0.0;
    for (double v : query) s += v * v;
    const double norm = std::sqrt(s);
    if (norm > 1e-10) factor = 1.0 / norm;
  }
  for (ScoredSlot& e : entries) e.score = store.rerank_score(e.slot, query, e.score, factor);
}

double Engine::code_length_sq(const uint8_t* rec) const {
  const ProdQuantizer& q = *quantizer;
  const CodeRecordLayout layout = CodeRecordLayout::of(q);
  thread_local std::vector<uint16_t> indices;
  indices.resize(static_cast<size_t>(q.n));
  if (q.fast_mode && !q.mse_quantizer.is_dense() && q.n == q.d) {
    // The levels rotated back by the Hadamard rotation keep their length
    // (a dense matrix read back in bf16 is orthogonal only roughly).
    unpack_mse_indices(q, {rec, layout.packed_len}, indices);
    const std::vector<float>& levels = q.mse_quantizer.centroids;
    double s = 0.0;
    for (const uint16_t i : indices) s += static_cast<double>(levels[i]) * levels[i];
    return s;
  }
  CodeDecoder decoder(q);
  std::vector<double> v(static_cast<size_t>(q.d));
  decoder.decode(q, layout, rec, v);
  double s = 0.0;
  for (const double x : v) s += x * x;
  return s;
}

namespace {

// The bound of block b from the records and the lengths.
search::L2BlockBound block_bound_of(const uint8_t* codes, size_t stride, size_t norm_offset,
                                    const std::vector<float>& len_sq, size_t b) {
  constexpr size_t kBlock = search::L2Lengths::kBlock;
  const size_t first = b * kBlock;
  const size_t count = std::min(kBlock, len_sq.size() - first);
  float norms[kBlock];
  for (size_t i = 0; i < count; ++i) norms[i] = load_f32(codes + (first + i) * stride + norm_offset);
  return search::l2_block_bound(norms, len_sq.data() + first, count);
}

}  // namespace

std::shared_ptr<const search::L2Lengths> Engine::l2_code_lengths() const {
  const size_t records = static_cast<size_t>(std::min<uint64_t>(id_pool.slot_count(), live_codes.mapped_records()));
  {
    std::lock_guard<std::mutex> hold(l2_lengths_mutex);
    if (l2_lengths && l2_lengths->len_sq.size() == records) return l2_lengths;
  }
  // Made without the lock: the work runs on the worker pool, where a thread
  // waiting for it may take up another search of this engine (a query
  // batch's rows), which must not wait for a lock its own thread holds. Two
  // searches that come first at once both make them; one set is kept.
  auto made = std::make_shared<search::L2Lengths>();
  made->len_sq.resize(records);
  const size_t blocks = (records + search::L2Lengths::kBlock - 1) / search::L2Lengths::kBlock;
  made->blocks.resize(blocks);
  const uint8_t* codes = records == 0 ? nullptr : live_codes.record(0);
  const size_t stride = static_cast<size_t>(code_stride());
  const size_t norm_offset = static_cast<size_t>(CodeRecordLayout::of(*quantizer).norm_offset());
  parallel_for_ranges(0, blocks, 8, [&](size_t b, size_t e) {
    for (size_t block = b; block < e; ++block) {
      const size_t end = std::min(records, (block + 1) * search::L2Lengths::kBlock);
      for (size_t i = block * search::L2Lengths::kBlock; i < end; ++i) {
        made->len_sq[i] = static_cast<float>(code_length_sq(codes + i * stride));
      }
      made->blocks[block] = block_bound_of(codes, stride, norm_offset, made->len_sq, block);
    }
  });
  std::lock_guard<std::mutex> hold(l2_lengths_mutex);
  if (!l2_lengths || l2_lengths->len_sq.size() != records) l2_lengths = std::move(made);
  return l2_lengths;
}

void Engine::store_l2_length(uint32_t slot) {
  search::L2Lengths& l = *l2_lengths;
  if (slot >= l.len_sq.size()) {
    l.len_sq.resize(size_t{slot} + 1, 0.0f);
    l.blocks.resize((l.len_sq.size() + search::L2Lengths::kBlock - 1) / search::L2Lengths::kBlock);
  }
  const uint8_t* codes = live_codes.record(0);
  (void)live_codes.record(static_cast<uint32_t>(l.len_sq.size() - 1));  // every record read below lies inside
  l.len_sq[slot] = static_cast<float>(code_length_sq(codes + size_t{slot} * code_stride()));
  const size_t block = slot / search::L2Lengths::kBlock;
  l.blocks[block] = block_bound_of(codes, static_cast<size_t>(code_stride()),
                                   static_cast<size_t>(CodeRecordLayout::of(*quantizer).norm_offset()), l.len_sq, block);
}

std::vector<ScoredSlot> Engine::l2_exact_best(std::span<const double> query, const PreparedQuery& prepared,
                                              const search::L2Lengths& lengths, std::vector<ScoredSlot> entries,
                                              uint64_t keep) const {
  if (entries.empty() || keep == 0) return {};
  search::sort_ranked(entries);  // best estimate first
  const CodeRecordLayout layout = CodeRecordLayout::of(*quantizer);
  // How far an estimate may lie above the exact -|q - x|^2: 2 |x| times the
  // table's error on <q, v> (the 16-bit tables' rounding, at most half a
  // unit per coordinate, taken twice over to cover the f32 sums), and the
  // rounding of the stored length.
  double top_norm = 0.0, top_len = 0.0;
  for (const ScoredSlot& e : entries) {
    top_norm = std::max(top_norm, std::fabs(static_cast<double>(load_f32(live_codes.record(e.slot) + layout.norm_offset()))));
    if (e.slot < lengths.len_sq.size()) top_len = std::max(top_len, static_cast<double>(lengths.len_sq[e.slot]));
  }
  const double table_error = static_cast<double>(quantizer->n) * static_cast<double>(prepared.lut_scale);
  const double margin = 2.0 * top_norm * table_error + top_norm * top_norm * top_len * 1e-6 + 1e-12;
  std::vector<double> estimates(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) estimates[i] = entries[i].score;

  // Decoded in estimate order: the first `keep` together, then a few at a
  // time until no later estimate can reach the exact worst kept.
  constexpr size_t kStep = 4;
  size_t done = 0;
  size_t next = static_cast<size_t>(std::min<uint64_t>(keep, entries.size()));
  std::vector<double> exact;
  while (true) {
    score_decoded_codes(query, std::span<ScoredSlot>(entries).subspan(done, next - done));
    done = next;
    if (done == entries.size()) break;  // short of it, done >= keep
    exact.resize(done);
    for (size_t i = 0; i < done; ++i) exact[i] = entries[i].score;
    std::nth_element(exact.begin(), exact.begin() + static_cast<ptrdiff_t>(keep - 1), exact.end(), search::score_above);
    const double worst = exact[static_cast<size_t>(keep - 1)];
    // -|d| back to -d^2, the estimate's units. A NaN rules nothing out.
    if (worst == worst && estimates[done] + margin < -(worst * worst)) break;
    next = std::min(entries.size(), done + kStep);
  }
  entries.resize(done);
  search::keep_best(entries, static_cast<size_t>(keep));
  return entries;
}

void Engine::score_decoded_codes(std::span<const double> query, std::span<ScoredSlot> entries) const {
  // On the worker pool, each worker with its own buffers.
  const ProdQuantizer& q = *quantizer;
  const CodeRecordLayout layout = CodeRecordLayout::of(q);
  parallel_for_ranges(0, entries.size(), 4, [&](size_t b, size_t e) {
    CodeDecoder decoder(q);
    std::vector<double> v(static_cast<size_t>(q.d));
    for (size_t i = b; i < e; ++i) {
      entries[i].score = decoder.score(q, layout, live_codes.record(entries[i].slot), metric, query, v);
    }
  });
}

std::vector<SearchHit> Engine::make_hits(std::span<const ScoredSlot> entries, bool include_id,
                                         bool include_metadata, bool include_document) const {
  std::vector<SearchHit> hits(entries.size());
  std::unordered_map<uint32_t, VectorMetadata> fetched;
  if ((include_metadata || include_document) && metadata.size() > 0) {
    std::vector<uint32_t> slots(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) slots[i] = entries[i].slot;
    fetched = metadata.fetch_results(slots);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    SearchHit& h = hits[i];
    h.score = entries[i].score;
    if (include_id) {
      if (auto id = id_pool.id_of(entries[i].slot)) h.id = std::string(*id);
    }
    auto it = fetched.find(entries[i].slot);
    if (it == fetched.end()) continue;
    if (include_metadata) h.metadata = std::move(it->second.properties);
    if (include_document) h.document = std::move(it->second.document);
  }
  return hits;
}

}  // namespace mivo
