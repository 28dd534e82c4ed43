// Deletes (by id, by list, by filter) and metadata updates.
//
// A delete is logical: one delete entry in wal.log per id, then the id leaves
// the pool, its code record gets its deleted byte and its slot leaves the text
// index. The slot stays allocated until live-file compaction, which every
// delete requests; every delete also takes the graph index out of use.
//
// update_metadata is logged in wal.log too, as a write of the slot's current
// code and raw-vector record with the new metadata. The metadata store's own log (metadata.wal) is
// replayed at open before wal.log, so a change logged only there would be
// overwritten by the replay of an older write of the same id; in wal.log it
// keeps its place among the writes, the newest wins, and the replay re-indexes
// its text.
#include <algorithm>

#include "common/coding.h"
#include "quantizer/code_record.h"
#include "quantizer/packing.h"
#include "storage/crash_point.h"
#include "storage/engine/engine.h"
#include "storage/engine/engine_messages.h"

namespace mivo {

namespace {

WalEntry delete_entry(std::string_view id) {
  WalEntry e;
  e.id = std::string(id);
  e.metadata_json = "{}";
  e.deleted = true;
  return e;
}

// What every delete does to the engine's graph state and counters: the graph
// index is out of use until it is built again, and the live files wait for
// compaction.
void after_deletes(Engine& e) {
  e.needs_compaction = true;
  e.graph_ids.slots.clear();
  e.graph_ids.dirty = true;
  e.manifest.index_state.reset();
  e.manifest.vector_count = e.id_pool.live_count();
}

// The log entry that rewrites a live slot's stored code and raw-vector
// record unchanged, carrying `metadata_json`.
WalEntry code_entry(const Engine& e, std::string_view id, uint32_t slot, std::string metadata_json) {
  const ProdQuantizer& q = *e.quantizer;
  const CodeRecordLayout layout = CodeRecordLayout::of(q);
  const uint8_t* rec = e.live_codes.record(slot);
  WalEntry entry;
  entry.id = std::string(id);
  entry.indices.resize(static_cast<size_t>(q.n));
  unpack_mse_indices(q, std::span<const uint8_t>(rec, layout.packed_len), entry.indices);
  entry.qjl_signs.assign(rec + layout.packed_len, rec + layout.packed_len + layout.signs_len);
  entry.metadata_json = std::move(metadata_json);
  entry.gamma = load_f32(rec + layout.gamma_offset());
  entry.norm = load_f32(rec + layout.norm_offset());
  entry.deleted = false;
  if (e.live_vraw) {
    const uint8_t* raw = e.live_vraw->record(slot);
    entry.raw_vector.assign(raw, raw + e.live_vraw->stride());
  }
  return entry;
}

}  // namespace

Result<bool> Engine::delete_id(std::string_view id) {
  MIVO_TRY(check_open());
  if (!id_pool.lookup(id)) return false;
  WalEntry entry = delete_entry(id);
  MIVO_TRY(append_to_log(std::span<const WalEntry>(&entry, 1)));
  crash_point("delete.after_log");
  pending_entries.push_back(std::move(entry));
  delete_one(id);
  after_deletes(*this);
  MIVO_TRY(maybe_persist_state(false));
  if (pending_entries.size() >= wal_flush_threshold) MIVO_TRY(flush());
  return true;
}

Result<uint64_t> Engine::delete_batch(std::vector<std::string> ids) {
  MIVO_TRY(check_open());
  uint64_t deleted = 0;
  Status failure;
  // The slots leave the text index together, after the loop: one visit of
  // its posting lists instead of one per id.
  std::vector<uint32_t> text_slots;
  for (const std::string& id : ids) {
    if (!id_pool.lookup(id)) continue;
    WalEntry entry = delete_entry(id);
    // One append per id: an id whose call failed is the only one not logged.
    failure = append_to_log(std::span<const WalEntry>(&entry, 1));
    if (!failure.ok()) break;
    crash_point("delete_batch.after_log");
    pending_entries.push_back(std::move(entry));
    delete_one(id, &text_slots);
    ++deleted;
  }
  bm25.delete_documents(text_slots);
  if (deleted == 0) {
    MIVO_TRY(failure);
    return uint64_t{0};
  }
  // The ids deleted before a failing append stay deleted: the graph state
  // and counters must say so whatever happens next.
  after_deletes(*this);
  MIVO_TRY(failure);
  MIVO_TRY(maybe_persist_state(false));
  if (pending_entries.size() >= wal_flush_threshold) MIVO_TRY(flush());
  return deleted;
}

Result<uint64_t> Engine::delete_where(const MetadataFilter& filter) {
  MIVO_TRY(check_open());
  // Only slots with a metadata entry can be selected (a bare vector is
  // spared even by {}), so the walk goes over the store's entries; the
  // deletes then run in slot order.
  std::vector<uint32_t> slots;
  for (const auto& [slot, m] : metadata.entries()) {
    if (id_pool.is_live(slot) && filter_matches(m.properties, filter, 0)) slots.push_back(slot);
  }
  std::sort(slots.begin(), slots.end());
  std::vector<std::string> selected;
  selected.reserve(slots.size());
  for (const uint32_t slot : slots) {
    if (const std::optional<std::string_view> id = id_pool.id_of(slot)) selected.emplace_back(*id);
  }
  return delete_batch(std::move(selected));
}

Status Engine::update_metadata(std::string_view id, MetadataProperties properties,
                               std::optional<std::string> document) {
  MIVO_TRY(check_open());
  const std::optional<uint32_t> slot = id_pool.lookup(id);
  if (!slot) return Error(engine_msg::id_does_not_exist(id));

  std::optional<VectorMetadata> stored = metadata.get(*slot);
  VectorMetadata next;
  // Given properties replace the stored ones whole; no keys are merged.
  if (!properties.empty()) {
    next.properties = std::move(properties);
  } else if (stored) {
    next.properties = std::move(stored->properties);
  }
  if (document) {
    next.document = std::move(document);
  } else if (stored) {
    next.document = std::move(stored->document);
  }
  const bool keep_entry = !next.properties.empty() || next.document.has_value();
  // A vector without metadata asked to keep none: nothing to change or log.
  if (!keep_entry && !stored) return ok_status();

  std::string json;
  MIVO_TRY(check_logged_metadata(id, next, json));
  WalEntry entry = code_entry(*this, id, *slot, std::move(json));
  MIVO_TRY(append_to_log(std::span<const WalEntry>(&entry, 1)));
  crash_point("update_metadata.after_log");
  std::vector<uint8_t>().swap(entry.raw_vector);  // flush needs only the id
  pending_entries.push_back(std::move(entry));
  ++pending_metadata_updates;

  // A store that cannot write metadata.wal keeps the change in memory (and
  // wal.log holds it), so the text index follows it before the error returns.
  Status meta_status;
  if (!keep_entry) {
    meta_status = metadata.delete_slot(*slot);
    bm25.delete_document(*slot);
  } else {
    meta_status = metadata.put(*slot, next);
    if (next.document && !next.document->empty()) {
      bm25.index_document(*slot, *next.document);
    } else {
      bm25.delete_document(*slot);
    }
  }
  MIVO_TRY(meta_status);
  crash_point("update_metadata.after_apply");
  if (pending_entries.size() >= wal_flush_threshold) MIVO_TRY(flush());
  return ok_status();
}

}  // namespace mivo
