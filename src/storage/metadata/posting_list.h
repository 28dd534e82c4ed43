// Sorted slot lists: the posting lists of the metadata value index and the
// candidate lists handed to the engine by the prefilter.
#pragma once

#include <cstdint>
#include <vector>

namespace mivo {

// Strictly ascending u32 slots, no duplicates. The empty list is valid.
using PostingList = std::vector<uint32_t>;

// The slots present in both lists, ascending. Linear merge.
PostingList posting_intersect(const PostingList& a, const PostingList& b);

// Merges `b` into `acc`; afterwards `acc` holds every slot of either list,
// ascending, without duplicates.
void posting_union(PostingList& acc, const PostingList& b);

// True when the list is strictly ascending (hence free of duplicates).
bool posting_is_strictly_ascending(const PostingList& list);

}  // namespace mivo
