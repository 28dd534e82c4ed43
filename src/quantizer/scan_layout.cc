#include "quantizer/scan_layout.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "common/cpu_features.h"
#include "common/error.h"
#include "common/platform.h"
#include "quantizer/gather_scan.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"
#include "quantizer/scan_kernels.h"

namespace mivo {

ScanShape ScanShape::of(uint64_t n, uint64_t bits, bool fast_mode) {
  MIVO_CHECK(bits >= 1 && bits <= 8, "ScanShape: index width must be 1..8");
  ScanShape s;
  s.n = n;
  s.bits = bits;
  s.fast_mode = fast_mode;
  s.unit_coords = bits == 1 ? 4 : bits == 2 ? 2 : 1;
  s.unit_bytes = bits <= 4 ? 16 : 32;
  s.units = (n + s.unit_coords - 1) / s.unit_coords;
  s.units = (s.units + 3) / 4 * 4;
  s.sign_len = fast_mode ? 0 : static_cast<size_t>((n + 7) / 8);
  s.index_bytes = s.units * s.unit_bytes;
  s.signs_offset = s.index_bytes;
  s.gamma_offset = s.signs_offset + kBlockCodes * s.sign_len;
  const size_t end = s.gamma_offset + (fast_mode ? 0 : 4 * kBlockCodes);
  s.block_bytes = (end + 63) / 64 * 64;
  return s;
}

ScanShape ScanShape::of(const ProdQuantizer& q) {
  return of(q.n, q.mse_quantizer.b, q.fast_mode);
}

bool ScanLayout::supports(const ProdQuantizer& q) {
  return q.mse_quantizer.b >= 1 && q.mse_quantizer.b <= 8;
}

ScanLayout::ScanLayout(const ProdQuantizer& q)
    : ScanLayout(ScanShape::of(q), CodeRecordLayout::of(q)) {}

ScanLayout::ScanLayout(const ScanShape& shape, const CodeRecordLayout& records)
    : shape_(shape), records_(records) {
  MIVO_CHECK(records.packed_len == (shape.n * shape.bits + 7) / 8 &&
                 records.signs_len == shape.sign_len,
             "ScanLayout: record layout does not match the scan shape");
}

void ScanLayout::resize(size_t slots) {
  const size_t old_slots = slots_;
  slots_ = slots;
  data_.resize(blocks() * shape_.block_bytes, 0);
  live_.resize(slots, 0);
  live_masks_.resize(blocks(), 0);
  if (slots % ScanShape::kBlockCodes != 0) {
    live_masks_.back() &= (uint32_t{1} << (slots % ScanShape::kBlockCodes)) - 1;
  }
  // Slots dropped from a block that stays must read as empty if they return.
  // A growth needs no clearing (a store of a new slot grows by one, so it
  // must stay cheap): the slots it adds were cleared when dropped, never
  // written, or lie in new zeroed blocks.
  if (slots < old_slots) {
    for (size_t s = slots; s < blocks() * ScanShape::kBlockCodes; ++s) clear_code(s);
  }
}

void ScanLayout::rebuild(const uint8_t* records, size_t count) {
  slots_ = 0;
  data_.clear();
  live_.clear();
  live_masks_.clear();
  resize(count);
  const size_t stride = records_.stride();
  for (size_t i = 0; i < count; ++i) store(i, {records + i * stride, stride});
}

void ScanLayout::store(size_t slot, std::span<const uint8_t> record) {
  MIVO_CHECK(record.size() >= records_.stride(), "ScanLayout::store: short record");
  if (slot >= slots_) resize(slot + 1);
  if (record[records_.deleted_offset()] != 0) {
    remove(slot);
    return;
  }
  write_code(slot, record.data());
  set_live(slot, true);
}

void ScanLayout::remove(size_t slot) {
  if (slot >= slots_) return;
  clear_code(slot);
  set_live(slot, false);
}

void ScanLayout::set_live(size_t slot, bool live) {
  live_[slot] = live ? 1 : 0;
  const uint32_t bit = uint32_t{1} << (slot % ScanShape::kBlockCodes);
  uint32_t& mask = live_masks_[slot / ScanShape::kBlockCodes];
  mask = live ? mask | bit : mask & ~bit;
}

void ScanLayout::clear_code(size_t slot) {
  const ScanShape& s = shape_;
  uint8_t* blk = data_.data() + slot / ScanShape::kBlockCodes * s.block_bytes;
  const size_t i = slot % ScanShape::kBlockCodes;
  for (size_t u = 0; u < s.units; ++u) {
    if (s.nibbles()) {
      blk[u * 16 + i % 16] &= i < 16 ? 0xf0 : 0x0f;
    } else {
      blk[u * 32 + i] = 0;
    }
  }
  if (!s.fast_mode) {
    for (size_t t = 0; t < s.sign_len; ++t) blk[s.signs_offset + ScanShape::kBlockCodes * t + i] = 0;
    std::memset(blk + s.gamma_offset + 4 * i, 0, 4);
  }
}

void ScanLayout::write_code(size_t slot, const uint8_t* rec) {
  detail::store_block_code(shape_, records_, data_.data() + slot / ScanShape::kBlockCodes * shape_.block_bytes,
                           slot % ScanShape::kBlockCodes, rec);
}

namespace detail {

ScanBlockKernel scan_kernel_for(KernelLevel level, const ScanShape& s) {
  if (level == KernelLevel::portable) return &scan_block_sequential;
  const size_t w = static_cast<size_t>(s.bits) - 1;
  const bool integer = s.fast_mode;
  if (integer && s.n > kScanMaxIntegerN) return portable_scan_kernels().integer[w];
  auto pick = [&](const ScanKernels* k) -> ScanBlockKernel {
    if (k == nullptr) return nullptr;
    return integer ? k->integer[w] : k->lanes[w];
  };
  if (level == KernelLevel::avx512) {
    if (ScanBlockKernel f = pick(avx512_scan_kernels())) return f;
  }
  if (ScanBlockKernel f = pick(avx2_scan_kernels())) return f;
  return pick(&portable_scan_kernels());
}

ScanBlockKernel scan_kernel_for(KernelLevel level, const ScanShape& s, const PreparedQuery& p) {
  if (!p.table_free) return scan_kernel_for(level, s);
  return level == KernelLevel::portable ? &scan_block_sequential : &scan_block_table_free;
}

ScanPasses scan_passes_for(KernelLevel level, const ScanShape& s, const PreparedQuery& p) {
  if (level == KernelLevel::portable || !scan_bound_applies(s, p)) return {};
  const ScanKernels* k = level == KernelLevel::avx512 ? avx512_scan_kernels() : nullptr;
  if (k == nullptr || k->high == nullptr) k = avx2_scan_kernels();
  if (k == nullptr || k->high == nullptr) k = &portable_scan_kernels();
  return {k->high, k->low};
}

}  // namespace detail

namespace {

constexpr size_t kCodes = ScanShape::kBlockCodes;

// Layouts up to this size are scanned without prefetching: read once per
// query from the last-level cache, they arrive in time by themselves, and a
// burst of prefetches ahead of each block costs more than it saves (measured:
// a 23.5 MB layout scanned 1.9x faster without them; 64 MB and 77 MB ones
// streaming from memory lost 9%). A quarter of the reported cache, as it is
// shared with the other threads and the tables, and at most 32 MiB, as a
// virtual machine may report the whole host's.
size_t cache_resident_bytes() {
  const uint64_t llc = detected_cpu_features().last_level_cache_bytes;
  return static_cast<size_t>(std::min<uint64_t>(llc / 4, uint64_t{32} << 20));
}

// How many blocks ahead a scan of the layout prefetches: 0 for layouts that
// stay in the cache; else about 16 KiB ahead, far enough to cover the memory
// latency at the pace a block is scored, near enough to stay in the
// second-level cache. Ahead of the scan, not of the range a call was given,
// so scans cut into short ranges prefetch as well as long ones.
size_t prefetch_blocks(const ScanLayout& layout) {
  static const size_t resident = cache_resident_bytes();
  if (layout.memory_bytes() <= resident) return 0;
  return std::max<size_t>(1, 16384 / layout.shape().block_bytes);
}

// Blocks far from the caches arrive faster when asked for ahead than from the
// hardware prefetcher alone, which stops at page bounds and keeps only a few
// streams.
MIVO_ALWAYS_INLINE void prefetch_block(const ScanLayout& layout, size_t b) {
  if (b >= layout.blocks()) return;
  const uint8_t* at = layout.block(b);
  for (size_t off = 0; off < layout.shape().block_bytes; off += 64) __builtin_prefetch(at + off, 0, 2);
}

void check_scan(const ProdQuantizer& q, const PreparedQuery& p, const ScanLayout& layout,
                size_t begin, size_t end, const char* caller) {
  MIVO_CHECK(begin <= end && end <= layout.size(), std::string(caller) + ": range past the layout");
  const ScanShape& s = layout.shape();
  MIVO_CHECK(s.n == q.n && s.bits == q.mse_quantizer.b && s.fast_mode == q.fast_mode,
             std::string(caller) + ": layout made for another quantizer");
  MIVO_CHECK(detail::has_scan_tables(s, p), std::string(caller) + ": query prepared without the scan tables");
}

// Bit i set when slot 32 b + i lies in [begin, end).
uint32_t range_mask(size_t b, size_t begin, size_t end) {
  const size_t first = std::max(begin, b * kCodes) - b * kCodes;
  const size_t last = std::min(end, (b + 1) * kCodes) - b * kCodes;
  const uint64_t upto = (uint64_t{1} << last) - 1;
  const uint64_t below = (uint64_t{1} << first) - 1;
  return static_cast<uint32_t>(upto & ~below);
}

}  // namespace

void scan_layout_top(const ProdQuantizer& q, const PreparedQuery& p, const ScanLayout& layout,
                     size_t begin, size_t end, const float* factors, double factor,
                     ScanTopSink& sink) {
  check_scan(q, p, layout, begin, end, "scan_layout_top");
  MIVO_CHECK(factors != nullptr || !(factor < 0.0), "scan_layout_top: a negative factor");
  const ScanShape& s = layout.shape();
  const KernelLevel level = active_kernel_level();
  const detail::ScanBlockKernel kernel = detail::scan_kernel_for(level, s, p);
  const detail::ScanPasses passes = detail::scan_passes_for(level, s, p);
  const detail::ScanReachKernel reaching =
      level == KernelLevel::portable ? &detail::scan_reach_portable : &detail::scan_reach_avx2;
  // The first pass prefetches for itself, a line at a time (measured at
  // 1M x 128: a burst a block ahead on top of it cost 15-20%).
  const size_t ahead = passes.high != nullptr ? 0 : prefetch_blocks(layout);
  alignas(64) float scores[kCodes];
  alignas(64) uint32_t high[kCodes];
  alignas(64) float tail_factors[kCodes];
  for (size_t b = begin / kCodes; b * kCodes < end; ++b) {
    if (ahead != 0) prefetch_block(layout, b + ahead);
    const uint32_t in_range = range_mask(b, begin, end);
    const uint32_t live = layout.live_mask(b) & in_range;
    for (uint32_t dead = in_range & ~live; dead != 0; dead &= dead - 1) {
      sink.not_live(static_cast<uint32_t>(b * kCodes + static_cast<size_t>(__builtin_ctz(dead))));
    }
    if (live == 0) continue;
    // The last block's factors past the layout's end are not there to read.
    const float* f = nullptr;
    if (factors != nullptr) {
      f = factors + b * kCodes;
      if ((b + 1) * kCodes > layout.size()) {
        std::fill(tail_factors, tail_factors + kCodes, 0.0f);
        std::copy(f, factors + layout.size(), tail_factors);
        f = tail_factors;
      }
    }
    const double floor = sink.floor_in(b * kCodes, std::min(end, (b + 1) * kCodes));
    // Only a full list (a floor above -infinity) can rule a block out.
    if (passes.high != nullptr && floor > -std::numeric_limits<double>::infinity()) {
      passes.high(p, s, layout.block(b), high, scores);
      if ((reaching(scores, f, factor, floor) & live) == 0) continue;
      passes.low(p, s, layout.block(b), high, scores);
    } else {
      kernel(p, s, layout.block(b), scores);
    }
    for (uint32_t m = sink.admit(b * kCodes, scores, reaching(scores, f, factor, floor) & live); m != 0; m &= m - 1) {
      const size_t i = static_cast<size_t>(__builtin_ctz(m));
      const double fi = f != nullptr ? static_cast<double>(f[i]) : factor;
      sink.offer(static_cast<uint32_t>(b * kCodes + i), static_cast<double>(scores[i]) * fi);
    }
  }
}

void scan_layout_scores(const ProdQuantizer& q, const PreparedQuery& p, const ScanLayout& layout,
                        size_t begin, size_t end, double* out) {
  check_scan(q, p, layout, begin, end, "scan_layout_scores");
  const ScanShape& s = layout.shape();
  const detail::ScanBlockKernel kernel = detail::scan_kernel_for(active_kernel_level(), s, p);
  alignas(64) float scores[kCodes];
  const size_t ahead = prefetch_blocks(layout);
  for (size_t b = begin / kCodes; b * kCodes < end; ++b) {
    if (ahead != 0) prefetch_block(layout, b + ahead);
    kernel(p, s, layout.block(b), scores);
    const size_t first = std::max(begin, b * kCodes);
    const size_t last = std::min(end, (b + 1) * kCodes);
    const uint32_t live = layout.live_mask(b);
    for (size_t slot = first; slot < last; ++slot) {
      out[slot - begin] = (live >> (slot - b * kCodes) & 1) != 0
                              ? static_cast<double>(scores[slot - b * kCodes])
                              : -std::numeric_limits<double>::infinity();
    }
  }
}

}  // namespace mivo
