// Segment compaction: replaces every listed segment by one segment holding a
// record per live id, so the number of segment files stays bounded.
//
// The replacement is made crash-safe by compaction_state.json (backend only):
//   no state -> "prepared" -> new segment under "<new>.tmp" -> renamed to
//   <new> -> old segments deleted -> "committed" -> list updated -> state
//   deleted.
// recover_compaction, run at open before the segment list is built, finishes
// or undoes a compaction that stopped anywhere along that path.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/segment.h"

namespace mivo {

class IdPool;
class SegmentManager;
class StorageBackend;

// Compaction does nothing below this many listed segments.
inline constexpr size_t kCompactionMinSegments = 10;
// Flush compacts once its new segment brings the list to this many.
inline constexpr size_t kFlushCompactionSegments = 64;

// Compacts the listed segments into one named with the next number, holding
// the pool's live ids in ascending byte order, when at least 10 are listed.
// A failure leaves the list as it was (possibly naming deleted files) and
// the backend in a state recover_compaction settles.
Status compact_segments(SegmentManager& segments, const IdPool& pool);

// Stores the new segment (through "<new>.tmp" and a rename), deletes the old
// ones and records the "committed" state.
Result<SegmentInfo> commit_compaction(StorageBackend& backend,
                                      const std::vector<std::string>& old_names,
                                      const std::string& new_name,
                                      const std::vector<SegmentRecord>& records);

// Settles what an interrupted compaction left: deletes unfinished ".tmp"
// segments, then, going by compaction_state.json, keeps a verified new segment
// and deletes the old ones, or deletes an unverifiable new segment and keeps
// the old ones; the state file goes last. Damage is settled silently; only a
// failed list, a failed ".tmp" delete and a failed delete of the state file
// are returned.
Status recover_compaction(StorageBackend& backend);

}  // namespace mivo
