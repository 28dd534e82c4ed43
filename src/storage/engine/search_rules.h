// The arithmetic of the engine's searches, kept apart from the engine so it
// can be checked on its own: how large a candidate pool is, when the sign
// prefilter runs and how much it keeps, when a scan goes to the worker pool
// and in what chunks, how the graph road sizes its pool and width, the one
// order every score comparison uses, the pools that keep the best entries,
// and the reciprocal-rank fusion of hybrid search.
//
// All functions are pure; every count saturates at the largest u64 instead of
// wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "quantizer/metric.h"

namespace mivo::search {

uint64_t saturating_mul(uint64_t a, uint64_t b);
uint64_t saturating_add(uint64_t a, uint64_t b);

// ---- exhaustive scan -----------------------------------------------------------

// Default rerank factor of the exhaustive scan: 10 up to d = 384, 6 up to
// d = 1024, 4 above.
uint64_t scan_rerank_factor(uint64_t d);

// Entries the scan keeps before reranking: top_k without reranking; with it
// min(max(live, 1), max(top_k * f, top_k + 1)).
uint64_t scan_pool_size(uint64_t top_k, bool rerank, std::optional<uint64_t> rerank_factor,
                        uint64_t d, uint64_t live);

// Whether the sign prefilter cuts the candidate list: index widths 1, 2, 4 or
// 8, fast mode, the packed indices exactly b * ceil(n/8) bytes, d >= 512, a
// metric other than l2, and at least 5000 candidates.
bool sign_prefilter_applies(uint64_t index_bits, bool fast_mode, uint64_t packed_len, uint64_t n,
                            uint64_t d, Metric metric, uint64_t candidates);
inline constexpr uint64_t kSignPrefilterMinCandidates = 5000;

// Candidates the sign prefilter keeps: min(count, max(count / 16, 10 * pool)).
uint64_t sign_prefilter_keep(uint64_t count, uint64_t pool);

// The number of indices whose top bit differs between two packed index
// streams of `len` bytes and index width `bits` (1, 2, 4 or 8): the sign
// prefilter's distance, with the query's sign bits laid out as the top bits
// of a stream. Bits past the last index are zero on both sides.
uint32_t top_bit_mismatches(const uint8_t* a, const uint8_t* b, size_t len, uint64_t bits);

// Candidate counts up to this are scanned on the calling thread:
// min(max(5,000,000 / d, 1000), 20000).
uint64_t sequential_threshold(uint64_t d);

// Candidates per chunk of the parallel scan: min(base, 2,000,000 / d) up to
// d = 15625 (base 4096, or 2048 from d = 512 without reranking), 128 above.
uint64_t scan_chunk_size(uint64_t d, bool rerank);

// Pools below this size are kept as a bounded list with a linear search for
// the worst entry; larger ones are appended to and cut by selection.
inline constexpr uint64_t kSmallPoolLimit = 33;

// ---- l2 through the estimate ------------------------------------------------------

// What rules a block of codes out of an l2 scan: a code of norm n and
// squared length len reaches the l2 estimate `floor` only when its table
// estimate e >= (floor + |q|^2) / 2n + n len / 2. Over a block that is at
// least (floor + |q|^2) h + c, h the least (for a non-negative first term)
// or the greatest 1 / 2n of the block and c its least n len / 2.
struct L2BlockBound {
  float h_lo = 0.0f;
  float h_hi = 0.0f;
  float c = 0.0f;
  // A norm of 0 (whose estimate is -|q|^2 whatever e) or not a number, or
  // a length not a number: the block is never ruled out.
  bool open = true;
};
L2BlockBound l2_block_bound(const float* norms, const float* len_sq, size_t count);
// The bound on e for the block, a hair low so that rounding never rules out
// a code that reaches `floor`; -inf for an open block, NaN for a NaN floor.
double l2_block_floor(double floor, double query_sq, const L2BlockBound& b);

// Per slot the squared length of its code decoded at unit scale, and per
// block of 32 slots (slot / 32) its L2BlockBound.
struct L2Lengths {
  static constexpr size_t kBlock = 32;
  std::vector<float> len_sq;
  std::vector<L2BlockBound> blocks;
};

// Entries an l2 scan keeps by the estimate, of which it decodes as many as
// the estimate's error bound asks for to keep the `pool` best by the exact
// distance: pool + max(pool / 2, 8), at most max(live, 1). The table's
// rounding moves an estimate by far less than the gaps that width spans.
uint64_t l2_estimate_pool_size(uint64_t pool, uint64_t live);

// ---- graph road ------------------------------------------------------------------

// Default rerank factor on the graph road: 20 up to d = 384, 8 up to
// d = 1024, 4 above.
uint64_t graph_rerank_factor(uint64_t d);

struct GraphWidths {
  uint64_t pool = 0;  // results the walk must keep at level 0
  uint64_t ef = 0;    // level-0 width: max(list_size, pool)
};

// Reranking: pool = max(top_k * f, top_k + 1); otherwise max(top_k,
// list_size); then at most the graph's node list.
GraphWidths graph_widths(uint64_t top_k, bool rerank, std::optional<uint64_t> rerank_factor,
                         uint64_t d, uint64_t list_size, uint64_t graph_nodes);

// A filter leaving fewer candidates than this is answered by the exhaustive
// scan over them instead of the graph: live / 20.
inline uint64_t graph_filter_floor(uint64_t live) { return live / 20; }

// ---- order -----------------------------------------------------------------------

// One order for every comparison of scores: higher first, NaN below every
// number (and equal to every NaN). A strict weak order, so sorts and
// selections are defined whatever the scores hold.
inline bool score_above(double a, double b) {
  if (a != a) return false;
  if (b != b) return true;
  return a > b;
}

struct ScoredSlot {
  uint32_t slot = 0;
  double score = 0.0;
  bool operator==(const ScoredSlot&) const = default;
};

// Score by score_above, then the lower slot first: a total order on entries
// of distinct slots, so a pool's content never depends on the order (or the
// thread) in which candidates reached it.
inline bool ranks_before(const ScoredSlot& a, const ScoredSlot& b) {
  if (score_above(a.score, b.score)) return true;
  if (score_above(b.score, a.score)) return false;
  return a.slot < b.slot;
}

// Keeps the k entries that rank first (by selection, in no defined order).
void keep_best(std::vector<ScoredSlot>& list, size_t k);

// Sorts by ranks_before.
void sort_ranked(std::vector<ScoredSlot>& list);

// a followed by b, cut to the k entries that rank first.
std::vector<ScoredSlot> merge_chunk_topk(size_t k, std::vector<ScoredSlot> a,
                                         std::vector<ScoredSlot> b);

// The best `capacity` entries of what is pushed. Small capacities keep a
// bounded list and replace the worst entry when a better one comes; larger
// ones append and cut by selection when the list reaches twice the capacity.
// A NaN score never displaces an entry. The result is the same set for any
// order of pushes of distinct slots.
class TopPool {
 public:
  // `expected`: how many entries can arrive at most (what is reserved).
  TopPool(uint64_t capacity, uint64_t expected);
  void push(uint32_t slot, double score) {
    // Once full, a score below the worst kept number (or a NaN) cannot
    // enter: most pushes of a long scan end here. A NaN floor lets every
    // number through to the full test.
    if (full_ && floor_ == floor_ && !(score >= floor_)) return;
    push_slow(slot, score);
  }
  // The kept entries, at most `capacity`, in no defined order.
  std::vector<ScoredSlot> take();
  size_t capacity() const { return capacity_; }
  // A score below this cannot enter: -inf until the pool is full, then the
  // worst kept score (NaN when that is a NaN: then nothing is ruled out).
  double floor() const { return full_ ? floor_ : -std::numeric_limits<double>::infinity(); }

 private:
  void push_slow(uint32_t slot, double score);
  void find_worst();
  void cut();

  size_t capacity_;
  bool small_;
  bool full_ = false;
  double floor_ = 0.0;  // worst kept score once full
  size_t worst_ = 0;    // small pools: index of the worst entry
  std::vector<ScoredSlot> entries_;
};

// ---- query batch -----------------------------------------------------------------

enum class BatchRoad { sequential, parallel, batched_scan };

inline constexpr uint64_t kBatchParallelMinRows = 4;
inline constexpr uint64_t kBatchedScanMinRows = 8;
inline constexpr uint64_t kBatchedScanMinLive = 500'000;

// How a batch of `rows` non-hybrid queries is answered: one search per row
// on the calling thread below 4 rows, on the worker pool from 4 rows (or
// whenever the graph may be used), and one scan of every code record for all
// rows from 8 rows over at least 500000 live vectors when nothing needs a
// per-row search (no graph, no reranking, a metric scored from the codes).
BatchRoad batch_road(uint64_t rows, bool use_ann, uint64_t live, bool rerank, Metric metric);

// ---- hybrid fusion ---------------------------------------------------------------

struct FusionSettings {
  float weight = 0.5f;      // the text leg's weight
  float rrf_k = 60.0f;      // at least 1.0
  uint64_t oversample = 4;  // at least 1
  uint64_t fetch = 0;       // top_k * oversample, saturating
};

// The defaults for absent settings, rrf_k raised to 1.0 (NaN becomes 1.0),
// oversample raised to 1.
FusionSettings settle_fusion(std::optional<float> weight, std::optional<float> rrf_k,
                             std::optional<uint64_t> oversample, uint64_t top_k);

// The text leg's weight clamped into [0, 1] (NaN stays NaN), and the vector
// leg's 1 - that.
float text_leg_weight(float weight);
float vector_leg_weight(float weight);

// One leg's contribution for the entry at 1-based `rank`: weight / (rank +
// rrf_k), in f32.
float rrf_term(float leg_weight, uint64_t rank, float rrf_k);

}  // namespace mivo::search
