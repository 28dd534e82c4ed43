#include "quantizer/scan_layout.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/cpu_features.h"
#include "common/error.h"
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
  live_[slot] = 1;
}

void ScanLayout::remove(size_t slot) {
  if (slot >= slots_) return;
  clear_code(slot);
  live_[slot] = 0;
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
  const ScanShape& s = shape_;
  uint8_t* blk = data_.data() + slot / ScanShape::kBlockCodes * s.block_bytes;
  const size_t i = slot % ScanShape::kBlockCodes;
  const uint64_t b = s.bits;
  const size_t n = static_cast<size_t>(s.n);
  for (size_t u = 0; u < s.units; ++u) {
    unsigned v = 0;
    for (size_t c = 0; c < s.unit_coords; ++c) {
      const size_t j = u * s.unit_coords + c;
      if (j >= n) break;
      // Index j of the packed stream: bits b j .. b j + b - 1.
      const size_t bit = j * b;
      unsigned x = rec[bit / 8];
      if (bit % 8 + b > 8) x |= unsigned{rec[bit / 8 + 1]} << 8;
      v |= ((x >> (bit % 8)) & ((1u << b) - 1)) << (b * c);
    }
    if (s.nibbles()) {
      uint8_t& byte = blk[u * 16 + i % 16];
      byte = i < 16 ? static_cast<uint8_t>((byte & 0xf0) | v) : static_cast<uint8_t>((byte & 0x0f) | v << 4);
    } else {
      blk[u * 32 + i] = static_cast<uint8_t>(v);
    }
  }
  if (!s.fast_mode) {
    for (size_t t = 0; t < s.sign_len; ++t) {
      blk[s.signs_offset + ScanShape::kBlockCodes * t + i] = rec[records_.packed_len + t];
    }
    std::memcpy(blk + s.gamma_offset + 4 * i, rec + records_.gamma_offset(), 4);
  }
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

}  // namespace detail

void scan_layout_scores(const ProdQuantizer& q, const PreparedQuery& p, const ScanLayout& layout,
                        size_t begin, size_t end, double* out) {
  MIVO_CHECK(begin <= end && end <= layout.size(), "scan_layout_scores: range past the layout");
  const ScanShape& s = layout.shape();
  MIVO_CHECK(s.n == q.n && s.bits == q.mse_quantizer.b && s.fast_mode == q.fast_mode,
             "scan_layout_scores: layout made for another quantizer");
  const bool has_tables = s.fast_mode ? !p.scan_planes.empty()
                                      : (s.bits > 4 || p.scan_rows.size() == s.n * 16);
  MIVO_CHECK(has_tables, "scan_layout_scores: query prepared without the scan tables");
  const detail::ScanBlockKernel kernel = detail::scan_kernel_for(active_kernel_level(), s);
  constexpr size_t kCodes = ScanShape::kBlockCodes;
  alignas(64) float scores[kCodes];
  const size_t last_block = (end + kCodes - 1) / kCodes;
  // About 16 KiB ahead: far enough to cover the memory latency at the pace a
  // block is scored, near enough to stay in the second-level cache.
  const size_t ahead_blocks = std::max<size_t>(1, 16384 / s.block_bytes);
  for (size_t b = begin / kCodes; b * kCodes < end; ++b) {
    // Blocks far from the caches arrive faster when asked for a block ahead
    // than from the hardware prefetcher alone, which stops at page bounds and
    // keeps only a few streams.
    if (b + ahead_blocks < last_block) {
      const uint8_t* ahead = layout.block(b + ahead_blocks);
      for (size_t at = 0; at < s.block_bytes; at += 64) __builtin_prefetch(ahead + at, 0, 2);
    }
    kernel(p, s, layout.block(b), scores);
    const size_t first = std::max(begin, b * kCodes);
    const size_t last = std::min(end, (b + 1) * kCodes);
    for (size_t slot = first; slot < last; ++slot) {
      out[slot - begin] = layout.live(slot) ? static_cast<double>(scores[slot - b * kCodes])
                                            : -std::numeric_limits<double>::infinity();
    }
  }
}

}  // namespace mivo
