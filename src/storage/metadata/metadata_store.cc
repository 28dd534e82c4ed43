#include "storage/metadata/metadata_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <vector>

#include "common/coding.h"
#include "common/parallel.h"
#include "storage/metadata/metadata_files.h"
#include "storage/metadata/metadata_format.h"
#include "storage/metadata/metadata_index_file.h"
#include "storage/metadata/metadata_json.h"
#include "storage/metadata/metadata_messages.h"

namespace mivo {
namespace {

namespace fmt = metadata_format;

constexpr unsigned kFileMode = 0666;

// A whole file written through a fixed-size buffer, then renamed over its
// target.
class ReplacementFile {
 public:
  static Result<ReplacementFile> create(const std::string& tmp_path) {
    MIVO_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(tmp_path, O_WRONLY | O_CREAT | O_TRUNC, kFileMode));
    return ReplacementFile(tmp_path, std::move(fd));
  }

  Status append(std::string_view bytes) {
    if (buf_.size() + bytes.size() > fmt::kWriteBufferSize) {
      MIVO_TRY(write_all(fd_.get(), buf_));
      buf_.clear();
      if (bytes.size() >= fmt::kWriteBufferSize) return write_all(fd_.get(), bytes);
    }
    buf_.append(bytes);
    return ok_status();
  }

  Status commit(const std::string& target) {
    MIVO_TRY(write_all(fd_.get(), buf_));
    buf_.clear();
    MIVO_TRY(close_fd(fd_));
    return rename_file(tmp_path_, target);
  }

 private:
  ReplacementFile(std::string tmp_path, UniqueFd fd) : tmp_path_(std::move(tmp_path)), fd_(std::move(fd)) {
    buf_.reserve(fmt::kWriteBufferSize);
  }
  std::string tmp_path_;
  UniqueFd fd_;
  std::string buf_;
};

Status check_text_size(size_t size) {
  if (size > fmt::kMaxTextSize) return Error(metadata_msg::text_too_long(size));
  return ok_status();
}

std::string properties_json(const MetadataProperties& properties) {
  std::string json;
  json.reserve(128);
  append_properties_json(json, properties);
  return json;
}

Status append_put_record(std::string& records, uint32_t slot, const VectorMetadata& m) {
  const std::string json = properties_json(m.properties);
  MIVO_TRY(check_text_size(json.size()));
  if (m.document) MIVO_TRY(check_text_size(m.document->size()));
  append_wal_put(records, slot, json, m.document);
  return ok_status();
}

// Absent when the status query fails.
std::optional<struct stat> stat_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool older_than(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The persisted index, when it may describe the snapshot: it must decode and
// be no older than the snapshot it was written after. Read without the
// entries, so it can run beside the snapshot's decoding.
std::optional<MetadataIndex> read_index_file(const std::string& index_path, const std::string& snapshot_path) {
  const std::optional<struct stat> idx_st = stat_path(index_path);
  const std::optional<struct stat> bin_st = stat_path(snapshot_path);
  if (!idx_st || !bin_st || older_than(idx_st->st_mtim, bin_st->st_mtim)) return std::nullopt;
  Result<std::string> bytes = read_file(index_path);
  if (!bytes.ok()) return std::nullopt;
  return decode_metadata_index(*bytes);
}

// Whether the index names only slots whose properties are not empty
// (`holds[slot]` != 0). Anything else means a crash or a renumbering came
// between the two files, and the caller rebuilds. One table lookup per listed
// slot.
bool names_only_slots_with_properties(const MetadataIndex& index, const std::vector<uint8_t>& holds) {
  auto all_held = [&holds](const PostingList& list) {
    for (const uint32_t slot : list) {
      if (slot >= holds.size() || holds[slot] == 0) return false;
    }
    return true;
  };
  for (const auto& [field, keys] : index.values) {
    for (const auto& [key, list] : keys) {
      if (!all_held(list)) return false;
    }
  }
  for (const auto& [field, ordered] : index.numbers) {
    for (const auto& [key, list] : ordered) {
      if (!all_held(list)) return false;
    }
  }
  return true;
}

// Marks in `holds` (grown as needed) the slots of `entries` whose properties
// are not empty.
void mark_slots_with_properties(const MetadataEntries& entries, std::vector<uint8_t>& holds) {
  for (const auto& [slot, m] : entries) {
    if (m.properties.empty()) continue;
    if (slot >= holds.size()) holds.resize(static_cast<size_t>(slot) + 1, 0);
    holds[slot] = 1;
  }
}

// The same for snapshot texts in file order: a later text for a slot
// replaces an earlier one.
void mark_slots_with_properties(const std::vector<SnapshotText>& texts, std::vector<uint8_t>& holds) {
  uint32_t max_slot = 0;
  for (const SnapshotText& t : texts) max_slot = std::max(max_slot, t.slot);
  if (!texts.empty() && max_slot >= holds.size()) holds.resize(static_cast<size_t>(max_slot) + 1, 0);
  for (const SnapshotText& t : texts) holds[t.slot] = t.empty ? 0 : 1;
}

// Marks in `present` every slot of the snapshot texts and documents; false
// when a slot has two texts or two documents (the later one replaces the
// earlier, which only the parsed form applies).
bool mark_slots(const std::vector<SnapshotText>& texts,
                const std::vector<std::pair<uint32_t, std::string_view>>& documents, std::vector<uint8_t>& present) {
  uint32_t max_slot = 0;
  for (const SnapshotText& t : texts) max_slot = std::max(max_slot, t.slot);
  for (const auto& [slot, text] : documents) max_slot = std::max(max_slot, slot);
  present.clear();
  if (texts.empty() && documents.empty()) return true;
  present.assign(static_cast<size_t>(max_slot) + 1, 0);
  bool once = true;
  for (const SnapshotText& t : texts) {
    once = once && present[t.slot] == 0;
    present[t.slot] = 1;
  }
  for (const auto& [slot, text] : documents) {
    once = once && (present[slot] & 2) == 0;
    present[slot] |= 2;
  }
  return once;
}

// Empties every entry's properties and document over the thread pool, so
// that dropping a large store does not free millions of small blocks on one
// thread; the map's own nodes are left for its destructor.
void free_entries_in_parallel(MetadataEntries& entries) {
  constexpr size_t kSerialBelow = 1 << 14;
  if (entries.size() < kSerialBelow) return;
  parallel_for_ranges(0, entries.bucket_count(), 4096, [&entries](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) {
      for (auto it = entries.begin(b); it != entries.end(b); ++it) it->second = VectorMetadata{};
    }
  });
}

// Entries still in their file form, written beside the parsed ones; their
// slots are never slots of the parsed entries.
struct TextEntries {
  std::span<const SnapshotText> texts;
  std::span<const std::pair<uint32_t, std::string_view>> documents;
};

// The items `keep` selects, by ascending slot; items of one slot keep their
// order (a file that names a slot twice reads the same when written again).
template <class Range, class Keep, class SlotOf>
auto by_slot(const Range& items, Keep keep, SlotOf slot_of) {
  std::vector<const typename Range::value_type*> out;
  for (const auto& item : items) {
    if (keep(item)) out.push_back(&item);
  }
  std::stable_sort(out.begin(), out.end(), [&](const auto* a, const auto* b) { return slot_of(*a) < slot_of(*b); });
  return out;
}

// Calls on_text / on_parsed for the items of the two slot-ordered lists,
// merged in ascending slot order, and stops at the first failure. Every
// entry is written in slot order, whether it is still kept as its file text
// or was parsed: equal contents give equal files, whatever was read or
// changed since open.
template <class Texts, class Parsed, class TextSlot, class OnText, class OnParsed>
Status merge_by_slot(const Texts& texts, const Parsed& parsed, TextSlot text_slot, OnText on_text,
                     OnParsed on_parsed) {
  size_t t = 0;
  size_t p = 0;
  while (t < texts.size() || p < parsed.size()) {
    if (p == parsed.size() || (t < texts.size() && text_slot(*texts[t]) <= parsed[p]->first)) {
      MIVO_TRY(on_text(*texts[t++]));
    } else {
      MIVO_TRY(on_parsed(*parsed[p++]));
    }
  }
  return ok_status();
}

uint32_t entry_slot(const MetadataEntries::value_type& e) { return e.first; }

// The three snapshot files, each replaced whole through its ".tmp" sibling.
Status write_snapshot_file(const std::string& snapshot_path, const MetadataEntries& entries,
                           const TextEntries& text) {
  const auto parsed = by_slot(entries, [](const auto& e) { return !e.second.properties.empty(); }, entry_slot);
  const auto texts = by_slot(text.texts, [](const SnapshotText& t) { return !t.empty; },
                             [](const SnapshotText& t) { return t.slot; });
  MIVO_ASSIGN_OR_RETURN(ReplacementFile file, ReplacementFile::create(with_extension(snapshot_path, "tmp")));
  std::string header(fmt::kSnapshotMagic);
  put_u64(header, parsed.size() + texts.size());
  MIVO_TRY(file.append(header));
  std::string entry;
  auto on_text = [&](const SnapshotText& t) {
    entry.clear();
    put_u32(entry, t.slot);
    put_u32(entry, static_cast<uint32_t>(t.json.size()));
    entry.append(t.json);
    return file.append(entry);
  };
  auto on_parsed = [&](const MetadataEntries::value_type& e) -> Status {
    entry.clear();
    put_u32(entry, e.first);
    put_u32(entry, 0);
    append_properties_json(entry, e.second.properties);
    const size_t text_size = entry.size() - fmt::kMinEntrySize;
    MIVO_TRY(check_text_size(text_size));
    store_u32(entry.data() + 4, static_cast<uint32_t>(text_size));
    return file.append(entry);
  };
  MIVO_TRY(merge_by_slot(texts, parsed, [](const SnapshotText& t) { return t.slot; }, on_text, on_parsed));
  return file.commit(snapshot_path);
}

Status write_documents_file(const std::string& docs_path, const MetadataEntries& entries,
                            const TextEntries& text) {
  const auto parsed = by_slot(entries, [](const auto& e) { return e.second.document.has_value(); }, entry_slot);
  const auto texts = by_slot(text.documents, [](const auto&) { return true; },
                             [](const auto& d) { return d.first; });
  const uint64_t count = parsed.size() + texts.size();
  if (count == 0) {
    // Stale documents must not come back at the next open.
    return remove_file_if_exists(docs_path);
  }
  size_t block_size = fmt::kDocsBlockHeaderSize;
  for (const auto* d : texts) block_size += fmt::kMinEntrySize + d->second.size();
  for (const auto* e : parsed) {
    MIVO_TRY(check_text_size(e->second.document->size()));
    block_size += fmt::kMinEntrySize + e->second.document->size();
  }
  std::string block;
  block.reserve(block_size);
  block.append(fmt::kDocsBlockMagic);
  put_u64(block, count);
  auto put_document = [&block](uint32_t slot, std::string_view document) {
    put_u32(block, slot);
    put_u32(block, static_cast<uint32_t>(document.size()));
    block.append(document);
    return ok_status();
  };
  MIVO_TRY(merge_by_slot(
      texts, parsed, [](const auto& d) { return d.first; },
      [&](const auto& d) { return put_document(d.first, d.second); },
      [&](const MetadataEntries::value_type& e) { return put_document(e.first, *e.second.document); }));
  MIVO_ASSIGN_OR_RETURN(std::string file_bytes, encode_docs_file(block));
  MIVO_ASSIGN_OR_RETURN(ReplacementFile file, ReplacementFile::create(with_extension(docs_path, "tmp")));
  MIVO_TRY(file.append(file_bytes));
  return file.commit(docs_path);
}

Status write_index_bytes(const std::string& index_path, std::string_view bytes) {
  MIVO_ASSIGN_OR_RETURN(ReplacementFile file, ReplacementFile::create(with_extension(index_path, "idx.tmp")));
  MIVO_TRY(file.append(bytes));
  return file.commit(index_path);
}

Status write_index_file(const std::string& index_path, const MetadataIndex& index) {
  return write_index_bytes(index_path, encode_metadata_index(index));
}

// All three files: the snapshot and the documents are written while the
// index is encoded beside them, and the index file goes last, so it is never
// older than the snapshot it describes.
Status write_store_files(const std::string& snapshot_path, const std::string& docs_path,
                         const std::string& index_path, const MetadataEntries& entries, const MetadataIndex& index,
                         const TextEntries& text = {}) {
  std::string index_bytes;
  Status written = ok_status();
  parallel_join(
      [&] {
        written = write_snapshot_file(snapshot_path, entries, text);
        if (written.ok()) written = write_documents_file(docs_path, entries, text);
      },
      [&] { index_bytes = encode_metadata_index(index); });
  MIVO_TRY(written);
  return write_index_bytes(index_path, index_bytes);
}

}  // namespace

std::string with_extension(const std::string& path, std::string_view extension) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  const bool has_ext = dot != std::string::npos && dot > name_start;
  std::string out = path.substr(0, has_ext ? dot : path.size());
  if (!extension.empty()) {
    out.push_back('.');
    out.append(extension);
  }
  return out;
}

// The file bytes behind the entries that are not parsed yet, and their
// places: snapshot texts in file order, then documents in block order (a
// document is applied after every snapshot text, as open applies them).
struct MetadataStore::Unparsed {
  std::string snapshot;
  std::vector<SnapshotText> texts;
  std::string docs_block;
  std::vector<std::pair<uint32_t, std::string_view>> documents;
  // Non-zero for every slot of texts and documents, and how many they are.
  std::vector<uint8_t> present;
  size_t slot_count = 0;
  // Slot -> 1 + its place in texts / documents (0: none), when every slot
  // appears once in each; empty otherwise.
  std::vector<uint32_t> text_at;
  std::vector<uint32_t> document_at;
  std::mutex mu;
  std::atomic<bool> parsed{false};
};

MetadataStore::MetadataStore(const std::string& snapshot_path)
    : snapshot_path_(snapshot_path),
      docs_path_(with_extension(snapshot_path, "docs.zst")),
      wal_path_(with_extension(snapshot_path, "wal")),
      index_path_(with_extension(snapshot_path, "idx")) {}

MetadataStore::MetadataStore(MetadataStore&&) noexcept = default;
MetadataStore& MetadataStore::operator=(MetadataStore&&) noexcept = default;

MetadataStore::~MetadataStore() { free_entries_in_parallel(entries_); }

bool MetadataStore::entries_unparsed() const {
  return unparsed_ != nullptr && !unparsed_->parsed.load(std::memory_order_acquire);
}

void MetadataStore::for_each_document(const std::function<void(uint32_t, std::string_view)>& f) const {
  // Under the mutex, so that a reader parsing the text form meanwhile does
  // not free the documents walked here.
  if (const Unparsed* u = unparsed_.get(); u != nullptr && !u->parsed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(unparsed_->mu);
    if (!u->parsed.load(std::memory_order_relaxed)) {
      for (const auto& [slot, document] : u->documents) f(slot, document);
      for (const auto& [slot, m] : entries_) {
        if (m.document) f(slot, *m.document);
      }
      return;
    }
  }
  for (const auto& [slot, m] : entries_) {
    if (m.document) f(slot, *m.document);
  }
}

size_t MetadataStore::parsed_size() const {
  if (const Unparsed* u = unparsed_.get(); u != nullptr && !u->parsed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(unparsed_->mu);
    return entries_.size();
  }
  return entries_.size();
}

size_t MetadataStore::size() const {
  // The text form's slots are never slots of entries_.
  if (const Unparsed* u = unparsed_.get(); u != nullptr && !u->parsed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(unparsed_->mu);
    if (!u->parsed.load(std::memory_order_relaxed)) return entries_.size() + u->slot_count;
  }
  return entries_.size();
}

void MetadataStore::parse_entries_for(uint32_t slot) const {
  const Unparsed* u = unparsed_.get();
  if (u == nullptr || u->parsed.load(std::memory_order_acquire)) return;
  if (slot < u->present.size() && u->present[slot] != 0) parse_entries();
}

void MetadataStore::parse_entries() const {
  Unparsed* u = unparsed_.get();
  if (u == nullptr || u->parsed.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(u->mu);
  if (u->parsed.load(std::memory_order_relaxed)) return;
  std::vector<MetadataProperties> parsed(u->texts.size());
  // Isolated: while this thread waits for the parse's tasks it must not
  // pick up another task of the pool, which could be a reader of this store
  // waiting for the mutex held here.
  tbb::this_task_arena::isolate([&] {
    parallel_for_ranges(0, u->texts.size(), 2048, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        Result<MetadataProperties> props = properties_from_json(u->texts[i].json);
        MIVO_CHECK(props.ok(), "MetadataStore: a snapshot text checked at open no longer parses");
        parsed[i] = std::move(props).value();
      }
    });
  });
  entries_.reserve(entries_.size() + u->texts.size());
  for (size_t i = 0; i < u->texts.size(); ++i) {
    entries_[u->texts[i].slot] = VectorMetadata{std::move(parsed[i]), std::nullopt};
  }
  for (const auto& [slot, text] : u->documents) entries_[slot].document.emplace(text);
  // Readers that find `parsed` set never look at the bytes again.
  u->texts = {};
  u->documents = {};
  u->present = {};
  u->text_at = {};
  u->document_at = {};
  u->snapshot = {};
  u->docs_block = {};
  u->parsed.store(true, std::memory_order_release);
}

Result<MetadataStore> MetadataStore::open(const std::string& snapshot_path) {
  MetadataStore store(snapshot_path);
  const size_t slash = snapshot_path.rfind('/');
  if (slash != std::string::npos && slash > 0) MIVO_TRY(create_dir_all(snapshot_path.substr(0, slash)));
  store.unparsed_ = std::make_unique<Unparsed>();
  Unparsed& u = *store.unparsed_;

  // The snapshot's checking and the persisted index's reading are
  // independent: run them side by side. A "M2S2" snapshot is kept as text;
  // an older one is parsed here.
  Status snapshot_read = ok_status();
  std::optional<MetadataIndex> persisted;
  parallel_join(
      [&] {
        if (!stat_path(store.snapshot_path_)) return;
        Result<std::string> bytes = read_file(store.snapshot_path_);
        if (!bytes.ok()) {
          snapshot_read = bytes.error();
        } else if (is_text_snapshot(*bytes)) {
          u.snapshot = std::move(bytes).value();
          snapshot_read = scan_snapshot(u.snapshot, store.snapshot_path_, u.texts);
        } else {
          snapshot_read = decode_snapshot(*bytes, store.snapshot_path_, store.entries_);
        }
      },
      [&] { persisted = read_index_file(store.index_path_, store.snapshot_path_); });
  MIVO_TRY(snapshot_read);
  size_t applied = 0;
  if (stat_path(store.docs_path_)) {
    MIVO_ASSIGN_OR_RETURN(std::string bytes, read_file(store.docs_path_));
    MIVO_ASSIGN_OR_RETURN(u.docs_block, docs_block_from_file(bytes, store.docs_path_));
    MIVO_TRY(scan_docs_block(u.docs_block, store.docs_path_, u.documents));
  }
  if (!mark_slots(u.texts, u.documents, u.present)) {
    store.parse_entries();
  } else if (!u.present.empty()) {
    u.text_at.assign(u.present.size(), 0);
    u.document_at.assign(u.present.size(), 0);
    for (size_t i = 0; i < u.texts.size(); ++i) u.text_at[u.texts[i].slot] = static_cast<uint32_t>(i + 1);
    for (size_t i = 0; i < u.documents.size(); ++i)
      u.document_at[u.documents[i].first] = static_cast<uint32_t>(i + 1);
  }
  u.slot_count = static_cast<size_t>(std::count_if(u.present.begin(), u.present.end(), [](uint8_t p) {
    return p != 0;
  }));
  bool index_usable = false;
  if (persisted) {
    std::vector<uint8_t> holds;
    mark_slots_with_properties(store.entries_, holds);
    mark_slots_with_properties(u.texts, holds);
    index_usable = names_only_slots_with_properties(*persisted, holds);
  }
  // The persisted index describes the snapshot; the log's records that only
  // add slots are filed in it as they are replayed, which spares the full
  // rebuild after a process was killed with a log of new writes. Records
  // for slots the text form does not hold apply to entries_ beside it (their
  // slots are disjoint from it); the first record for a slot it holds has
  // every entry parsed before it applies.
  if (stat_path(store.wal_path_)) {
    MIVO_ASSIGN_OR_RETURN(std::string bytes, read_file(store.wal_path_));
    const MetadataStore& reader = store;
    auto before_slot = [&reader](uint32_t slot) { reader.parse_entries_for(slot); };
    MIVO_ASSIGN_OR_RETURN(MetadataWalReplay replay,
                          replay_wal(bytes, store.entries_, index_usable ? &*persisted : nullptr, before_slot));
    applied = replay.applied;
    if (replay.index_stale) index_usable = false;
    if (replay.torn) {
      std::fprintf(stderr, "%s\n",
                   metadata_msg::wal_torn_tail(store.wal_path_, replay.end_offset, replay.applied).c_str());
    }
    if (replay.end_offset < bytes.size()) store.wal_truncate_to_ = replay.end_offset;
  }

  store.index_ = index_usable ? std::move(*persisted) : MetadataIndex::build(store.entries());
  store.wal_has_records_ = applied > 0;
  return store;
}

void MetadataStore::apply_put(uint32_t slot, const VectorMetadata& metadata) {
  parse_entries_for(slot);
  auto it = entries_.find(slot);
  if (it != entries_.end()) {
    index_.remove_slot(slot, it->second.properties);
    it->second = metadata;
  } else {
    it = entries_.emplace(slot, metadata).first;
  }
  index_.add_slot(slot, it->second.properties);
  dirty_ = true;
}

bool MetadataStore::apply_delete(uint32_t slot) {
  parse_entries_for(slot);
  const auto it = entries_.find(slot);
  if (it == entries_.end()) return false;
  index_.remove_slot(slot, it->second.properties);
  entries_.erase(it);
  dirty_ = true;
  return true;
}

Status MetadataStore::put(uint32_t slot, const VectorMetadata& metadata) {
  apply_put(slot, metadata);
  std::string record;
  MIVO_TRY(append_put_record(record, slot, metadata));
  return append_to_wal(record);
}

Status MetadataStore::delete_slot(uint32_t slot) {
  if (!apply_delete(slot)) return ok_status();
  std::string record;
  append_wal_delete(record, slot);
  return append_to_wal(record);
}

Status MetadataStore::put_batch(std::span<const std::pair<uint32_t, const VectorMetadata*>> rows) {
  if (rows.empty()) return ok_status();
  // The records are written from the rows alone, so they are built (on the
  // worker pool for large batches) while the rows go into the store.
  constexpr size_t kSerialBelow = 512;
  constexpr size_t kRowsPerPart = 256;
  std::vector<std::string> parts((rows.size() + kRowsPerPart - 1) / kRowsPerPart);
  std::vector<Status> part_status(parts.size());
  auto build_part = [&](size_t p) {
    const size_t end = std::min(rows.size(), (p + 1) * kRowsPerPart);
    for (size_t i = p * kRowsPerPart; i < end && part_status[p].ok(); ++i)
      part_status[p] = append_put_record(parts[p], rows[i].first, *rows[i].second);
  };
  auto apply_all = [&] {
    for (const auto& [slot, metadata] : rows) apply_put(slot, *metadata);
  };
  if (rows.size() < kSerialBelow) {
    apply_all();
    for (size_t p = 0; p < parts.size(); ++p) build_part(p);
  } else {
    parallel_join(apply_all, [&] { parallel_for(0, parts.size(), build_part, 1); });
  }
  for (const Status& s : part_status) MIVO_TRY(s);
  size_t total = 0;
  for (const std::string& part : parts) total += part.size();
  std::string records;
  records.reserve(total);
  for (const std::string& part : parts) records += part;
  return append_to_wal(records);
}

Status MetadataStore::delete_batch(std::span<const uint32_t> slots) {
  std::string records;
  for (const uint32_t slot : slots) {
    if (apply_delete(slot)) append_wal_delete(records, slot);
  }
  if (records.empty()) return ok_status();
  return append_to_wal(records);
}

bool MetadataStore::fetch_few_unparsed(std::span<const uint32_t> slots,
                                       std::unordered_map<uint32_t, VectorMetadata>& out) const {
  // Beyond this many slots one parse of every entry (on the pool) is cheaper
  // than parsing slot by slot, and later reads need none.
  constexpr size_t kFewSlots = 4096;
  const Unparsed* u = unparsed_.get();
  if (u == nullptr || slots.size() > kFewSlots || !entries_unparsed()) return false;
  std::lock_guard<std::mutex> hold(unparsed_->mu);
  if (u->parsed.load(std::memory_order_relaxed) || u->text_at.empty()) return false;
  for (const uint32_t slot : slots) {
    if (const auto it = entries_.find(slot); it != entries_.end()) {
      out.emplace(slot, it->second);
      continue;
    }
    if (slot >= u->present.size() || u->present[slot] == 0) continue;
    VectorMetadata m;
    if (const uint32_t t = u->text_at[slot]; t != 0) {
      Result<MetadataProperties> props = properties_from_json(u->texts[t - 1].json);
      MIVO_CHECK(props.ok(), "MetadataStore: a snapshot text checked at open no longer parses");
      m.properties = std::move(props).value();
    }
    if (const uint32_t d = u->document_at[slot]; d != 0) m.document.emplace(u->documents[d - 1].second);
    out.emplace(slot, std::move(m));
  }
  return true;
}

std::optional<VectorMetadata> MetadataStore::get(uint32_t slot) const {
  if (std::unordered_map<uint32_t, VectorMetadata> few; fetch_few_unparsed({&slot, 1}, few)) {
    const auto it = few.find(slot);
    if (it == few.end()) return std::nullopt;
    return std::move(it->second);
  }
  parse_entries();
  const auto it = entries_.find(slot);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::unordered_map<uint32_t, const MetadataProperties*> MetadataStore::get_many(
    std::span<const uint32_t> slots) const {
  parse_entries();
  std::unordered_map<uint32_t, const MetadataProperties*> out;
  out.reserve(slots.size());
  for (const uint32_t slot : slots) {
    if (const auto it = entries_.find(slot); it != entries_.end()) out.emplace(slot, &it->second.properties);
  }
  return out;
}

std::unordered_map<uint32_t, VectorMetadata> MetadataStore::fetch_results(std::span<const uint32_t> slots) const {
  std::unordered_map<uint32_t, VectorMetadata> out;
  out.reserve(slots.size());
  if (fetch_few_unparsed(slots, out)) return out;
  parse_entries();
  for (const uint32_t slot : slots) {
    if (const auto it = entries_.find(slot); it != entries_.end()) out.emplace(slot, it->second);
  }
  return out;
}

Status MetadataStore::remap_slots(MetadataEntries entries) {
  unparsed_.reset();
  free_entries_in_parallel(entries_);
  index_ = MetadataIndex::build(entries);
  entries_ = std::move(entries);
  dirty_ = true;
  Status removed = remove_wal();
  if (!removed.ok()) {
    // The log still names the old slots: keep it marked for removal by the
    // next flush, and empty it before any new record is appended.
    wal_has_records_ = true;
    wal_truncate_to_ = 0;
  }
  return removed;
}

Result<UniqueFd> MetadataStore::open_wal() {
  MIVO_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(wal_path_, O_WRONLY | O_APPEND | O_CREAT, kFileMode));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (wal_truncate_to_ && static_cast<uint64_t>(st.st_size) > *wal_truncate_to_) {
    if (::ftruncate(fd.get(), static_cast<off_t>(*wal_truncate_to_)) != 0) return os_error(errno);
    st.st_size = static_cast<off_t>(*wal_truncate_to_);
  }
  wal_truncate_to_.reset();
  // An empty log (also one left by a crash right after its creation) gets
  // its magic; records behind a missing magic would be ignored at replay.
  if (st.st_size == 0) {
    Status s = write_all(fd.get(), fmt::kWalMagic);
    if (!s.ok()) {
      wal_truncate_to_ = 0;
      return std::move(s).take_error();
    }
  }
  return fd;
}

Status MetadataStore::append_to_wal(std::string_view records) {
  MIVO_ASSIGN_OR_RETURN(UniqueFd fd, open_wal());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  const auto start = static_cast<uint64_t>(st.st_size);
  Status s = write_all(fd.get(), records);
  if (s.ok()) s = close_fd(fd);
  if (!s.ok()) {
    // Part of a record may have reached the file; cut it off before the next
    // append so that later records are not read as its continuation.
    wal_truncate_to_ = start;
    return s;
  }
  wal_has_records_ = true;
  return ok_status();
}

Status MetadataStore::remove_wal() {
  MIVO_TRY(remove_file_if_exists(wal_path_));
  wal_has_records_ = false;
  wal_truncate_to_.reset();
  return ok_status();
}

Status MetadataStore::persist_index() { return write_index_file(index_path_, index_); }

Status MetadataStore::write_files(const std::string& snapshot_path, const MetadataEntries& entries,
                                  const MetadataIndex& index) {
  return write_store_files(snapshot_path, with_extension(snapshot_path, "docs.zst"),
                           with_extension(snapshot_path, "idx"), entries, index);
}

Status MetadataStore::adopt_written(MetadataEntries entries, MetadataIndex index) {
  unparsed_.reset();
  free_entries_in_parallel(entries_);
  entries_ = std::move(entries);
  index_ = std::move(index);
  dirty_ = false;
  Status removed = remove_wal();
  if (!removed.ok()) {
    // As in remap_slots: the log names older slots, so it must go before the
    // next append, and the next flush rewrites the files and tries again.
    dirty_ = true;
    wal_has_records_ = true;
    wal_truncate_to_ = 0;
  }
  return removed;
}

Status MetadataStore::flush() {
  if (!dirty_) return ok_status();
  // The index describes the snapshot it was written after. Removing it first
  // means a flush cut short after the new snapshot leaves no index at all
  // (rebuilt at open) rather than one describing older contents or old slots.
  MIVO_TRY(remove_file_if_exists(index_path_));
  TextEntries text;
  if (entries_unparsed()) text = TextEntries{unparsed_->texts, unparsed_->documents};
  MIVO_TRY(write_store_files(snapshot_path_, docs_path_, index_path_, entries_, index_, text));
  // Everything the log held is in the snapshot now, including any unusable
  // tail behind its last whole record.
  if (wal_has_records_ || wal_truncate_to_) MIVO_TRY(remove_wal());
  dirty_ = false;
  return ok_status();
}

}  // namespace mivo
