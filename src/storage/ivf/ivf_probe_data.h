// IvfProbeData: what a probe of the IVF index reads besides the index itself.
//
//   - The centres coordinate-major (value j of centre c at j * k + c), so the
//     centres are scored several at a time, each still summed in coordinate
//     order from -0.0: the same bits as scoring them row by row.
//   - The codes of every list in the scan layout (scan_layout.h), list after
//     list, each list starting on a block of its own, so a probed list is
//     scored by the block kernels like a run of the exhaustive scan. Beside
//     them, per position, the slot it holds and that slot's record norm.
//
// The record file stays the store of record: the copy is made from it and
// kept in step by store() and remove(), which the engine calls for every code
// it writes or deletes. Only slots listed at the build have a position; a
// slot written later belongs to no list, as in the index itself.
//
// Not thread-safe for writers; any number of probes may read it at once while
// nobody writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quantizer/scan_layout.h"
#include "storage/ivf/ivf_index.h"

namespace mivo {

struct ProdQuantizer;

class IvfProbeData {
 public:
  // pos_slot's mark for a position that holds no slot (the padding that
  // starts each list on a block of its own).
  static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

  // Made from the index and `record_count` code records (slot s at records +
  // s * stride of the quantizer's record layout; null when record_count is
  // 0). A listed slot at or past record_count gets no position. The codes are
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
  uint32_t slot_at(size_t pos) const { return pos_slot_[pos]; }
  // Positions [begin, end) of list c's slots, ascending by slot.
  size_t list_begin(size_t c) const { return list_start_[c]; }
  size_t list_end(size_t c) const { return list_start_[c] + list_size_[c]; }
  // Positions of the listed slots (not counting padding).
  size_t listed() const { return listed_; }

  // The record now stored for `slot` (a write): copied into its position when
  // the slot has one; a record whose deleted byte is set removes it instead.
  void store(uint32_t slot, std::span<const uint8_t> record);
  // The slot was deleted: its position, if any, holds nothing live.
  void remove(uint32_t slot);

  // Bytes held: codes, norms, the position tables and the centres.
  size_t memory_bytes() const;

 private:
  uint64_t k_ = 0;
  uint64_t width_ = 0;
  std::vector<float> by_coord_;
  std::unique_ptr<ScanLayout> layout_;
  size_t norm_offset_ = 0;
  std::vector<float> norms_;
  std::vector<uint32_t> pos_slot_;
  std::vector<uint32_t> slot_pos_;  // per slot below slot_to_list's length, or kNoSlot
  std::vector<size_t> list_start_;
  std::vector<size_t> list_size_;
  size_t listed_ = 0;
};

}  // namespace mivo
