// IvfProbeData: what a probe of the IVF index reads besides the index itself.
//
//   - The centres coordinate-major (value j of centre c at j * k + c), so the
//     centres are scored several at a time, each still summed in coordinate
//     order from -0.0: the same bits as scoring them row by row.
//   - The codes of every list in the scan layout (scan_layout.h), list after
//     list, each list starting on a block of its own, so a probed list is
//     scored by the block kernels like a run of the exhaustive scan. Entry i
//     of list c (the index's lists[c][i]) is at position list_begin(c) + i;
//     beside the codes, per position, the slot's record norm.
//
// The record file stays the store of record: the copy is made from it and
// kept in step by store() and remove(), which the engine calls for every code
// it writes or deletes. Only slots listed at the build have a position; a
// slot written later belongs to no list, as in the index itself.
//
// The copy reads the index it was made for (its lists and slot table) for as
// long as it lives: whoever replaces or drops that index drops the copy.
// Not thread-safe for writers; any number of probes may read it at once while
// nobody writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quantizer/scan_layout.h"
#include "storage/ivf/ivf_index.h"

namespace mivo {

struct ProdQuantizer;

namespace detail {
// One block's sign distances (see IvfProbeData::sign_distances): `unit_masks`
// holds per unit of the block the query's sign bits at the unit's top-bit
// positions, in both nibbles of a byte (b <= 4) or in bit 7 (b = 8), the
// byte repeated unit_bytes times (as many bytes as the block's units);
// `top` the top-bit positions alike. The AVX2 body gives the portable body's
// counts; only call it when use_avx2() is true.
void ivf_sign_distances_portable(const ScanShape& shape, const uint8_t* block, const uint8_t* unit_masks,
                                 uint8_t top, uint32_t* out);
void ivf_sign_distances_avx2(const ScanShape& shape, const uint8_t* block, const uint8_t* unit_masks,
                             uint8_t top, uint32_t* out);
}  // namespace detail

class IvfProbeData {
 public:
  // Made from the index and `record_count` code records (slot s at records +
  // s * stride of the quantizer's record layout; null when record_count is
  // 0). A listed slot at or past record_count holds nothing live. The codes are
  // copied only when the quantizer's codes have a scan layout
  // (ScanLayout::supports); otherwise has_codes() is false. Parallel on the
  // worker pool.
  static std::unique_ptr<IvfProbeData> make(const ProdQuantizer& quantizer, const IvfIndex& index,
                                            const uint8_t* records, size_t record_count);

  // The centres coordinate-major: width() rows of centres() values, value j
  // of centre c at j * centres() + c.
  std::span<const float> centres_by_coord() const { return by_coord_; }
  uint64_t centres() const { return k_; }
  // Coordinates per centre held (the index's dim, at most the quantizer's n).
  uint64_t width() const { return width_; }

  bool has_codes() const { return layout_ != nullptr; }
  // REQUIRES: has_codes().
  const ScanLayout& layout() const { return *layout_; }
  // The norm of the slot at each position, as its record holds it (0 for
  // padding).
  const float* norms() const { return norms_.data(); }
  // Positions [begin, end) of list c's slots, in the list's order.
  size_t list_begin(size_t c) const { return list_start_[c]; }
  size_t list_end(size_t c) const { return list_start_[c] + index_->lists[c].size(); }
  // The slots of list c, position list_begin(c) + i holding entry i.
  std::span<const uint32_t> list_slots(size_t c) const { return index_->lists[c]; }

  // The record now stored for `slot` (a write): copied into its position when
  // the slot has one; a record whose deleted byte is set removes it instead.
  void store(uint32_t slot, std::span<const uint8_t> record);
  // The slot was deleted: its position, if any, holds nothing live.
  void remove(uint32_t slot);
  // The position of a listed slot, or none.
  std::optional<size_t> position(uint32_t slot) const;

  // Sign distances, the exhaustive scan's sign prefilter distance, read from
  // the copy: per code of blocks [first_block, last_block), the number of
  // coordinates j whose index's top bit differs from sign_bits[j] (1 where
  // the rotated query's value is >= 0, else 0; n values), into out[32 (b -
  // first_block) + i] for code i of block b. Codes of b bits (1, 2, 4 or 8
  // only: sign_distances_supported()); empty positions count their zeros.
  bool sign_distances_supported() const;
  void sign_distances(std::span<const uint8_t> sign_bits, size_t first_block, size_t last_block,
                      uint32_t* out) const;

  // Bytes held: codes, norms, list starts and the centres.
  size_t memory_bytes() const;

 private:
  const IvfIndex* index_ = nullptr;
  uint64_t k_ = 0;
  uint64_t width_ = 0;
  std::vector<float> by_coord_;
  std::unique_ptr<ScanLayout> layout_;
  size_t norm_offset_ = 0;
  std::vector<float> norms_;
  std::vector<size_t> list_start_;
};

}  // namespace mivo
