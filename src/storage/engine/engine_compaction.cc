// Engine::compact_live_files: rewrites the record files with the live slots
// only and renumbers every structure keyed by slot, committed by the marker
// protocol of engine_compaction.h.
#include "storage/engine/engine_compaction.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "common/file.h"
#include "common/parallel.h"
#include "quantizer/scan_layout.h"
#include "storage/bm25/bm25_file.h"
#include "storage/crash_point.h"
#include "storage/engine/engine.h"
#include "storage/engine/engine_messages.h"
#include "storage/id_pool_file.h"
#include "storage/ivf/ivf_index.h"
#include "storage/ivf/ivf_probe_data.h"
#include "storage/metadata/metadata_index.h"
#include "storage/replace_file.h"

namespace mivo {

namespace {

constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

// The names the marker lists, one per line: files of the old collection that
// the new one does not have.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Moves the staged files in and removes what the marker lists. Each step can
// run again after a kill: a file already moved is simply no longer staged.
Status roll_forward(const std::string& dir, const std::string& staging) {
  const std::string marker = join_path(staging, kLiveCompactionMarker);
  MIVO_ASSIGN_OR_RETURN(std::string listed, read_file(marker));
  MIVO_ASSIGN_OR_RETURN(std::vector<std::string> names, list_dir(staging));
  for (const std::string& name : names) {
    if (name == kLiveCompactionMarker) continue;
    MIVO_TRY(rename_file(join_path(staging, name), join_path(dir, name)));
    crash_point("live_compaction.after_rename");
  }
  for (const std::string& name : split_lines(listed)) MIVO_TRY(remove_file_if_exists(join_path(dir, name)));
  // Its records name the old slots; the staged metadata.bin holds them all.
  MIVO_TRY(remove_file_if_exists(join_path(dir, "metadata.wal")));
  crash_point("live_compaction.before_marker_removal");
  MIVO_TRY(remove_file_if_exists(marker));
  return remove_tree_if_exists(staging);
}

// Copies `count` records, record i from slot old_slots[i] of `from`.
Status stage_records(const std::string& path, const LiveRecordFile& from, const std::vector<uint32_t>& old_slots) {
  MIVO_ASSIGN_OR_RETURN(LiveRecordFile out, LiveRecordFile::open(path, from.stride()));
  MIVO_TRY(out.clear());
  MIVO_TRY(out.truncate_to(old_slots.size()));
  const uint64_t stride = from.stride();
  for (size_t i = 0; i < old_slots.size(); ++i) std::memcpy(out.record(i), from.record(old_slots[i]), stride);
  MIVO_TRY(out.flush());
  out.unmap();
  return ok_status();
}

// Removes the staging directory of a run that fails before its commit, so a
// full disk is not left fuller by a half-staged copy of the collection.
class StagingCleanup {
 public:
  explicit StagingCleanup(std::string path) : path_(std::move(path)) {}
  ~StagingCleanup() {
    if (!committed_) (void)remove_tree_if_exists(path_);
  }
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  void committed() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

// The index carried over to the new slot numbers. Renumbering keeps every
// list ascending (live slots keep their order), so each list maps straight
// across; slots that are not live drop out, and so do lists left empty.
MetadataIndex renumber_index(const MetadataIndex& old, const std::vector<uint32_t>& new_of_old) {
  auto renumber = [&new_of_old](const PostingList& list) {
    PostingList out;
    out.reserve(list.size());
    for (const uint32_t slot : list) {
      if (slot < new_of_old.size() && new_of_old[slot] != kNoSlot) out.push_back(new_of_old[slot]);
    }
    return out;
  };
  MetadataIndex index;
  index.values.reserve(old.values.size());
  for (const auto& [field, keys] : old.values) {
    IndexStringMap<PostingList> moved;
    moved.reserve(keys.size());
    for (const auto& [key, list] : keys) {
      PostingList out = renumber(list);
      if (!out.empty()) moved.emplace(key, std::move(out));
    }
    if (!moved.empty()) index.values.emplace(field, std::move(moved));
  }
  for (const auto& [field, numbers] : old.numbers) {
    std::map<uint64_t, PostingList> moved;
    for (const auto& [key, list] : numbers) {
      PostingList out = renumber(list);
      if (!out.empty()) moved.emplace_hint(moved.end(), key, std::move(out));
    }
    if (!moved.empty()) index.numbers.emplace(field, std::move(moved));
  }
  return index;
}

}  // namespace

Status settle_live_compaction(const std::string& dir) {
  const std::string staging = join_path(dir, kLiveCompactionDir);
  if (!path_exists(staging)) return ok_status();
  Status s = path_exists(join_path(staging, kLiveCompactionMarker)) ? roll_forward(dir, staging)
                                                                     : remove_tree_if_exists(staging);
  if (!s.ok()) return Error(engine_msg::compaction_journal_failed(dir, s.error().text()));
  return ok_status();
}

Status Engine::compact_live_files() {
  const std::string staging = join_path(dir, kLiveCompactionDir);
  // Leftovers of a run that failed before its commit.
  MIVO_TRY(remove_tree_if_exists(staging));

  // Structures keyed by slot that are not renumbered become wrong with the
  // new numbers: drop them before the commit, so no crash can leave them
  // beside the renumbered files. That holds for an ivf.bin not loaded too:
  // open compacts while it replays the log, before it loads the index, and
  // the slot count after compaction may equal the one the index was built
  // over, which would pass the staleness check.
  if (ivf || path_exists(join_path(dir, "ivf.bin"))) {
    ivf.reset();
    ivf_probe.reset();
    Status local = remove_file_if_exists(join_path(dir, "ivf.bin"));
    if (!local.ok()) std::fputs(engine_msg::ivf_remove_warning(local.error().text()).c_str(), stderr);
    Status remote = backend->remove("ivf.bin");
    if (!remote.ok() && remote.error().text().find("not found") == std::string::npos &&
        remote.error().text().find("NotFound") == std::string::npos) {
      std::fputs(engine_msg::ivf_backend_remove_warning(remote.error().text()).c_str(), stderr);
    }
  }
  if (!delta_ids.slots.empty()) {
    delta_ids.slots.clear();
    delta_ids.dirty = true;
  }
  if (!graph_ids.slots.empty() || manifest.index_state) {
    graph_ids.slots.clear();
    graph_ids.dirty = true;
    manifest.index_state.reset();
  }
  MIVO_TRY(maybe_persist_state(false));

  // Stage the renumbered collection: live slots ascending become 0, 1, ...
  StagingCleanup cleanup(staging);
  MIVO_TRY(create_dir_all(staging));
  std::vector<std::pair<std::string, uint32_t>> live = id_pool.live_entries();
  std::vector<uint32_t> old_slots(live.size());
  std::vector<uint32_t> new_of_old(id_pool.slot_count(), kNoSlot);
  for (size_t i = 0; i < live.size(); ++i) {
    old_slots[i] = live[i].second;
    new_of_old[live[i].second] = static_cast<uint32_t>(i);
  }

  // Two independent halves, side by side: the id pool and the record files;
  // the metadata store (entries copied, index renumbered, files written).
  IdPool new_pool;
  MetadataEntries new_entries;
  MetadataIndex new_index;
  Status records_staged = ok_status();
  Status metadata_staged = ok_status();
  parallel_join(
      [&] {
        records_staged = [&]() -> Status {
          for (size_t i = 0; i < live.size(); ++i) {
            MIVO_ASSIGN_OR_RETURN(const uint32_t slot, new_pool.get_or_insert(live[i].first));
            MIVO_CHECK(slot == i, "compact_live_files: the new pool must number the live ids in order");
          }
          MIVO_ASSIGN_OR_RETURN(std::string pool_bytes, encode_id_pool(new_pool));
          MIVO_TRY(replace_file(join_path(staging, "live_ids.bin"), pool_bytes));
          MIVO_TRY(stage_records(join_path(staging, "live_codes.bin"), live_codes, old_slots));
          crash_point("live_compaction.after_codes");
          if (live_vraw) MIVO_TRY(stage_records(join_path(staging, "live_vectors.bin"), *live_vraw, old_slots));
          return ok_status();
        }();
      },
      [&] {
        parallel_join(
            [&] {
              new_entries.reserve(metadata.size());
              for (const auto& [slot, m] : metadata.entries()) {
                if (slot < new_of_old.size() && new_of_old[slot] != kNoSlot) new_entries.emplace(new_of_old[slot], m);
              }
            },
            [&] { new_index = renumber_index(metadata.index(), new_of_old); });
        metadata_staged = MetadataStore::write_files(join_path(staging, "metadata.bin"), new_entries, new_index);
      });
  MIVO_TRY(records_staged);
  MIVO_TRY(metadata_staged);
  live.clear();
  live.shrink_to_fit();
  crash_point("live_compaction.after_metadata");

  // The text index moves with the slots: renumbering keeps each posting
  // list ascending, so the postings carry over without analysing any text
  // again. Postings of dead slots are dropped.
  {
    TermPostingMap postings;
    postings.reserve(bm25.postings().size());
    for (const auto& [term, list] : bm25.postings()) {
      TermPostings moved;
      for (const Posting& p : list) {
        if (p.slot < new_of_old.size() && new_of_old[p.slot] != kNoSlot)
          moved.push_back(Posting{new_of_old[p.slot], p.tf});
      }
      if (!moved.empty()) postings.emplace(term, std::move(moved));
    }
    DocLengthMap lengths;
    uint64_t total = 0;
    for (const auto& [slot, len] : bm25.doc_lengths()) {
      if (slot < new_of_old.size() && new_of_old[slot] != kNoSlot) {
        lengths.emplace(new_of_old[slot], len);
        total += len;
      }
    }
    MIVO_TRY(replace_file(join_path(staging, "bm25.idx"),
                          encode_bm25_file(bm25.recorded_config(), postings, lengths, total)));
  }

  // Files of the old collection that the new one lacks.
  std::string remove_list;
  if (!path_exists(join_path(staging, "metadata.docs.zst"))) remove_list += "metadata.docs.zst\n";
  crash_point("live_compaction.before_commit");
  MIVO_TRY(replace_file(join_path(staging, kLiveCompactionMarker), remove_list));
  cleanup.committed();
  crash_point("live_compaction.after_commit");

  // Committed: from here on the files describe the new collection. A failure
  // now cannot be undone in memory, so it leaves the engine unusable until a
  // reopen finishes the roll-forward.
  const uint64_t code_stride_bytes = live_codes.stride();
  live_codes.unmap();
  if (live_vraw) live_vraw->unmap();
  auto fail = [this](const Error& e) -> Status {
    unusable_reason = e.text();
    scan_layout.reset();  // numbered by the old slots
    scan_norms = {};
    l2_lengths.reset();
    return Error(e.text());
  };
  if (Status s = roll_forward(dir, staging); !s.ok()) return fail(s.error());
  {
    Result<LiveRecordFile> codes = LiveRecordFile::open(join_path(dir, "live_codes.bin"), code_stride_bytes);
    if (!codes.ok()) return fail(codes.error());
    live_codes = std::move(codes).value();
  }
  if (live_vraw) {
    Result<LiveRecordFile> vecs = LiveRecordFile::open(join_path(dir, "live_vectors.bin"), vector_stride());
    if (!vecs.ok()) return fail(vecs.error());
    *live_vraw = std::move(vecs).value();
  }
  id_pool = std::move(new_pool);
  live_codes.set_len(id_pool.slot_count());
  if (live_vraw) live_vraw->set_len(id_pool.slot_count());
  // Every slot moved. A closing engine has dropped its layout already.
  l2_lengths.reset();
  if (scan_layout) rebuild_scan_layout();
  // metadata.wal is gone already; a failure here only leaves the store dirty.
  (void)metadata.adopt_written(std::move(new_entries), std::move(new_index));
  const AnalyzerConfig config = bm25.recorded_config();
  bm25 = Bm25Index::open(join_path(dir, "bm25.idx"), config);
  if (bm25.doc_lengths().empty()) {
    for (const auto& [slot, m] : metadata.entries()) {
      if (m.document && !m.document->empty()) bm25.index_document(slot, *m.document);
    }
  }
  return ok_status();
}

}  // namespace mivo
