// The write road: insert_batch (chunks of rows under a write mode) and
// write_vector (one row whose id the caller has checked).
//
// A chunk is checked whole before anything of it is logged or stored: the
// write mode of every row (against the id pool and the earlier rows of the
// chunk), the id pool's limits, the vector (length, finite values, a norm
// that can be taken, a zero vector under normalize) and the metadata
// (nesting, finite numbers, UTF-8, the size one log entry can hold). A chunk
// that fails a check leaves nothing behind.
//
// Then disk blocks are reserved for the chunk's new slots (a full disk fails
// here with nothing changed, never later as SIGBUS from a store through the
// record files' maps), the chunk is logged in one append,
// and only then stored, so every row a read can see is in wal.log: a kill at
// any later point is repaired by the next open's replay. Metadata, text index, delta list and pending entries
// follow; a failure there is returned after the chunk's in-memory state is
// complete (the log already holds all of it).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unordered_set>

#include "common/parallel.h"
#include "json/reader.h"
#include "quantizer/packing.h"
#include "quantizer/rerank_encoding.h"
#include "storage/crash_point.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "storage/engine/engine_messages.h"
#include "storage/engine/write_mode.h"
#include "storage/storage_core_messages.h"
#include "storage/vector_metadata.h"
#include "storage/wal_format.h"

namespace mivo {

namespace {

constexpr size_t kChunkRows = 5000;
// Rows of larger chunks are checked and normalised on the worker pool.
constexpr size_t kSerialMaxRows = 512;
// Vectors whose norm is not above this are stored as given.
constexpr float kMinNorm = 1e-10f;

// The log carries metadata as {"properties":{"<field>":<value>}}, so every
// value sits two containers deep, and the JSON reader that replays the log
// accepts kMaxDepth - 1 levels in all. Deeper values could be stored but
// never read back: the collection would not open again.
constexpr size_t kMaxValueNesting = json::Reader::kMaxDepth - 1 - 2;

// The f32 L2 norm: squares summed in index order, then the square root.
float l2_norm(std::span<const float> x) {
  float sum = 0.0f;
  for (const float v : x) sum += v * v;
  return std::sqrt(sum);
}

// A vector every later step can work with: finite values, a finite norm and,
// under normalize, a norm to divide by.
Status check_vector(std::string_view id, std::span<const float> x, float norm, bool normalize) {
  if (!std::isfinite(norm)) {
    for (size_t i = 0; i < x.size(); ++i) {
      if (!std::isfinite(x[i])) return Error(engine_msg::vector_not_finite(id, i, x[i]));
    }
    return Error(engine_msg::vector_norm_overflow(id));
  }
  if (normalize && !(norm > kMinNorm)) return Error(engine_msg::zero_vector_normalize());
  return ok_status();
}

// Nesting deeper than the log's reader accepts, and numbers JSON cannot
// spell (the writer would turn them into null, so the value read back would
// differ from the one stored). Walks with its own stack: the depth is the
// caller's to choose.
Status check_properties(std::string_view id, const MetadataProperties& properties) {
  std::vector<std::pair<const JsonValue*, size_t>> stack;
  for (const auto& [field, value] : properties) {
    stack.assign(1, {&value, 0});
    while (!stack.empty()) {
      const auto [v, above] = stack.back();
      stack.pop_back();
      if (v->is_array() || v->is_object()) {
        if (above + 1 > kMaxValueNesting) return Error(engine_msg::metadata_too_deep(id, field, kMaxValueNesting));
        for (const JsonValue& child : *v) stack.emplace_back(&child, above + 1);
      } else if (v->is_number_float() && !std::isfinite(v->get<double>())) {
        return Error(engine_msg::metadata_not_finite(id, field));
      }
    }
  }
  return ok_status();
}

// The id pool's limits for the new ids of one chunk, applied before any of
// them is inserted, in the order and with the texts of IdPool::get_or_insert.
class NewIdBudget {
 public:
  explicit NewIdBudget(const IdPool& pool) : bytes_(pool.bytes().size()), slots_(pool.slot_count()) {}

  Status take(std::string_view id) {
    if (id.size() > IdPool::kMaxIdLen) return Error(storage_msg::id_too_long(id.size()));
    if (bytes_ >= IdPool::kMaxBytesBeforeInsert) return Error(storage_msg::id_pool_full());
    if (slots_ >= IdPool::kMaxSlots) return Error(storage_msg::id_pool_slots_exhausted());
    bytes_ += id.size();
    ++slots_;
    return ok_status();
  }

 private:
  uint64_t bytes_;
  uint64_t slots_;
};

// Ids must be UTF-8: the log's reader refuses an entry whose id is not, and
// replay stops there, losing it and everything logged after it.
Status check_id_text(std::string_view id) {
  if (!json::is_valid_utf8(id)) return Error(engine_msg::id_not_utf8(id.size()));
  return ok_status();
}

// Inserts the slot into the ascending delta list unless it is there already
// (callers leave graph nodes out); true when it was inserted.
bool add_delta(SlotList& delta, uint32_t slot) {
  const auto at = std::lower_bound(delta.slots.begin(), delta.slots.end(), slot);
  if (at != delta.slots.end() && *at == slot) return false;
  delta.slots.insert(at, slot);
  delta.dirty = true;
  return true;
}

// The rows of one chunk as they go through the steps.
struct Chunk {
  std::span<BatchRow> rows;
  std::vector<float> norms;           // each row's f32 L2 norm
  std::vector<float> unit;            // rows x d: each row divided by its norm
  std::vector<VectorMetadata> metas;  // each row's metadata (taken from the row)
  std::vector<WalEntry> entries;      // what is logged, in row order
  std::vector<uint32_t> slots;        // the slot each stored row got

  std::span<const float> unit_row(size_t i, size_t d) const { return {unit.data() + i * d, d}; }
};

}  // namespace

Status Engine::check_logged_metadata(std::string_view id, const VectorMetadata& metadata,
                                     std::string& json) const {
  MIVO_TRY(check_properties(id, metadata.properties));
  json = vector_metadata_to_json(metadata);
  if (!json::is_valid_utf8(json)) return Error(engine_msg::metadata_not_utf8(id));
  // Wal::append_batch refuses such an entry too; refusing it here keeps the
  // row's checks together, before any code is made.
  const uint64_t size = wal_format::kPayloadFixed + id.size() + packed_indices_len(*quantizer) +
                        quantizer->sign_bytes() + json.size() + (live_vraw ? vector_stride() : 0);
  if (size > wal_format::kMaxPayload) return Error(storage_msg::wal_entry_too_large(id, size));
  return ok_status();
}

Status Engine::append_to_log(std::span<const WalEntry> entries) {
  struct stat st;
  const bool sized = ::stat(wal.path().c_str(), &st) == 0;
  Status appended = wal.append_batch(entries);
  if (appended.ok()) return appended;
  if (!sized) {
    unusable_reason = engine_msg::log_rollback_failed(wal.path(), "its size before the append is unknown");
  } else if (::truncate(wal.path().c_str(), st.st_size) != 0) {
    unusable_reason = engine_msg::log_rollback_failed(wal.path(), os_error(errno).text());
  }
  return appended;
}

Status Engine::finish_write() {
  manifest.vector_count = id_pool.live_count();
  MIVO_TRY(maybe_persist_state(false));
  if (pending_entries.size() >= wal_flush_threshold) MIVO_TRY(flush());
  return ok_status();
}

namespace {

// One chunk of insert_batch: checks, codes, log, store, metadata, text, lists.
Status write_chunk(Engine& e, std::span<BatchRow> rows, WriteMode mode,
                   const std::unordered_set<uint32_t>* graph_set) {
  const ProdQuantizer& q = *e.quantizer;
  const size_t count = rows.size();
  const size_t dd = static_cast<size_t>(q.d);
  for (const BatchRow& row : rows) {
    MIVO_CHECK(row.vector.size() == dd, "quantize_batch: vector length must equal d");
  }

  Chunk c;
  c.rows = rows;
  c.norms.resize(count);
  c.unit.resize(count * dd);
  c.metas.resize(count);
  c.entries.resize(count);

  // The checks of one row that need nothing but the row, with its norm and
  // unit-length copy; on the worker pool for large chunks. The first failure
  // of a row is kept for the ordered pass below.
  std::vector<uint8_t> id_ok(count);
  std::vector<std::optional<Error>> row_error(count);
  auto prepare = [&](size_t i) {
    BatchRow& row = rows[i];
    id_ok[i] = check_id_text(row.id).ok();
    const std::vector<float>& x = row.vector;
    const float norm = l2_norm(x);
    c.norms[i] = norm;
    float* out = c.unit.data() + i * dd;
    if (norm > kMinNorm) {
      for (size_t k = 0; k < dd; ++k) out[k] = x[k] / norm;
    } else {
      std::copy(x.begin(), x.end(), out);
    }
    if (!id_ok[i]) return;
    Status s = check_vector(row.id, x, norm, e.normalize);
    if (s.ok()) {
      c.metas[i].properties = std::move(row.properties);
      c.metas[i].document = std::move(row.document);
      s = e.check_logged_metadata(row.id, c.metas[i], c.entries[i].metadata_json);
    }
    if (!s.ok()) row_error[i] = std::move(s).take_error();
  };
  if (count > kSerialMaxRows) {
    parallel_for(0, count, prepare, 64);
  } else {
    for (size_t i = 0; i < count; ++i) prepare(i);
  }

  // In row order, the checks against the id pool and the earlier rows; the
  // first failing row's first failing check ends the chunk before anything
  // is changed.
  size_t new_slots = 0;
  {
    NewIdBudget budget(e.id_pool);
    std::unordered_set<std::string_view> new_ids;  // ids this chunk adds to the pool
    for (size_t i = 0; i < count; ++i) {
      const BatchRow& row = rows[i];
      if (!id_ok[i]) MIVO_TRY(check_id_text(row.id));
      const bool live = e.id_pool.lookup(row.id).has_value();
      const bool added = !live && new_ids.count(row.id) != 0;
      if (mode == WriteMode::insert && (live || added)) return Error(engine_msg::id_already_exists(row.id));
      if (mode == WriteMode::update && !live) return Error(engine_msg::id_does_not_exist(row.id));
      if (!live && !added) {
        MIVO_TRY(budget.take(row.id));
        new_ids.insert(row.id);
      }
      if (row_error[i]) return std::move(*row_error[i]);
    }
    new_slots = new_ids.size();
  }

  std::vector<EncodedVector> codes;
  {
    std::vector<std::span<const float>> views(count);
    for (size_t i = 0; i < count; ++i) views[i] = c.unit_row(i, dd);
    codes = q.quantize_batch(std::span<const std::span<const float>>(views));
  }

  // The raw vector kept for reranking: the unit-length row under normalize,
  // else the row as given; for residualint4 with its residual against the code.
  auto raw_of = [&](size_t i) -> std::span<const float> {
    return e.normalize ? c.unit_row(i, dd) : std::span<const float>(rows[i].vector);
  };
  std::vector<std::vector<float>> residuals;
  if (e.live_vraw && e.manifest.rerank_precision == RerankPrecision::residualint4) {
    residuals.resize(count);
    parallel_for(0, count, [&](size_t i) { residuals[i] = rerank_residual(q, raw_of(i), codes[i].indices); }, 16);
  }

  // Each row's raw-vector record is made once: logged with the row and
  // copied into its slot, so a replay stores the very bytes a read saw.
  auto fill_entry = [&](size_t i) {
    WalEntry& entry = c.entries[i];
    entry.id = rows[i].id;
    entry.indices = std::move(codes[i].indices);
    entry.qjl_signs = std::move(codes[i].qjl_signs);
    entry.gamma = static_cast<float>(codes[i].gamma);
    entry.norm = e.normalize ? 1.0f : c.norms[i];
    entry.deleted = false;
    if (e.live_vraw) {
      std::optional<std::span<const float>> residual;
      if (!residuals.empty()) residual = std::span<const float>(residuals[i]);
      entry.raw_vector = e.raw_record(raw_of(i), entry.indices, residual);
    }
  };
  if (count > kSerialMaxRows) {
    parallel_for(0, count, fill_entry, 64);
  } else {
    for (size_t i = 0; i < count; ++i) fill_entry(i);
  }

  // Disk blocks for the new slots first (a full disk fails the chunk here,
  // with nothing changed); then logged before stored: whatever a read can see from
  // here on, the log holds. A failed append stores nothing.
  MIVO_TRY(e.reserve_slots(new_slots));
  crash_point("insert_batch.before_log");
  MIVO_TRY(e.append_to_log(c.entries));
  crash_point("insert_batch.after_log");

  Status failure;
  size_t stored = 0;
  c.slots.resize(count);
  for (; stored < count; ++stored) {
    const WalEntry& entry = c.entries[stored];
    Result<uint32_t> slot = e.store_code(entry.id, entry.indices, entry.gamma, entry.norm, entry.qjl_signs);
    if (!slot.ok()) {
      failure = std::move(slot).take_error();
      break;
    }
    c.slots[stored] = *slot;
    e.put_raw_record(*slot, entry.raw_vector);
  }
  crash_point("insert_batch.after_store");

  // Metadata and text follow the last row of each slot (upsert may name an
  // id twice in one chunk), in row order.
  std::vector<bool> last(stored, true);
  if (mode != WriteMode::insert) {
    std::unordered_set<uint32_t> seen;
    for (size_t i = stored; i-- > 0;) last[i] = seen.insert(c.slots[i]).second;
  }
  std::vector<std::pair<uint32_t, const VectorMetadata*>> puts;
  std::vector<uint32_t> bare;
  for (size_t i = 0; i < stored; ++i) {
    if (!last[i]) continue;
    if (!c.metas[i].properties.empty() || c.metas[i].document.has_value()) {
      puts.emplace_back(c.slots[i], &c.metas[i]);
    } else {
      bare.push_back(c.slots[i]);
    }
  }
  // The metadata store and the text index share nothing, so a large chunk
  // updates them side by side. The store keeps a change in memory when
  // logging it fails, and the next flush writes it; the text index and the
  // lists follow either way.
  Status meta_status;
  auto update_metadata = [&] {
    meta_status = e.metadata.put_batch(puts);
    if (e.metadata.size() != 0 && !bare.empty()) {
      Status s = e.metadata.delete_batch(bare);
      if (meta_status.ok() && !s.ok()) meta_status = std::move(s);
    }
  };
  // Each slot appears once among puts and bare slots, so the order of the
  // text index's changes does not matter.
  auto update_text = [&] {
    std::vector<std::pair<uint32_t, std::string_view>> documents;
    documents.reserve(puts.size());
    for (const auto& [slot, m] : puts) {
      if (m->document && !m->document->empty()) {
        documents.emplace_back(slot, *m->document);
      } else {
        e.bm25.delete_document(slot);
      }
    }
    e.bm25.index_documents(documents);
    for (const uint32_t slot : bare) e.bm25.delete_document(slot);
  };
  if (puts.size() > kSerialMaxRows) {
    parallel_join(update_metadata, update_text);
  } else {
    update_metadata();
    update_text();
  }

  if (graph_set != nullptr) {
    for (size_t i = 0; i < stored; ++i) {
      if (graph_set->count(c.slots[i]) == 0) add_delta(e.delta_ids, c.slots[i]);
    }
  }

  // Flush needs only ids and delete flags of what it folds into a segment;
  // the raw-vector records are not kept in memory until then.
  e.pending_entries.reserve(e.pending_entries.size() + stored);
  for (size_t i = 0; i < stored; ++i) {
    std::vector<uint8_t>().swap(c.entries[i].raw_vector);
    e.pending_entries.push_back(std::move(c.entries[i]));
  }

  if (!failure.ok()) return failure;
  return meta_status;
}

}  // namespace

Status Engine::insert_batch(std::vector<BatchRow> rows, WriteMode mode) {
  MIVO_TRY(check_open());
  std::optional<std::unordered_set<uint32_t>> graph_set;
  if (!graph_ids.slots.empty()) graph_set.emplace(graph_ids.slots.begin(), graph_ids.slots.end());
  for (size_t first = 0; first < rows.size(); first += kChunkRows) {
    const size_t len = std::min(kChunkRows, rows.size() - first);
    MIVO_TRY(write_chunk(*this, std::span<BatchRow>(rows.data() + first, len), mode,
                         graph_set ? &*graph_set : nullptr));
  }
  return finish_write();
}

Status Engine::write_vector(std::string_view id, std::span<const double> vector, MetadataProperties properties,
                            std::optional<std::string> document) {
  MIVO_TRY(check_open());
  const ProdQuantizer& q = *quantizer;
  MIVO_CHECK(vector.size() == q.d, "quantize: vector length must equal d");

  // A finite double beyond the float range would become infinite here.
  std::vector<float> x(vector.begin(), vector.end());
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isfinite(vector[i]) && !std::isfinite(x[i])) {
      return Error(engine_msg::vector_value_out_of_range(id, i, vector[i]));
    }
  }
  const float norm = l2_norm(x);
  // Everything that could refuse the write is checked before it is logged.
  MIVO_TRY(check_vector(id, x, norm, normalize));
  MIVO_TRY(check_id_text(id));
  if (!id_pool.lookup(id)) MIVO_TRY(NewIdBudget(id_pool).take(id));
  VectorMetadata meta{std::move(properties), std::move(document)};
  WalEntry entry;
  MIVO_TRY(check_logged_metadata(id, meta, entry.metadata_json));

  std::vector<float> unit(x);
  if (norm > kMinNorm) {
    for (float& v : unit) v /= norm;
  }
  EncodedVector code = q.quantize(unit);
  entry.id = std::string(id);
  entry.indices = std::move(code.indices);
  entry.qjl_signs = std::move(code.qjl_signs);
  entry.gamma = static_cast<float>(code.gamma);
  entry.norm = normalize ? 1.0f : norm;
  entry.deleted = false;
  if (live_vraw) {
    // The raw vector kept for reranking: unit length under normalize, else as given.
    const std::span<const float> raw = normalize ? std::span<const float>(unit) : std::span<const float>(x);
    entry.raw_vector = raw_record(raw, entry.indices);
  }

  if (!id_pool.lookup(id)) MIVO_TRY(reserve_slots(1));
  MIVO_TRY(append_to_log(std::span<const WalEntry>(&entry, 1)));
  crash_point("write_vector.after_log");
  pending_entries.push_back(std::move(entry));
  WalEntry& e = pending_entries.back();

  MIVO_ASSIGN_OR_RETURN(const uint32_t slot, store_code(id, e.indices, e.gamma, e.norm, e.qjl_signs));
  if (!graph_ids.slots.empty() &&
      std::find(graph_ids.slots.begin(), graph_ids.slots.end(), slot) == graph_ids.slots.end()) {
    add_delta(delta_ids, slot);
  }
  put_raw_record(slot, e.raw_vector);
  std::vector<uint8_t>().swap(e.raw_vector);  // flush needs only the id

  // A metadata store that cannot log keeps the change in memory; the text
  // index follows it either way, and the log already holds the write.
  Status meta_status;
  if (!meta.properties.empty() || meta.document.has_value()) {
    meta_status = metadata.put(slot, meta);
    if (meta.document && !meta.document->empty()) {
      bm25.index_document(slot, *meta.document);
    } else {
      bm25.delete_document(slot);
    }
  } else {
    meta_status = metadata.delete_slot(slot);
    bm25.delete_document(slot);
  }
  MIVO_TRY(meta_status);
  return finish_write();
}

}  // namespace mivo
