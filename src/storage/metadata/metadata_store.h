// The per-slot metadata and document store of one collection. It holds every
// slot's metadata in memory with the value index kept in step, logs each
// change to metadata.wal as it happens, and writes whole snapshots
// (metadata.bin, metadata.docs.zst, metadata.idx) at flush.
//
// Open checks every entry but parses none of them: the snapshot's texts and
// the documents stay in their file form until a read first needs the parsed
// entries (entries(), get, get_many, fetch_results) or a change names
// a slot they hold; then all of them are parsed at once, on the thread pool.
// Changes to other slots are kept parsed beside the text form, and flush
// writes both. A store that is opened, given new slots, flushed and dropped
// (or only searched through the index) never pays for the parse.
//
// Changes need the engine's exclusive hold; the const reads may run side by
// side, and the first of them to need the parsed entries parses them under a
// mutex of the store's own. Views returned by get_many stay valid until the
// next change to the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "storage/metadata/metadata_entries.h"
#include "storage/metadata/metadata_index.h"

namespace mivo {

class MetadataStore {
 public:
  // Opens the store whose snapshot is `snapshot_path` (".../metadata.bin");
  // the other file names are derived from it. Creates only the parent
  // directory. A metadata.wal that ends in a record cut short is replayed up
  // to that record, with one "WARNING: " line on standard error.
  static Result<MetadataStore> open(const std::string& snapshot_path);

  MetadataStore(MetadataStore&&) noexcept;
  MetadataStore& operator=(MetadataStore&&) noexcept;
  // Frees the parsed entries on the thread pool.
  ~MetadataStore();
  MetadataStore(const MetadataStore&) = delete;
  MetadataStore& operator=(const MetadataStore&) = delete;

  // Replaces the slot's metadata and logs it. A logging failure is returned,
  // but memory and index keep the change and the next flush persists it.
  Status put(uint32_t slot, const VectorMetadata& metadata);
  // Removes the slot's metadata and logs it; nothing at all when the slot has
  // none. A logging failure is returned; the removal stays.
  Status delete_slot(uint32_t slot);

  // Batch forms: the same state changes and records as one call per row, with
  // metadata.wal opened once (not at all when nothing is removed).
  Status put_batch(std::span<const std::pair<uint32_t, const VectorMetadata*>> rows);
  Status delete_batch(std::span<const uint32_t> slots);

  // The state changes of put and delete_slot without their log records, for
  // the replay of wal.log at open: wal.log keeps those changes until the next
  // snapshot holds them, so logging them again would only grow metadata.wal.
  void replay_put(uint32_t slot, const VectorMetadata& metadata) { apply_put(slot, metadata); }
  void replay_delete(uint32_t slot) { (void)apply_delete(slot); }

  std::optional<VectorMetadata> get(uint32_t slot) const;
  // Read-only views of the properties of the given slots that have an entry.
  std::unordered_map<uint32_t, const MetadataProperties*> get_many(std::span<const uint32_t> slots) const;
  // Copies of the metadata of the given slots that have an entry.
  std::unordered_map<uint32_t, VectorMetadata> fetch_results(std::span<const uint32_t> slots) const;

  // Takes over a renumbered slot map, rebuilds the index and removes
  // metadata.wal, whose records name the old slots. A failure to remove it
  // (other than its absence) is returned, and the next flush tries again and
  // reports it too, so old-slot records are never replayed over new slots.
  Status remap_slots(MetadataEntries entries);

  // Writes metadata.bin, metadata.docs.zst (removed when no entry has a
  // document) and metadata.idx for `entries` and their `index` at the paths
  // derived from `snapshot_path`, each replaced whole. No store is touched:
  // live-file compaction stages a renumbered store this way.
  static Status write_files(const std::string& snapshot_path, const MetadataEntries& entries,
                            const MetadataIndex& index);
  // Takes over entries and their index that write_files has already written to
  // this store's own paths: removes metadata.wal (its records name older
  // slots) and leaves the store clean. A failed removal is returned and leaves
  // the store dirty, as remap_slots does.
  Status adopt_written(MetadataEntries entries, MetadataIndex index);

  // Rewrites metadata.bin, metadata.docs.zst and metadata.idx and removes
  // metadata.wal, when the store is dirty. On failure the store stays dirty.
  Status flush();
  // Writes metadata.idx from the in-memory index (called by flush).
  Status persist_index();
  // metadata.wal opened for appending, with its magic written when it is new
  // or empty.
  Result<UniqueFd> open_wal();

  const MetadataIndex& index() const { return index_; }
  const MetadataEntries& entries() const {
    parse_entries();
    return entries_;
  }
  // The number of entries; counted without parsing the text form.
  size_t size() const;
  // How many of them are held parsed (a parsed entry takes several times the
  // memory of its text form).
  size_t parsed_size() const;
  // Calls f(slot, document) for every entry that has a document, in no set
  // order, without parsing entries kept as text.
  void for_each_document(const std::function<void(uint32_t, std::string_view)>& f) const;
  // Whether the entries are still in their file form (nothing has needed
  // them parsed since open).
  bool entries_unparsed() const;
  bool dirty() const { return dirty_; }
  bool wal_has_records() const { return wal_has_records_; }

  const std::string& snapshot_path() const { return snapshot_path_; }
  const std::string& docs_path() const { return docs_path_; }
  const std::string& wal_path() const { return wal_path_; }
  const std::string& index_path() const { return index_path_; }

 private:
  explicit MetadataStore(const std::string& snapshot_path);

  // The snapshot entries and documents read at open, kept as file bytes
  // until parse_entries needs them.
  struct Unparsed;

  // Fills entries_ from the unparsed form, once; safe to call from readers
  // running side by side.
  void parse_entries() const;
  // Copies the metadata of the given slots into `out`, parsing only the
  // texts of those slots, while the text form is still in use and the slots
  // are few; false (and nothing copied) otherwise. A read of a search's hits
  // right after open so costs their texts, not every entry's.
  bool fetch_few_unparsed(std::span<const uint32_t> slots, std::unordered_map<uint32_t, VectorMetadata>& out) const;
  // parse_entries when the unparsed form holds `slot`: a change to any other
  // slot applies to entries_ beside the text form, whose slots it never
  // shares.
  void parse_entries_for(uint32_t slot) const;

  // The in-memory part of put (steps before logging).
  void apply_put(uint32_t slot, const VectorMetadata& metadata);
  // The in-memory part of delete; false when the slot had no entry.
  bool apply_delete(uint32_t slot);
  // Appends records to metadata.wal through one opening.
  Status append_to_wal(std::string_view records);
  Status remove_wal();

  std::string snapshot_path_;
  std::string docs_path_;
  std::string wal_path_;
  std::string index_path_;
  // Complete only once parse_entries has run; mutable because that parse is
  // a const reader's first step.
  mutable MetadataEntries entries_;
  std::unique_ptr<Unparsed> unparsed_;
  MetadataIndex index_;
  bool dirty_ = false;
  bool wal_has_records_ = false;
  // Where replay stopped in metadata.wal when bytes follow that it could not
  // use (a torn record, an unknown record, a file without magic). The log is
  // cut back to it before the next append, so new records are never written
  // behind bytes that would hide them from the next replay.
  std::optional<uint64_t> wal_truncate_to_;
};

// "dir/metadata.bin" with its extension replaced: ("dir/metadata.wal", ...).
// A name without extension gets one.
std::string with_extension(const std::string& path, std::string_view extension);

}  // namespace mivo
