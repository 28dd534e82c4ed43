/*
 * Keeps an in-memory list of the backend's segments and the next unused segment number. open scans
 * every key, reads the record count from the header of each segment-like object and sorts the list
 * by name. add, forget and delete_all keep the list in step with later writes and removals.
 */
#include "storage/segment_manager.h"

#include <algorithm>
#include <string_view>

#include "common/coding.h"
#include "storage/segment_format.h"
#include "storage/storage_backend.h"

namespace mivo {

namespace fmt = segment_format;

namespace {
// Looser than parse_segment_number: any key with the prefix and suffix counts. A key without a
// number is still listed but does not move next_.
bool is_segment_key(std::string_view key) {
  return key.size() >= fmt::kNamePrefix.size() && key.size() >= fmt::kNameSuffix.size() &&
         key.substr(0, fmt::kNamePrefix.size()) == fmt::kNamePrefix &&
         key.substr(key.size() - fmt::kNameSuffix.size()) == fmt::kNameSuffix;
}
}  // namespace

void SegmentManager::move_next_past(uint64_t number) {
  // The largest number has no successor; `next` then stays where it is.
  if (number != UINT64_MAX) next_ = std::max(next_, number + 1);
}

Result<SegmentManager> SegmentManager::open(std::shared_ptr<StorageBackend> backend) {
  SegmentManager m(std::move(backend));
  MIVO_ASSIGN_OR_RETURN(std::vector<std::string> keys, m.backend_->list(""));
  for (const std::string& key : keys) {
    if (!is_segment_key(key)) continue;
    MIVO_ASSIGN_OR_RETURN(std::string bytes, m.backend_->get(key));
    // An object shorter than the count field is left out of the list, yet its number still
    // advances next_. Records are not decoded here; only the header count is read.
    if (bytes.size() >= fmt::kCountSize) {
      const bool has_magic = bytes.size() >= fmt::kHeaderSize &&
                             std::string_view(bytes).substr(fmt::kCountSize, 4) == fmt::kMagic;
      m.segments_.push_back(SegmentInfo{key, load_u64(bytes.data()), has_magic});
    }
    if (auto number = parse_segment_number(key)) m.move_next_past(*number);
  }
  // Zero-padding makes name order match numeric order while numbers fit in eight digits.
  std::stable_sort(m.segments_.begin(), m.segments_.end(),
                   [](const SegmentInfo& a, const SegmentInfo& b) { return a.name < b.name; });
  return m;
}

void SegmentManager::add(SegmentInfo info) {
  if (auto number = parse_segment_number(info.name)) {
    move_next_past(*number);
  } else if (next_ != UINT64_MAX) {
    ++next_;
  }
  segments_.push_back(std::move(info));
}

void SegmentManager::forget(const std::vector<std::string>& names) {
  // Only the in-memory list changes; the backend keeps the objects.
  std::erase_if(segments_, [&](const SegmentInfo& s) {
    return std::find(names.begin(), names.end(), s.name) != names.end();
  });
}

void SegmentManager::delete_all() {
  // Remove failures are ignored, and the list is cleared anyway.
  for (const SegmentInfo& s : segments_) (void)backend_->remove(s.name);
  segments_.clear();
}

}  // namespace mivo
