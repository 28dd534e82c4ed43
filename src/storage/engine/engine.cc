// The engine's shared small operations: strides, the raw-vector view, the
// slot operations the replay and the write path share, the state persistence
// steps and the open guard.
#include "storage/engine/engine.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/parallel.h"
#include "quantizer/code_record.h"
#include "quantizer/packing.h"
#include "quantizer/scan_layout.h"
#include "storage/ivf/ivf_probe_data.h"
#include "storage/engine/engine_messages.h"
#include "storage/id_pool_file.h"

namespace mivo {

namespace {

// Clamps to the maximum instead of wrapping, so a huge requirement stays huge: 2^33 × 2^32 yields
// UINT64_MAX, which no map can satisfy in check_open.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// The view points into the current map and holds only as many records as are mapped now.
RecordView view_of(const LiveRecordFile& f) {
  return RecordView{f.map_data(), f.mapped_records(), f.stride()};
}

// Writes the float's bits least-significant byte first on any host: 1.0f (bits 0x3F800000) is
// stored as 00 00 80 3F.
void store_f32(uint8_t* p, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
}

}  // namespace

uint64_t Engine::code_stride() const { return CodeRecordLayout::of(*quantizer).stride(); }

uint64_t Engine::vector_stride() const { return bytes_per_vector(manifest.rerank_precision, d); }

RawVectorStore Engine::raw_vectors() const {
  RawVectorStore store;
  store.quantizer = quantizer.get();
  store.metric = metric;
  store.precision = manifest.rerank_precision;
  store.codes = view_of(live_codes);
  // Without live_vectors.bin the store's vector view stays default, and only the codes are usable.
  if (live_vraw) store.vectors = view_of(*live_vraw);
  return store;
}

std::vector<uint8_t> Engine::raw_record(std::span<const float> x, std::span<const uint16_t> indices,
                                        std::optional<std::span<const float>> residual) const {
  std::vector<uint8_t> record(static_cast<size_t>(vector_stride()));
  std::vector<float> own;
  // residualint4 encodes x minus its code's reconstruction; the residual is computed here only
  // when the caller did not pass one.
  if (manifest.rerank_precision == RerankPrecision::residualint4 && !residual) {
    own = rerank_residual(*quantizer, x, indices);
    residual = std::span<const float>(own);
  }
  encode_raw_record(manifest.rerank_precision, record, x, residual);
  return record;
}

void Engine::put_raw_record(uint32_t slot, std::span<const uint8_t> record) {
  // Collections without raw vectors ignore the record, and a record of the wrong length aborts
  // through MIVO_CHECK.
  if (!live_vraw) return;
  MIVO_CHECK(record.size() == live_vraw->stride(), "put_raw_record: record length differs from live_vectors.bin's");
  std::memcpy(live_vraw->record(slot), record.data(), record.size());
}

std::vector<double> Engine::decode_raw_vector(uint32_t slot) const { return raw_vectors().decode_raw_vector(slot); }

double Engine::rerank_score(uint32_t slot, std::span<const double> query, double base, double factor) const {
  return raw_vectors().rerank_score(slot, query, base, factor);
}

Result<uint32_t> Engine::store_code(std::string_view id, std::span<const uint16_t> indices, float gamma,
                                    float norm, std::span<const uint8_t> qjl_signs) {
  const CodeRecordLayout layout = CodeRecordLayout::of(*quantizer);
  uint32_t slot;
  // A live id is rewritten in its existing slot, so neither record file grows.
  if (std::optional<uint32_t> live = id_pool.lookup(id)) {
    slot = *live;
  } else {
    // The record files hold exactly one record per pool slot, so the slots
    // pushed here are the one the pool hands out next. Records first: when a
    // file cannot grow (or the pool refuses the id), the slots pushed are
    // taken back and nothing of the id remains.
    MIVO_ASSIGN_OR_RETURN(const uint64_t code_slot, live_codes.push_slot());
    if (live_vraw) {
      Result<uint64_t> vec_slot = live_vraw->push_slot();
      // When live_vectors.bin cannot grow, the code slot just pushed is cut off again, leaving
      // both files at their earlier length.
      if (!vec_slot.ok()) {
        live_codes.set_len(code_slot);
        return std::move(vec_slot).take_error();
      }
      MIVO_CHECK(*vec_slot == code_slot, "store_code: live_vectors.bin is out of step with the id pool");
    }
    Result<uint32_t> added = id_pool.get_or_insert(id);
    // A refused id truncates both files back to code_slot, undoing the two pushes.
    if (!added.ok()) {
      live_codes.set_len(code_slot);
      if (live_vraw) live_vraw->set_len(code_slot);
      return std::move(added).take_error();
    }
    slot = *added;
    // The pool's next slot must equal the record index just appended; the two counts move
    // together.
    MIVO_CHECK(code_slot == slot, "store_code: live_codes.bin is out of step with the id pool");
  }
  uint8_t* rec = live_codes.record(slot);
  MIVO_CHECK(indices.size() == quantizer->n, "store_code: the code must hold n indices");
  // Record layout: packed indices first, then the sign bytes, with gamma, norm and the deleted
  // byte at the layout's offsets.
  pack_indices(indices, quantizer->index_bits(), std::span<uint8_t>(rec, layout.packed_len));
  if (layout.signs_len != 0) {
    MIVO_CHECK(qjl_signs.size() == layout.signs_len, "store_code: sign byte count differs from the record layout");
    std::memcpy(rec + layout.packed_len, qjl_signs.data(), qjl_signs.size());
  }
  store_f32(rec + layout.gamma_offset(), gamma);
  store_f32(rec + layout.norm_offset(), norm);
  // A zero deleted byte marks the slot as live again, including for a new slot appended to the
  // file.
  rec[layout.deleted_offset()] = 0;
  if (scan_layout) {
    scan_layout->store(slot, {rec, static_cast<size_t>(layout.stride())});
    // Slots past the end of scan_norms extend it, with 0.0 filling any gap.
    if (slot >= scan_norms.size()) scan_norms.resize(slot + 1, 0.0f);
    scan_norms[slot] = norm;
  }
  if (ivf_probe) ivf_probe->store(slot, {rec, static_cast<size_t>(layout.stride())});
  // l2_lengths is updated only once it has been built.
  if (l2_lengths) store_l2_length(slot);
  return slot;
}

Status Engine::reserve_slots(uint64_t count) {
  // Zero is a no-op. If the codes reservation fails, live_vectors.bin is not touched.
  if (count == 0) return ok_status();
  MIVO_TRY(live_codes.reserve(count));
  if (live_vraw) MIVO_TRY(live_vraw->reserve(count));
  return ok_status();
}

void Engine::delete_one(std::string_view id, std::vector<uint32_t>* text_later) {
  // Only an id that was live yields a slot; unknown or already deleted ids change nothing.
  const std::optional<uint32_t> slot = id_pool.remove(id);
  if (!slot) return;
  // The slot stays in both files, marked dead by its deleted byte, and the pool no longer maps the
  // id to it.
  live_codes.record(*slot)[CodeRecordLayout::of(*quantizer).deleted_offset()] = 1;
  if (scan_layout) scan_layout->remove(*slot);
  if (ivf_probe) ivf_probe->remove(*slot);
  // Deleting a document visits every posting list; skip it when there is none.
  if (bm25.doc_lengths().count(*slot) == 0) return;
  // Batched callers collect slots here and delete them from the text index in one pass later.
  if (text_later != nullptr) {
    text_later->push_back(*slot);
  } else {
    bm25.delete_document(*slot);
  }
}

void Engine::rebuild_scan_layout() {
  // Norms and l2 lengths are dropped first, so nothing built from the previous records survives
  // the rebuild.
  scan_norms.clear();
  l2_lengths.reset();
  if (!ScanLayout::supports(*quantizer)) {
    scan_layout.reset();
    return;
  }
  if (!scan_layout) scan_layout = std::make_unique<ScanLayout>(*quantizer);
  const size_t slots = static_cast<size_t>(id_pool.slot_count());
  // Emptying the layout and then resizing it to the slot count leaves every slot unset until the
  // loop fills it.
  scan_layout->rebuild(nullptr, 0);
  scan_layout->resize(slots);
  if (slots == 0) return;
  (void)live_codes.record(slots - 1);  // one bounds check for every record read below
  // Later reads use pointer arithmetic from record 0, which relies on the records being contiguous
  // in the map.
  const uint8_t* records = live_codes.record(0);
  const size_t stride = static_cast<size_t>(live_codes.stride());
  const size_t norm_offset = static_cast<size_t>(CodeRecordLayout::of(*quantizer).norm_offset());
  scan_norms.resize(slots);
  // Filled a block range per task: a store into a slot inside the layout's
  // size writes only its own block's bytes and its own live flag, so tasks
  // on disjoint blocks never touch the same memory.
  const size_t blocks = scan_layout->blocks();
  parallel_for_ranges(0, blocks, 256, [&](size_t b, size_t e) {
    // Example: with 70 slots and 32-code blocks (3 blocks), the task for block range [2,3) stores
    // slots 64 to 69, since end is min(70, 96).
    const size_t end = std::min(slots, e * ScanShape::kBlockCodes);
    for (size_t slot = b * ScanShape::kBlockCodes; slot < end; ++slot) {
      scan_layout->store(slot, {records + slot * stride, stride});
      // The norm field's four bytes are copied directly into the float.
      std::memcpy(&scan_norms[slot], records + slot * stride + norm_offset, 4);
    }
  });
}

Manifest Engine::manifest_snapshot() const {
  // The stored manifest's settings are kept, and the engine's current d, b, metric and rerank flag
  // overwrite its copies.
  Manifest m = manifest;
  m.d = d;
  m.b = b;
  m.metric = metric;
  m.rerank_enabled = rerank;
  return m;
}

Status Engine::maybe_persist_state(bool force) {
  return mivo::maybe_persist_state(dir, *backend, graph_ids, delta_ids, [this] { return manifest_snapshot(); },
                                   force);
}

Status Engine::persist_id_pool() { return mivo::persist_id_pool(id_pool, dir, *backend); }

Status Engine::check_open() const {
  // A closed engine is refused before any map is examined.
  if (closed) return Error(engine_msg::database_closed());
  const uint64_t slots = id_pool.slot_count();
  {
    // Example: 1000 slots with a 40-byte stride require 40,000 mapped bytes; a map left at 0 by a
    // failed close fails this test.
    const uint64_t required = saturating_mul(slots, code_stride());
    const uint64_t mapped = live_codes.mapped_bytes();
    if (mapped < required) return Error(engine_msg::live_codes_corrupt(dir, mapped, slots, required));
  }
  if (live_vraw) {
    const uint64_t required = saturating_mul(slots, vector_stride());
    const uint64_t mapped = live_vraw->mapped_bytes();
    if (mapped < required) return Error(engine_msg::live_vectors_corrupt(dir, mapped, slots, required));
  }
  // Map sizes are checked before the unusable and close-failed refusals, so corruption is reported
  // first.
  if (unusable_reason) return Error(engine_msg::engine_unusable(*unusable_reason));
  if (close_failed) return Error(engine_msg::close_failed_refusal());
  return ok_status();
}

}  // namespace mivo
