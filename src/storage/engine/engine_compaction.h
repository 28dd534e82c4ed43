// Live-file compaction's commit protocol. The renumbered collection (record
// files, live_ids.bin, metadata files, bm25.idx) is first written whole into
// the staging directory dir/live_compaction/. Writing its marker file COMMIT
// (replaced whole, so it exists complete or not at all) is the one step that
// commits the compaction; afterwards the staged files are renamed over the
// live ones, the files the marker lists are removed with metadata.wal (whose
// records name the old slots), and the staging directory goes last.
//
// A process killed anywhere leaves either no marker (the old collection is
// whole; the staged files are discarded) or the marker (the new collection is
// whole in the staging directory and the live directory together; finishing
// the renames completes it). Every step is safe to run again.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace mivo {

inline constexpr std::string_view kLiveCompactionDir = "live_compaction";
inline constexpr std::string_view kLiveCompactionMarker = "COMMIT";

// Run by open before any collection file is read: finishes a committed
// compaction or discards an uncommitted one. Nothing when there is none.
Status settle_live_compaction(const std::string& dir);

}  // namespace mivo
