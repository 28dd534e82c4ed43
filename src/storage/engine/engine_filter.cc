// Filter candidates: the live slots whose metadata matches a filter, from the
// metadata value index when the filter has a shape the index answers exactly,
// else by testing each live slot.
#include <optional>

#include "storage/engine/engine.h"
#include "storage/metadata/filter_prefilter.h"
#include "storage/metadata/metadata_filter.h"

namespace mivo {

std::optional<PostingList> Engine::prefilter(const MetadataFilter& filter, const PostingList& live) const {
  return index_prefilter(metadata.index(), filter, live);
}

PostingList Engine::retain_matching(std::span<const uint32_t> slots, const MetadataFilter& filter) const {
  const auto properties = metadata.get_many(slots);
  static const MetadataProperties kEmpty;
  PostingList out;
  for (const uint32_t slot : slots) {
    const auto it = properties.find(slot);
    if (filter_matches(it == properties.end() ? kEmpty : *it->second, filter, 0)) out.push_back(slot);
  }
  return out;
}

PostingList Engine::filter_candidates(const MetadataFilter& filter) const {
  PostingList live = id_pool.live_slots();
  // The index answers are exact (filter_prefilter.h): taken without a second
  // test.
  if (std::optional<PostingList> answer = prefilter(filter, live)) return std::move(*answer);
  return retain_matching(live, filter);
}

}  // namespace mivo
