/*
 * Builds and maintains the probe-side copy of an IVF index: the centres transposed for scoring
 * several at once, and each list's code records packed into a scan layout with every list padded
 * to whole blocks. make() computes each list's start position, then fills the lists in parallel
 * from the record file. position() maps a slot to its place through the index's slot table and a
 * binary search in its sorted list; store() and remove() use it to keep the copy in step.
 * sign_distances() builds per-unit query masks once, then runs a block kernel (AVX2 when
 * available) over a range of blocks.
 */
#include "storage/ivf/ivf_probe_data.h"

#include <algorithm>
#include <cstring>

#include "common/cpu_features.h"
#include "common/error.h"
#include "common/parallel.h"
#include "quantizer/code_record.h"
#include "quantizer/prod.h"
#include "storage/ivf/ivf_build.h"

namespace mivo {

std::unique_ptr<IvfProbeData> IvfProbeData::make(const ProdQuantizer& quantizer, const IvfIndex& index,
                                                 const uint8_t* records, size_t record_count) {
  auto out = std::make_unique<IvfProbeData>();
  IvfProbeData& d = *out;
  // Only a pointer is kept, so the index must outlive the copy.
  d.index_ = &index;
  // decode() and the build guarantee k * dim centre values and k lists; the
  // minimum keeps a hand-made index inside what it holds.
  d.k_ = std::min<uint64_t>(index.n_clusters, index.lists.size());
  // width_ never exceeds either the index's dim or the quantizer's n.
  d.width_ = std::min<uint64_t>(index.dim, quantizer.n);
  // Caps k_ at the number of whole centroid rows: 10 values at dim 4 allow at most 2 centres.
  if (index.dim != 0) d.k_ = std::min<uint64_t>(d.k_, index.centroids.size() / index.dim);
  d.by_coord_ = ivf_centres_by_coord(index.centroids, d.k_, index.dim, d.width_);
  // Without a scan layout only the centres are kept: has_codes() is false and position() gives
  // none for every slot.
  if (!ScanLayout::supports(quantizer)) return out;

  constexpr size_t kBlock = ScanShape::kBlockCodes;
  d.list_start_.resize(d.k_);
  size_t positions = 0;
  for (uint64_t c = 0; c < d.k_; ++c) {
    d.list_start_[c] = positions;
    // Each list is rounded up to whole blocks. With 32-code blocks, lists of 5, 0 and 33 slots
    // start at 0, 32 and 32, and take 96 positions in all.
    positions += (index.lists[c].size() + kBlock - 1) / kBlock * kBlock;
  }
  d.layout_ = std::make_unique<ScanLayout>(quantizer);
  d.layout_->resize(positions);
  // Padding positions, and listed slots with no record, keep norm 0.
  d.norms_.assign(positions, 0.0f);
  const CodeRecordLayout rec = CodeRecordLayout::of(quantizer);
  const size_t stride = static_cast<size_t>(rec.stride());
  d.norm_offset_ = static_cast<size_t>(rec.norm_offset());
  // One list per task: lists start on blocks of their own, and a store into
  // a position inside the layout writes only its own block and live flag.
  parallel_for_ranges(0, d.k_, 1, [&](size_t b, size_t e) {
    for (size_t c = b; c < e; ++c) {
      size_t pos = d.list_start_[c];
      for (const uint32_t slot : index.lists[c]) {
        // A listed slot at or past record_count is skipped but still uses its position, so later
        // entries stay at list_start_[c] + i.
        if (slot < record_count) {
          const uint8_t* r = records + size_t{slot} * stride;
          d.layout_->store(pos, {r, stride});
          // The norm is copied as 4 raw bytes because the record offers no float alignment.
          std::memcpy(&d.norms_[pos], r + d.norm_offset_, 4);
        }
        ++pos;
      }
    }
  });
  return out;
}

std::optional<size_t> IvfProbeData::position(uint32_t slot) const {
  if (layout_ == nullptr || slot >= index_->slot_to_list.size()) return std::nullopt;
  const uint32_t c = index_->slot_to_list[slot];
  // This test also rejects kNoList, which is far above any k_.
  if (c >= k_) return std::nullopt;  // no list (or one past the centres held)
  const std::vector<uint32_t>& list = index_->lists[c];
  // decode() keeps lists strictly ascending, which makes a binary search valid; the slot's
  // position is its list's start plus its index in the list.
  const auto at = std::lower_bound(list.begin(), list.end(), slot);
  if (at == list.end() || *at != slot) return std::nullopt;
  return list_start_[c] + static_cast<size_t>(at - list.begin());
}

void IvfProbeData::store(uint32_t slot, std::span<const uint8_t> record) {
  const std::optional<size_t> pos = position(slot);
  if (!pos) return;
  layout_->store(*pos, record);
  // The record must span at least norm_offset_ + 4 bytes, as a full record does.
  std::memcpy(&norms_[*pos], record.data() + norm_offset_, 4);
}

void IvfProbeData::remove(uint32_t slot) {
  if (const std::optional<size_t> pos = position(slot)) layout_->remove(*pos);
}

bool IvfProbeData::sign_distances_supported() const {
  if (layout_ == nullptr) return false;
  const uint64_t b = layout_->shape().bits;
  // The AVX2 body sums in 16 bits.
  return (b == 1 || b == 2 || b == 4 || b == 8) && layout_->shape().n <= 65535;
}

void IvfProbeData::sign_distances(std::span<const uint8_t> sign_bits, size_t first_block, size_t last_block,
                                  uint32_t* out) const {
  // The query must have exactly n sign values, and the block range must end inside the layout.
  MIVO_CHECK(sign_distances_supported() && sign_bits.size() == layout_->shape().n && last_block <= layout_->blocks(),
             "IvfProbeData::sign_distances: unsupported width, wrong query length or blocks past the copy");
  const ScanShape& s = layout_->shape();
  const unsigned b = static_cast<unsigned>(s.bits);
  // Per unit, the query's bits at the top bit of each of its coordinates.
  uint8_t top = 0;
  // top sets the highest bit of each b-bit field in a byte: for b = 2 and unit_coords = 2 that is
  // bits 1 and 3 (0x0A), which the nibble case mirrors to 0xAA; for b = 8 and one coordinate it is
  // bit 7.
  for (size_t c = 0; c < s.unit_coords; ++c) top |= static_cast<uint8_t>(1u << (b * c + b - 1));
  std::vector<uint8_t> masks(s.units, 0);
  for (size_t u = 0; u < s.units; ++u) {
    uint8_t m = 0;
    for (size_t c = 0; c < s.unit_coords; ++c) {
      const size_t j = u * s.unit_coords + c;
      // A sign bit of 1 sets the field's top bit, so XOR with a code's byte leaves a 1 exactly
      // where the code's top bit differs. Positions past n stay 0.
      if (j < sign_bits.size() && sign_bits[j] != 0) m |= static_cast<uint8_t>(1u << (b * c + b - 1));
    }
    // In the nibble layout the low nibble holds codes 0..15 and the high nibble codes 16..31, so
    // the mask is needed in both.
    masks[u] = s.nibbles() ? static_cast<uint8_t>(m | m << 4) : m;
  }
  // Each unit's mask repeated over the unit's bytes, so the kernels load it.
  std::vector<uint8_t> expanded(s.units * s.unit_bytes);
  for (size_t u = 0; u < s.units; ++u) std::fill_n(expanded.begin() + u * s.unit_bytes, s.unit_bytes, masks[u]);
  if (s.nibbles()) top = static_cast<uint8_t>(top | top << 4);
  // The kernel is chosen once per call, not once per block.
  const auto kernel = use_avx2() ? &detail::ivf_sign_distances_avx2 : &detail::ivf_sign_distances_portable;
  for (size_t blk = first_block; blk < last_block; ++blk) {
    // Each block writes kBlockCodes counts, placed relative to first_block.
    kernel(s, layout_->block(blk), expanded.data(), top, out + (blk - first_block) * ScanShape::kBlockCodes);
  }
}

namespace detail {

void ivf_sign_distances_portable(const ScanShape& s, const uint8_t* block, const uint8_t* unit_masks, uint8_t top,
                                 uint32_t* out) {
  for (size_t i = 0; i < ScanShape::kBlockCodes; ++i) {
    uint32_t count = 0;
    for (size_t u = 0; u < s.units; ++u) {
      uint8_t x;
      if (s.nibbles()) {
        // A nibble unit has 16 bytes, and code i uses byte i % 16: code 20 reads byte 4 and takes
        // its high nibble.
        const uint8_t byte = block[u * 16 + i % 16];
        x = static_cast<uint8_t>((byte ^ unit_masks[u * 16]) & top);
        x = i < 16 ? x & 15 : x >> 4;
      } else {
        // A byte unit has 32 bytes, one per code.
        x = static_cast<uint8_t>((block[u * 32 + i] ^ unit_masks[u * 32]) & top);
      }
      // Each pass clears the lowest set bit, so the loop runs once per differing top bit.
      for (; x != 0; x &= static_cast<uint8_t>(x - 1)) ++count;
    }
    out[i] = count;
  }
}

}  // namespace detail

size_t IvfProbeData::memory_bytes() const {
  size_t bytes = by_coord_.size() * sizeof(float);
  if (layout_ != nullptr) bytes += layout_->memory_bytes() + layout_->size();  // blocks and live flags
  bytes += norms_.size() * sizeof(float) + list_start_.size() * sizeof(size_t);
  return bytes;
}

}  // namespace mivo
