/*
 * Merges the listed segment files into one segment of live ids, and sets out each step in a state
 * object in the backend so that an interrupted merge can be settled later. compact_segments
 * collects the old names and the sorted live ids and records the "prepared" phase. It then hands
 * off to commit_compaction, which stores the segment under a ".tmp" name, renames it, deletes the
 * old segments and records "committed". After that the segment list is swapped and the state
 * object is deleted. recover_compaction runs on its own: it deletes leftover ".tmp" keys and then
 * uses the state to keep or discard the new segment.
 */
#include "storage/compaction.h"

#include <algorithm>
#include <string_view>

#include "storage/compaction_state.h"
#include "storage/id_pool.h"
#include "storage/segment_manager.h"
#include "storage/storage_backend.h"

namespace mivo {

namespace {

constexpr std::string_view kTmpSuffix = ".tmp";

// A std::string copy of kCompactionStateKey, used for every put, exists, get and remove of the
// state object.
std::string state_key() { return std::string(kCompactionStateKey); }

// Each call replaces the whole state object, so only the latest phase is ever stored.
Status put_state(StorageBackend& backend, CompactionPhase phase,
                 const std::vector<std::string>& old_names, const std::string& new_name) {
  return backend.put(state_key(),
                     compaction_state_to_json(CompactionState{phase, old_names, new_name}));
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test runs first, so substr never starts past the end: "seg-3.tmp" passes, while ".tm"
  // fails as too short.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<SegmentInfo> commit_compaction(StorageBackend& backend,
                                      const std::vector<std::string>& old_names,
                                      const std::string& new_name,
                                      const std::vector<SegmentRecord>& records) {
  // For a new name X the segment is first written as "X.tmp".
  const std::string tmp = new_name + std::string(kTmpSuffix);
  // A crash during this write leaves only a ".tmp" key, which recover_compaction deletes without
  // reading it.
  MIVO_ASSIGN_OR_RETURN(SegmentInfo info, write_segment(backend, tmp, records));
  // Only a segment that write_segment finished ever appears under new_name.
  MIVO_TRY(backend.rename(tmp, new_name));
  for (const std::string& old : old_names) {
    // A new name that is also among the old names is skipped, so the fresh segment is not deleted.
    // Any failure returns while the stored phase is still "prepared".
    if (old != new_name) MIVO_TRY(backend.remove(old));
  }
  MIVO_TRY(put_state(backend, CompactionPhase::committed, old_names, new_name));
  // write_segment was given the ".tmp" name, so the returned info must be renamed to match the
  // stored key.
  info.name = new_name;
  return info;
}

Status compact_segments(SegmentManager& segments, const IdPool& pool) {
  // Fewer than kCompactionMinSegments (10) listed segments is a successful no-op.
  if (segments.segments().size() < kCompactionMinSegments) return ok_status();
  std::vector<std::string> old_names;
  old_names.reserve(segments.segments().size());
  for (const SegmentInfo& s : segments.segments()) old_names.push_back(s.name);

  std::vector<SegmentRecord> records;
  records.reserve(static_cast<size_t>(pool.live_count()));
  for (auto& [id, slot] : pool.live_entries()) records.push_back(SegmentRecord{std::move(id), false});
  // Sorting by id makes the segment's content depend only on the set of live ids, not on the order
  // the pool yields them.
  std::sort(records.begin(), records.end(),
            [](const SegmentRecord& a, const SegmentRecord& b) { return a.id < b.id; });

  const std::string new_name = segments.next_name();
  StorageBackend& backend = segments.backend();
  // "prepared" is written before any segment bytes, so every later crash leaves a state that
  // recovery can act on.
  MIVO_TRY(put_state(backend, CompactionPhase::prepared, old_names, new_name));
  // On failure this returns before forget and add, so the list keeps the old names even if some of
  // those files are already deleted.
  MIVO_ASSIGN_OR_RETURN(SegmentInfo info, commit_compaction(backend, old_names, new_name, records));
  segments.forget(old_names);
  segments.add(std::move(info));
  // The state is removed last. If the removal fails, "committed" remains, and recovery settles it
  // by deleting the state alone.
  return backend.remove(state_key());
}

Status recover_compaction(StorageBackend& backend) {
  MIVO_ASSIGN_OR_RETURN(std::vector<std::string> keys, backend.list("seg-"));
  for (const std::string& key : keys) {
    // Any ".tmp" segment is an unfinished write; a failed delete here ends recovery with that
    // error.
    if (ends_with(key, kTmpSuffix)) MIVO_TRY(backend.remove(key));
  }
  if (!backend.exists(state_key())) return ok_status();

  Result<std::string> text = backend.get(state_key());
  // A failed get becomes a failed state, so an unreadable object and unparsable JSON both lead
  // only to the state's removal.
  Result<CompactionState> state =
      text.ok() ? parse_compaction_state(*text) : Result<CompactionState>(text.error());
  // Recovery only ever deletes segment files: a state file that names anything
  // else (damaged or tampered with) must not cost the collection its manifest.
  auto is_segment = [](const std::string& name) { return parse_segment_number(name).has_value(); };
  // Example: a crash after the rename but before the old deletes leaves "prepared" with the new
  // segment present, and the old ones go. A crash before the rename leaves no new segment (its
  // ".tmp" was removed above), so the old ones stay.
  if (state.ok() && state->phase == CompactionPhase::prepared &&
      is_segment(state->new_segment_name) && backend.exists(state->new_segment_name)) {
    // The new segment replaces the old ones only when every record it counts
    // reads back intact; otherwise the old segments stay authoritative.
    Result<std::string> bytes = backend.get(state->new_segment_name);
    // Only a segment that decodes in full counts as good.
    const bool good =
        bytes.ok() && decode_segment(*bytes, state->new_segment_name).ok();
    if (good) {
      for (const std::string& old : state->old_segment_names) {
        // Failed deletes of old segments are ignored, so one missing file does not stop the rest.
        if (old != state->new_segment_name && is_segment(old)) (void)backend.remove(old);
      }
    } else {
      (void)backend.remove(state->new_segment_name);
    }
  }
  // An unreadable state, a committed one, or a prepared one without its new
  // segment needs nothing more than the state file's removal.
  return backend.remove(state_key());
}

}  // namespace mivo
