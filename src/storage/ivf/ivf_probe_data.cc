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
  d.index_ = &index;
  // decode() and the build guarantee k * dim centre values and k lists; the
  // minimum keeps a hand-made index inside what it holds.
  d.k_ = std::min<uint64_t>(index.n_clusters, index.lists.size());
  d.width_ = std::min<uint64_t>(index.dim, quantizer.n);
  if (index.dim != 0) d.k_ = std::min<uint64_t>(d.k_, index.centroids.size() / index.dim);
  d.by_coord_ = ivf_centres_by_coord(index.centroids, d.k_, index.dim, d.width_);
  if (!ScanLayout::supports(quantizer)) return out;

  constexpr size_t kBlock = ScanShape::kBlockCodes;
  d.list_start_.resize(d.k_);
  size_t positions = 0;
  for (uint64_t c = 0; c < d.k_; ++c) {
    d.list_start_[c] = positions;
    positions += (index.lists[c].size() + kBlock - 1) / kBlock * kBlock;
  }
  d.layout_ = std::make_unique<ScanLayout>(quantizer);
  d.layout_->resize(positions);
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
        if (slot < record_count) {
          const uint8_t* r = records + size_t{slot} * stride;
          d.layout_->store(pos, {r, stride});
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
  if (c >= k_) return std::nullopt;  // no list (or one past the centres held)
  const std::vector<uint32_t>& list = index_->lists[c];
  const auto at = std::lower_bound(list.begin(), list.end(), slot);
  if (at == list.end() || *at != slot) return std::nullopt;
  return list_start_[c] + static_cast<size_t>(at - list.begin());
}

void IvfProbeData::store(uint32_t slot, std::span<const uint8_t> record) {
  const std::optional<size_t> pos = position(slot);
  if (!pos) return;
  layout_->store(*pos, record);
  std::memcpy(&norms_[*pos], record.data() + norm_offset_, 4);
}

void IvfProbeData::remove(uint32_t slot) {
  if (const std::optional<size_t> pos = position(slot)) layout_->remove(*pos);
}

size_t IvfProbeData::memory_bytes() const {
  size_t bytes = by_coord_.size() * sizeof(float);
  if (layout_ != nullptr) bytes += layout_->memory_bytes() + layout_->size();  // blocks and live flags
  bytes += norms_.size() * sizeof(float) + list_start_.size() * sizeof(size_t);
  return bytes;
}

}  // namespace mivo
