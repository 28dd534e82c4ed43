#include "storage/ivf/ivf_probe_data.h"

#include <algorithm>
#include <cstring>

#include "common/parallel.h"
#include "quantizer/code_record.h"
#include "quantizer/prod.h"
#include "storage/ivf/ivf_build.h"

namespace mivo {

std::unique_ptr<IvfProbeData> IvfProbeData::make(const ProdQuantizer& quantizer, const IvfIndex& index,
                                                 const uint8_t* records, size_t record_count) {
  auto out = std::make_unique<IvfProbeData>();
  IvfProbeData& d = *out;
  // decode() and the build guarantee k * dim centre values and k lists; the
  // minimum keeps a hand-made index inside what it holds.
  d.k_ = std::min<uint64_t>(index.n_clusters, index.lists.size());
  d.width_ = std::min<uint64_t>(index.dim, quantizer.n);
  if (index.dim != 0) d.k_ = std::min<uint64_t>(d.k_, index.centroids.size() / index.dim);
  d.by_coord_ = ivf_centres_by_coord(index.centroids, d.k_, index.dim, d.width_);
  if (!ScanLayout::supports(quantizer)) return out;

  constexpr size_t kBlock = ScanShape::kBlockCodes;
  d.list_start_.resize(d.k_);
  d.list_size_.resize(d.k_);
  size_t positions = 0;
  for (uint64_t c = 0; c < d.k_; ++c) {
    d.list_start_[c] = positions;
    size_t size = 0;
    for (const uint32_t slot : index.lists[c]) size += slot < record_count ? 1 : 0;
    d.list_size_[c] = size;
    d.listed_ += size;
    positions += (size + kBlock - 1) / kBlock * kBlock;
  }
  d.layout_ = std::make_unique<ScanLayout>(quantizer);
  d.layout_->resize(positions);
  d.norms_.assign(positions, 0.0f);
  d.pos_slot_.assign(positions, kNoSlot);
  d.slot_pos_.assign(index.slot_to_list.size(), kNoSlot);
  const CodeRecordLayout rec = CodeRecordLayout::of(quantizer);
  const size_t stride = static_cast<size_t>(rec.stride());
  d.norm_offset_ = static_cast<size_t>(rec.norm_offset());
  // One list per task: lists start on blocks of their own, and a store into
  // a position inside the layout writes only its own block and live flag.
  parallel_for_ranges(0, d.k_, 1, [&](size_t b, size_t e) {
    for (size_t c = b; c < e; ++c) {
      size_t pos = d.list_start_[c];
      for (const uint32_t slot : index.lists[c]) {
        if (slot >= record_count) continue;
        const uint8_t* r = records + size_t{slot} * stride;
        d.layout_->store(pos, {r, stride});
        std::memcpy(&d.norms_[pos], r + d.norm_offset_, 4);
        d.pos_slot_[pos] = slot;
        if (slot < d.slot_pos_.size()) d.slot_pos_[slot] = static_cast<uint32_t>(pos);
        ++pos;
      }
    }
  });
  return out;
}

void IvfProbeData::store(uint32_t slot, std::span<const uint8_t> record) {
  if (layout_ == nullptr || slot >= slot_pos_.size() || slot_pos_[slot] == kNoSlot) return;
  const size_t pos = slot_pos_[slot];
  layout_->store(pos, record);
  std::memcpy(&norms_[pos], record.data() + norm_offset_, 4);
}

void IvfProbeData::remove(uint32_t slot) {
  if (layout_ == nullptr || slot >= slot_pos_.size() || slot_pos_[slot] == kNoSlot) return;
  layout_->remove(slot_pos_[slot]);
}

size_t IvfProbeData::memory_bytes() const {
  size_t bytes = by_coord_.size() * sizeof(float);
  if (layout_ != nullptr) bytes += layout_->memory_bytes() + layout_->size();  // blocks and live flags
  bytes += norms_.size() * sizeof(float) + pos_slot_.size() * sizeof(uint32_t) +
           slot_pos_.size() * sizeof(uint32_t) + (list_start_.size() + list_size_.size()) * sizeof(size_t);
  return bytes;
}

}  // namespace mivo
