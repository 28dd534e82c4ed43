// The scan layout: an in-memory copy of the codes of a collection, arranged for
// the exhaustive scan. Slots are grouped in blocks of 32; inside a block the
// codes are stored coordinate-major, so the scan kernels look up one
// coordinate (or a few) of all 32 codes with one table lookup instead of
// transposing row-per-record codes on the fly.
//
// Block layout (kBlockCodes = 32 codes, block b holds slots 32b .. 32b + 31):
//   units      U = ceil(n / c) units of c coordinates, padded with zero units
//              to a multiple of 4; a unit value holds the indices of its c
//              coordinates, coordinate uc + s at bits b*s .. b*s + b - 1.
//              c = 4 for b = 1, 2 for b = 2, 1 otherwise.
//     b <= 4:  16 bytes per unit; byte i: code i's value in the low nibble,
//              code 16 + i's in the high nibble.
//     b >= 5:  32 bytes per unit; byte i: code i's value.
//   signs      normal mode only: ceil(n/8) x 32 bytes, sign byte t of code i
//              at 32 t + i, so one 16-bit load holds byte t of two codes.
//   gamma      normal mode only: 32 f32, code i's at 4i.
//   Every block is padded to a multiple of 64 bytes. Empty and removed slots
//   hold zeros.
//
// The record file stays the store of record: the layout is rebuilt from it at
// open and after compaction, and kept up to date by store() and remove().
// Not thread-safe for writers; any number of scans may read it at once while
// nobody writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quantizer/aligned_buffer.h"
#include "quantizer/code_record.h"

namespace mivo {

struct ProdQuantizer;
struct PreparedQuery;

// The unit structure of the scan layout for n coordinates of b bits (1..8).
struct ScanShape {
  static constexpr size_t kBlockCodes = 32;

  uint64_t n = 0;
  uint64_t bits = 0;
  bool fast_mode = false;     // no signs, no gamma
  size_t unit_coords = 1;     // c
  size_t unit_bytes = 16;     // 16 (nibbles) or 32 (bytes)
  size_t units = 0;           // padded to a multiple of 4
  size_t sign_len = 0;        // ceil(n/8) in normal mode, else 0
  size_t index_bytes = 0;     // units * unit_bytes
  size_t signs_offset = 0;    // from the block start
  size_t gamma_offset = 0;
  size_t block_bytes = 0;

  static ScanShape of(uint64_t n, uint64_t bits, bool fast_mode);
  static ScanShape of(const ProdQuantizer& quantizer);
  bool nibbles() const { return bits <= 4; }
};

class ScanLayout {
 public:
  ScanLayout() = default;
  // Whether the collection's codes can have a scan layout: MSE widths 1..8
  // (wider fast-mode codes are scanned from the record file).
  static bool supports(const ProdQuantizer& quantizer);
  // An empty layout for the collection's codes. REQUIRES: supports(quantizer).
  explicit ScanLayout(const ProdQuantizer& quantizer);
  ScanLayout(const ScanShape& shape, const CodeRecordLayout& records);

  const ScanShape& shape() const { return shape_; }
  const CodeRecordLayout& record_layout() const { return records_; }
  size_t size() const { return slots_; }
  size_t blocks() const { return (slots_ + ScanShape::kBlockCodes - 1) / ScanShape::kBlockCodes; }
  // False for removed slots and for slots whose record has its deleted byte set.
  bool live(size_t slot) const { return slot < slots_ && live_[slot] != 0; }
  // The live slots of block b: bit i for slot 32 b + i.
  uint32_t live_mask(size_t b) const { return live_masks_[b]; }
  const uint8_t* block(size_t b) const { return data_.data() + b * shape_.block_bytes; }
  // Bytes held (the blocks only).
  size_t memory_bytes() const { return data_.size(); }

  // Replaces the content by `count` records (slot i at records + i * stride,
  // stride = record_layout().stride()), as read from live_codes.bin at open
  // or after compaction.
  void rebuild(const uint8_t* records, size_t count);
  // Copies one record into its slot (growing the layout when slot >= size());
  // a record whose deleted byte is set removes the slot instead.
  void store(size_t slot, std::span<const uint8_t> record);
  // Clears a slot and marks it removed; a slot past the end is ignored.
  void remove(size_t slot);
  // Grows or shrinks to `slots` slots; new slots are empty and not live.
  void resize(size_t slots);

 private:
  void write_code(size_t slot, const uint8_t* record);
  void clear_code(size_t slot);
  void set_live(size_t slot, bool live);

  ScanShape shape_;
  CodeRecordLayout records_;
  size_t slots_ = 0;
  KernelVector<uint8_t> data_;
  std::vector<uint8_t> live_;
  std::vector<uint32_t> live_masks_;  // one per block, bit i for slot 32 b + i
};

// Scores slots [begin, end) of the layout into out[0 .. end - begin): out[i]
// is bit for bit what score_ip_packed returns for slot begin + i's record on
// the active kernel level. Slots that are not live get -infinity. `prepared`
// must come from prepare_query of the quantizer the layout was made for.
// Safe to call from many threads at once on disjoint or overlapping ranges.
void scan_layout_scores(const ProdQuantizer& quantizer, const PreparedQuery& prepared,
                        const ScanLayout& layout, size_t begin, size_t end, double* out);

// What a top-list scan (scan_layout_top) hands its slots to: typically a
// bounded list of the best scores seen so far.
class ScanTopSink {
 public:
  // A score below this can no longer enter the list: -infinity while it is
  // not full; NaN rules nothing out.
  virtual double floor() const = 0;
  // The floor for the slots [first, end) of the block about to be scanned:
  // a sink whose entry test depends on the slot may rule a block out by a
  // bound of its own slots. By default floor().
  virtual double floor_in(size_t first, size_t end) const {
    (void)first;
    (void)end;
    return floor();
  }
  // Of the slots of the block from `first` whose bits `mask` holds (those
  // that reached the floor), the ones to offer, given the block's 32 kernel
  // scores before any factor: a sink whose entry test depends on the slot
  // drops the ones its own test rules out, at less than an offer costs. By
  // default all of them.
  virtual uint32_t admit(size_t first, const float* scores, uint32_t mask) const {
    (void)first;
    (void)scores;
    return mask;
  }
  // A live slot and its score (the block kernel's f32 score widened, times
  // the slot's factor).
  virtual void offer(uint32_t slot, double score) = 0;
  // A slot of the range that the layout does not hold as live: the caller
  // decides what it is worth.
  virtual void not_live(uint32_t slot) = 0;

 protected:
  ~ScanTopSink() = default;
};

// Scans slots [begin, end) of the layout for a top list: every live slot
// whose score times its factor (factors[slot], or `factor` when factors is
// null) is not below the sink's floor_in for its block's slots in range
// when the block is scanned is offered, in ascending slot order, with the
// bits scan_layout_scores gives it times the factor; slots below the floor
// may be offered too or left out. Every slot that is not live goes to
// not_live. A list fed this way ends holding what it holds when fed every
// slot. Factors must be >= 0 (a NaN factor is allowed).
// When the query's tables allow it (scan_kernels.h), a first pass over a
// block's high table bytes bounds its 32 scores from above, and only a block
// with a slot whose bound reaches the floor gets the second pass, over its
// low bytes, that completes the exact scores. Safe to call from many threads
// at once with their own sinks.
void scan_layout_top(const ProdQuantizer& quantizer, const PreparedQuery& prepared,
                     const ScanLayout& layout, size_t begin, size_t end, const float* factors,
                     double factor, ScanTopSink& sink);

}  // namespace mivo
