/*
 * Holds the sizing and routing rules of the search engine and the structures that keep the
 * best-scoring slots. Counts go through saturating_mul and saturating_add, so a huge top_k or
 * factor gives the largest u64, which the later min with live or graph_nodes cuts back down.
 * l2_block_bound summarises a block's norms and lengths, and l2_block_floor combines that summary
 * with a floor and the query's squared norm. TopPool is filled through push, whose inline floor
 * test runs before push_slow, and take hands over the kept list. keep_best and merge_chunk_topk
 * combine per-chunk lists under the same ranks_before order.
 */
#include "storage/engine/search_rules.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace mivo::search {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}  // namespace

// The compiler builtin reports overflow instead of wrapping, and the result is then pinned to
// kMax.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

uint64_t scan_rerank_factor(uint64_t d) {
  if (d <= 384) return 10;
  if (d <= 1024) return 6;
  return 4;
}

uint64_t scan_pool_size(uint64_t top_k, bool rerank, std::optional<uint64_t> rerank_factor,
                        uint64_t d, uint64_t live) {
  if (!rerank) return top_k;
  const uint64_t f = rerank_factor.value_or(scan_rerank_factor(d));
  // Example: top_k 10 at d 384 gives f 10 and max(100, 11) = 100. With f 0 or 1 the top_k + 1 term
  // still asks for one candidate beyond top_k.
  const uint64_t wanted = std::max(saturating_mul(top_k, f), saturating_add(top_k, 1));
  // With 50 live vectors the example pool becomes 50; with none live it is still 1.
  return std::min(std::max<uint64_t>(live, 1), wanted);
}

L2BlockBound l2_block_bound(const float* norms, const float* len_sq, size_t count) {
  L2BlockBound b;
  if (count == 0) return b;
  double h_lo = std::numeric_limits<double>::infinity(), h_hi = 0.0, c = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < count; ++i) {
    const double n = norms[i];
    // Any non-positive, infinite or NaN norm, or a negative or non-finite length, returns the
    // default bound, which is open.
    if (!(n > 0.0) || !std::isfinite(n) || !(len_sq[i] >= 0.0) || !std::isfinite(len_sq[i])) return b;
    const double h = 1.0 / (2.0 * n);
    h_lo = std::min(h_lo, h);
    h_hi = std::max(h_hi, h);
    c = std::min(c, n * len_sq[i] / 2.0);
  }
  // Rounded to f32 outwards: the bound may only come out lower.
  b.h_lo = std::nextafter(static_cast<float>(h_lo), 0.0f);
  // h_hi is rounded up and c is rounded down, so the f32 bound never rises above the exact one.
  b.h_hi = std::nextafter(static_cast<float>(h_hi), std::numeric_limits<float>::infinity());
  b.c = std::nextafter(static_cast<float>(c), -std::numeric_limits<float>::infinity());
  // A norm small enough that 1 / 2n overflows f32 makes h_hi infinite, and the block is then
  // treated as open.
  b.open = !std::isfinite(b.h_hi);
  return b;
}

double l2_block_floor(double floor, double query_sq, const L2BlockBound& b) {
  if (floor != floor) return floor;
  if (b.open) return -std::numeric_limits<double>::infinity();
  const double reach = floor + query_sq;
  // A floor of -inf, or one that sums with query_sq to -inf, gives -inf at once.
  if (reach == -std::numeric_limits<double>::infinity()) return reach;
  // The least product comes from the least h when reach is non-negative and from the greatest h
  // when it is negative. Example: with h in [0.25, 0.5], reach 4 gives 1.0 and reach -4 gives
  // -2.0.
  const double first = reach * static_cast<double>(reach >= 0.0 ? b.h_lo : b.h_hi);
  // Subtracts a relative slack of 1e-9 plus an absolute 1e-12, so rounding in the caller cannot
  // push a reaching code over the bound.
  return first + static_cast<double>(b.c) - 1e-9 * (std::fabs(first) + std::fabs(static_cast<double>(b.c))) - 1e-12;
}

uint64_t l2_estimate_pool_size(uint64_t pool, uint64_t live) {
  // Example: pool 10 gives 10 + max(5, 8) = 18, and pool 100 gives 150.
  const uint64_t wanted = saturating_add(pool, std::max<uint64_t>(pool / 2, 8));
  return std::min(std::max<uint64_t>(live, 1), wanted);
}

bool sign_prefilter_applies(uint64_t index_bits, bool fast_mode, uint64_t packed_len, uint64_t n,
                            uint64_t d, Metric metric, uint64_t candidates) {
  if (index_bits != 1 && index_bits != 2 && index_bits != 4 && index_bits != 8) return false;
  if (!fast_mode) return false;
  // Example: n 1000 at 4 bits must be 4 * 125 = 500 bytes.
  if (packed_len != index_bits * ((n + 7) / 8)) return false;
  if (d < 512) return false;
  if (metric == Metric::l2) return false;
  return candidates >= kSignPrefilterMinCandidates;
}

uint64_t sign_prefilter_keep(uint64_t count, uint64_t pool) {
  // Example: count 8000 and pool 20 give max(500, 200) = 500 kept.
  return std::min(count, std::max(count / 16, saturating_mul(10, pool)));
}

namespace {

// Bits set in a word, without a library call (the build targets baseline
// x86-64, which has no population-count instruction).
inline uint32_t bit_count(uint64_t x) {
  // Sums bits in pairs, then nibbles, then bytes; the multiply adds all the bytes into the top
  // byte.
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return static_cast<uint32_t>((x * 0x0101010101010101ULL) >> 56);
}

// For index widths whose top bits sit at one position of every nibble (4)
// or byte (8): the disagreeing bits are shifted to the bottom of their
// nibble or byte and added as counters, folded into the count before they
// could overflow.
template <int B>
uint32_t counted_top_bits(const uint8_t* a, const uint8_t* b, size_t words, uint64_t mask) {
  // Each word adds at most 1 to every lane, so a 4-bit lane holds 15 words and an 8-bit lane holds
  // 255.
  constexpr size_t kBatch = B == 4 ? 15 : 255;  // additions a counter of B bits holds
  uint32_t count = 0;
  for (size_t w0 = 0; w0 < words; w0 += kBatch) {
    const size_t w1 = std::min(words, w0 + kBatch);
    uint64_t acc = 0;
    for (size_t w = w0; w < w1; ++w) {
      uint64_t x, y;
      std::memcpy(&x, a + 8 * w, 8);
      std::memcpy(&y, b + 8 * w, 8);
      // The shift moves each lane's top bit to the lane's bottom, where it is added as a counter.
      acc += ((x ^ y) & mask) >> (B - 1);
    }
    if constexpr (B == 4) {
      // Eight bytes of at most 30 sum to at most 240, which still fits the top byte that the
      // multiply gathers into.
      acc = (acc & 0x0f0f0f0f0f0f0f0fULL) + ((acc >> 4) & 0x0f0f0f0f0f0f0f0fULL);  // bytes <= 30
      count += static_cast<uint32_t>((acc * 0x0101010101010101ULL) >> 56);
    } else {
      acc = (acc & 0x00ff00ff00ff00ffULL) + ((acc >> 8) & 0x00ff00ff00ff00ffULL);  // 16-bit lanes <= 510
      // Four 16-bit lanes of at most 510 sum to at most 2040, which fits the top 16 bits.
      count += static_cast<uint32_t>((acc * 0x0001000100010001ULL) >> 48);
    }
  }
  return count;
}

}  // namespace

uint32_t top_bit_mismatches(const uint8_t* a, const uint8_t* b, size_t len, uint64_t bits) {
  uint8_t mask_byte = 0;
  // Sets bit bits-1 and then every bits-th bit above it: bits 4 gives bits 3 and 7, and bits 8
  // gives bit 7 alone.
  for (uint64_t bit = bits - 1; bit < 8; bit += bits) mask_byte |= static_cast<uint8_t>(1u << bit);
  const uint64_t mask = uint64_t{mask_byte} * 0x0101010101010101ULL;
  const size_t words = len / 8;
  uint32_t count = 0;
  if (bits == 4) {
    count = counted_top_bits<4>(a, b, words, mask);
  } else if (bits == 8) {
    count = counted_top_bits<8>(a, b, words, mask);
  } else {
    // Widths 1 and 2 have too many top bits per byte for lane counters, so each word is
    // popcounted.
    for (size_t w = 0; w < words; ++w) {
      uint64_t x, y;
      std::memcpy(&x, a + 8 * w, 8);
      std::memcpy(&y, b + 8 * w, 8);
      count += bit_count((x ^ y) & mask);
    }
  }
  // The trailing len % 8 bytes are counted one at a time.
  for (size_t i = 8 * words; i < len; ++i) count += bit_count(static_cast<uint64_t>((a[i] ^ b[i]) & mask_byte));
  return count;
}

uint64_t sequential_threshold(uint64_t d) {
  // Example: d 1000 gives 5000 and d 10000 gives 500, raised to 1000. d 0 gives kMax, cut to
  // 20000.
  const uint64_t q = d == 0 || d > 5'000'000 ? (d == 0 ? kMax : 0) : 5'000'000 / d;
  return std::min<uint64_t>(std::max<uint64_t>(q, 1000), 20000);
}

uint64_t scan_chunk_size(uint64_t d, bool rerank) {
  // Above 15625 (that is, 2,000,000 / 128), 2,000,000 / d would fall below 128.
  if (d > 15625) return 128;
  const uint64_t base = d < 512 ? 4096 : (rerank ? 4096 : 2048);
  // Example: d 768 with reranking gives min(4096, 2604) = 2604.
  const uint64_t by_d = d == 0 ? base : 2'000'000 / d;
  return std::min(base, by_d);
}

uint64_t graph_rerank_factor(uint64_t d) {
  if (d <= 384) return 20;
  if (d <= 1024) return 8;
  return 4;
}

GraphWidths graph_widths(uint64_t top_k, bool rerank, std::optional<uint64_t> rerank_factor,
                         uint64_t d, uint64_t list_size, uint64_t graph_nodes) {
  uint64_t pool;
  if (rerank) {
    const uint64_t f = rerank_factor.value_or(graph_rerank_factor(d));
    pool = std::max(saturating_mul(top_k, f), saturating_add(top_k, 1));
  } else {
    pool = std::max(top_k, list_size);
  }
  // Example: top_k 10 at d 768 gives f 8 and pool 80; with 50 graph nodes, pool becomes 50 and ef
  // becomes max(list_size, 50).
  pool = std::min(pool, graph_nodes);
  return {pool, std::max(list_size, pool)};
}

void keep_best(std::vector<ScoredSlot>& list, size_t k) {
  if (list.size() <= k) return;
  // Handled apart because k - 1 would wrap in the nth_element call.
  if (k == 0) {
    list.clear();
    return;
  }
  // Partitions the list so that the first k entries are the k that rank first.
  std::nth_element(list.begin(), list.begin() + static_cast<ptrdiff_t>(k - 1), list.end(),
                   ranks_before);
  list.resize(k);
}

void sort_ranked(std::vector<ScoredSlot>& list) { std::sort(list.begin(), list.end(), ranks_before); }

std::vector<ScoredSlot> merge_chunk_topk(size_t k, std::vector<ScoredSlot> a,
                                         std::vector<ScoredSlot> b) {
  if (a.empty()) {
    keep_best(b, k);
    return b;
  }
  if (!b.empty()) a.insert(a.end(), b.begin(), b.end());
  keep_best(a, k);
  return a;
}

// capacity_ is capped at a quarter of size_t, so 2 * capacity_ in push_slow cannot overflow;
// small_ tests the uncapped capacity.
TopPool::TopPool(uint64_t capacity, uint64_t expected)
    : capacity_(static_cast<size_t>(std::min<uint64_t>(capacity, std::numeric_limits<size_t>::max() / 4))),
      small_(capacity < kSmallPoolLimit) {
  // Room for what can actually arrive, never for a caller's huge capacity.
  const uint64_t room = small_ ? capacity_ : saturating_mul(2, capacity_);
  entries_.reserve(static_cast<size_t>(std::min(room, expected)));
}

void TopPool::find_worst() {
  size_t w = 0;
  for (size_t i = 1; i < entries_.size(); ++i) {
    // Ties on score are broken by slot, so the higher slot counts as worse.
    if (ranks_before(entries_[w], entries_[i])) w = i;
  }
  worst_ = w;
  floor_ = entries_[w].score;
}

void TopPool::cut() {
  keep_best(entries_, capacity_);
  // The worst kept entry bounds what may still enter.
  auto worst = std::max_element(entries_.begin(), entries_.end(), ranks_before);
  floor_ = worst->score;
  full_ = true;
}

void TopPool::push_slow(uint32_t slot, double score) {
  // A zero capacity keeps nothing, which also keeps find_worst off an empty list.
  if (capacity_ == 0) return;
  const ScoredSlot e{slot, score};
  if (small_) {
    if (entries_.size() < capacity_) {
      entries_.push_back(e);
      if (entries_.size() == capacity_) {
        full_ = true;
        find_worst();
      }
      return;
    }
    if (score != score) return;  // a NaN never displaces an entry
    // An equal score with a lower slot still replaces the worst entry, which matches the >= test
    // in push.
    if (!ranks_before(e, entries_[worst_])) return;
    entries_[worst_] = e;
    find_worst();
    return;
  }
  if (full_) {
    if (score != score) return;
    // Only a score strictly below the floor is dropped, because at an equal score the slot decides
    // the rank.
    if (score_above(floor_, score)) return;  // cannot rank before the worst kept entry
  }
  entries_.push_back(e);
  // Cutting only at twice the capacity spreads the cost of selection over capacity_ pushes.
  if (entries_.size() >= 2 * capacity_) cut();
}

std::vector<ScoredSlot> TopPool::take() {
  // A large pool can hold up to 2 * capacity - 1 entries, so it is cut here.
  if (!small_) keep_best(entries_, capacity_);
  full_ = false;
  return std::move(entries_);
}

BatchRoad batch_road(uint64_t rows, bool use_ann, uint64_t live, bool rerank, Metric metric) {
  // Small batches and batches that may use the graph are always answered per row.
  if (rows < kBatchedScanMinRows || use_ann) {
    return rows < kBatchParallelMinRows ? BatchRoad::sequential : BatchRoad::parallel;
  }
  if (live >= kBatchedScanMinLive && !rerank && metric != Metric::l2) return BatchRoad::batched_scan;
  return BatchRoad::parallel;
}

FusionSettings settle_fusion(std::optional<float> weight, std::optional<float> rrf_k,
                             std::optional<uint64_t> oversample, uint64_t top_k) {
  FusionSettings s;
  s.weight = weight.value_or(0.5f);
  if (rrf_k) {
    const float k = *rrf_k;
    // NaN or anything below 1 becomes 1.0.
    s.rrf_k = (k != k || k < 1.0f) ? 1.0f : k;
  } else {
    s.rrf_k = 60.0f;
  }
  s.oversample = oversample ? std::max<uint64_t>(*oversample, 1) : 4;
  // Example: top_k 10 with the default oversample fetches 40 from each leg.
  s.fetch = saturating_mul(top_k, s.oversample);
  return s;
}

float text_leg_weight(float weight) {
  if (weight != weight) return weight;
  return std::clamp(weight, 0.0f, 1.0f);
}

// Example: a text weight of 0.3 leaves 0.7 for the vector leg; NaN stays NaN.
float vector_leg_weight(float weight) { return 1.0f - text_leg_weight(weight); }

float rrf_term(float leg_weight, uint64_t rank, float rrf_k) {
  const float r = static_cast<float>(rank);
  // Example: weight 0.5 at rank 1 with rrf_k 60 gives 0.5 / 61.
  return leg_weight / (r + rrf_k);
}

}  // namespace mivo::search
