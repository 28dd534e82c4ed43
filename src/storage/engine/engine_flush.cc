// Engine::flush and the segment compaction it may start.
//
// A flush folds the buffered entries into a segment and syncs the record
// files; wal.log still holds every write since the last snapshot, so that is
// all a killed process needs. The snapshots (metadata, text index, id pool)
// are rewritten only when the log has grown by a share of their size, so a
// flush costs in proportion to what it adds, not to the collection.
//
// Order matters for a killed process: the segment first, then live-file
// compaction (committed by its marker), the synced record files and every
// snapshot, and only then is wal.log cut back to its header. Until that last
// step the log still holds every write since the previous snapshot, and
// replaying it over state files that already hold some of them is harmless:
// replay applies each entry by id, and slots are handed out in log order, so
// the replay gives every new id the slot it had.
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "storage/compaction.h"
#include "storage/crash_point.h"
#include "storage/engine/engine.h"
#include "storage/id_pool_format.h"
#include "storage/segment.h"
#include "storage/storage_backend.h"
#include "storage/wal_format.h"

namespace mivo {

namespace {

uint64_t size_or_zero(const std::string& path) {
  Result<uint64_t> size = file_size(path);
  return size.ok() ? *size : 0;
}

}  // namespace

uint64_t Engine::log_bytes_since_snapshot() const {
  Result<uint64_t> size = file_size(wal.path());
  // A log whose size cannot be read is taken as full: the snapshot that
  // follows empties it.
  if (!size.ok()) return UINT64_MAX;
  return *size > wal_format::kHeaderSize ? *size - wal_format::kHeaderSize : 0;
}

bool Engine::snapshot_due() const {
  if (snapshot_forced || snapshot_bytes < snapshot_floor_bytes) return true;
  return static_cast<double>(log_bytes_since_snapshot()) >= kSnapshotLogShare * static_cast<double>(snapshot_bytes);
}

Status Engine::flush() { return flush_steps(false); }

Status Engine::flush_with_snapshot() { return flush_steps(true); }

Status Engine::flush_steps(bool force_snapshot) {
  if (pending_entries.empty() && !flush_unfinished && !snapshot_forced) {
    if (!force_snapshot || log_bytes_since_snapshot() == 0) return ok_status();
  }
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
    // The slots were renumbered: the log's entries no longer name them.
    snapshot_forced = true;
    crash_point("flush.after_compaction");
  }

  MIVO_TRY(live_codes.flush());
  if (live_vraw) MIVO_TRY(live_vraw->flush());
  crash_point("flush.after_sync");
  if (force_snapshot || snapshot_due()) MIVO_TRY(write_snapshots());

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
  crash_point("flush.after_state");
  return ok_status();
}

Status Engine::write_snapshots() {
  // The three snapshots share no state: write them side by side. Each is
  // replaced whole through its own temporary file; the log is emptied only
  // once all three are in place.
  Status metadata_written, bm25_written, pool_written;
  parallel_join(
      [&] {
        metadata_written = metadata.flush();
        crash_point("flush.after_metadata");
      },
      [&] {
        parallel_join(
            [&] {
              bm25_written = bm25.flush();
              crash_point("flush.after_bm25");
            },
            [&] {
              pool_written = persist_id_pool();
              crash_point("flush.after_id_pool");
            });
      });
  MIVO_TRY(metadata_written);
  MIVO_TRY(bm25_written);
  MIVO_TRY(pool_written);
  // Every state file now holds what the log protected.
  MIVO_TRY(Wal::truncate(wal.path()));
  crash_point("flush.after_wal_truncate");
  MIVO_TRY(mirror_record_files());
  snapshot_forced = false;
  snapshot_bytes = measure_snapshot_bytes();
  return ok_status();
}

uint64_t Engine::measure_snapshot_bytes() const {
  uint64_t bytes = 0;
  for (const std::string* path : {&metadata.snapshot_path(), &metadata.docs_path(), &metadata.index_path()})
    bytes += size_or_zero(*path);
  bytes += size_or_zero(join_path(dir, "bm25.idx"));
  bytes += size_or_zero(join_path(dir, std::string(id_pool_format::kFileName)));
  return bytes;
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
