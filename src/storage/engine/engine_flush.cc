// Engine::flush and the segment compaction it may start.
//
// Order matters for a killed process: the segment first, then live-file
// compaction (committed by its marker), the synced record files and every
// state file (metadata, text index, id pool), and only then is wal.log cut
// back to its header. Until that last step the log still holds every write
// since the previous flush, and replaying it over state files that already
// hold some of them is harmless: replay applies each entry by id.
#include <utility>
#include <vector>

#include "storage/compaction.h"
#include "storage/crash_point.h"
#include "storage/engine/engine.h"
#include "storage/segment.h"
#include "storage/storage_backend.h"

namespace mivo {

Status Engine::flush() {
  if (pending_entries.empty() && !flush_unfinished) return ok_status();
  MIVO_TRY(check_open());

  if (!pending_entries.empty()) {
    std::vector<SegmentRecord> records;
    records.reserve(pending_entries.size());
    for (const WalEntry& e : pending_entries) records.push_back(SegmentRecord{e.id, e.deleted});
    // The entries stay buffered until their segment is written, so a failed
    // write is retried by the next flush.
    MIVO_ASSIGN_OR_RETURN(SegmentInfo info, write_segment(*backend, segments.next_name(), records));
    segments.add(std::move(info));
    // Metadata updates alone rewrite no code: the graph stays in use.
    if (pending_entries.size() > pending_metadata_updates) graph_drop_unfinished = true;
    pending_entries.clear();
    pending_metadata_updates = 0;
    flush_unfinished = true;
    crash_point("flush.after_segment");
  }

  if (needs_compaction) {
    MIVO_TRY(compact_live_files());
    needs_compaction = false;
    crash_point("flush.after_compaction");
  }

  MIVO_TRY(live_codes.flush());
  if (live_vraw) MIVO_TRY(live_vraw->flush());
  crash_point("flush.after_sync");
  MIVO_TRY(metadata.flush());
  crash_point("flush.after_metadata");
  MIVO_TRY(bm25.flush());
  crash_point("flush.after_bm25");
  MIVO_TRY(persist_id_pool());
  crash_point("flush.after_id_pool");
  // Every state file now holds what the log protected.
  MIVO_TRY(Wal::truncate(wal.path()));
  crash_point("flush.after_wal_truncate");
  MIVO_TRY(mirror_record_files());

  // New slots are not graph nodes: the graph is out of use until the next build.
  if (graph_drop_unfinished) {
    graph_ids.slots.clear();
    graph_ids.dirty = true;
    manifest.index_state.reset();
    graph_drop_unfinished = false;
  }
  manifest.vector_count = id_pool.live_count();
  if (segments.segments().size() >= kFlushCompactionSegments) MIVO_TRY(compact_segments());
  MIVO_TRY(maybe_persist_state(false));
  flush_unfinished = false;
  return ok_status();
}

Status Engine::compact_segments() { return mivo::compact_segments(segments, id_pool); }

Status Engine::mirror_record_files() {
  // The backend rooted at the collection directory holds these very files.
  if (backend_is_local_dir) return ok_status();
  MIVO_ASSIGN_OR_RETURN(std::string codes, read_file(join_path(dir, "live_codes.bin")));
  MIVO_TRY(backend->put("live_codes.bin", codes));
  if (live_vraw) {
    MIVO_ASSIGN_OR_RETURN(std::string vectors, read_file(join_path(dir, "live_vectors.bin")));
    MIVO_TRY(backend->put("live_vectors.bin", vectors));
  }
  return ok_status();
}

}  // namespace mivo
