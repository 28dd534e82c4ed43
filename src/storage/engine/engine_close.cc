// Engine::close and Engine::stats.
//
// Close writes every state file before wal.log is emptied (the log is the only
// copy of the writes since the last flush until then), cuts the record files
// to the slot count and releases every map and handle and the directory lock.
#include <atomic>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "quantizer/scan_layout.h"
#include "storage/ivf/ivf_probe_data.h"
#include "storage/crash_point.h"
#include "storage/engine/engine.h"
#include "storage/engine/engine_messages.h"
#include "storage/graph/graph_index.h"
#include "storage/vector_metadata.h"

namespace mivo {

namespace {

void release_files(Engine& e) {
  e.scan_layout.reset();
  e.scan_norms = {};
  e.ivf_probe.reset();
  e.l2_lengths.reset();
  e.live_codes.unmap();
  if (e.live_vraw) e.live_vraw->unmap();
  if (e.graph) e.graph->unmap();
}

}  // namespace

Status Engine::close() {
  if (closed) return ok_status();
  Status s = close_steps();
  // Some files may be released or half written now: until a close succeeds,
  // every other operation refuses to run (check_open).
  if (!s.ok()) close_failed = true;
  return s;
}

Status Engine::close_steps() {
  if (unusable_reason) {
    // Memory no longer matches the files (a committed compaction could not be
    // finished here): writing anything from memory would damage them. Every
    // write is still in wal.log, and the next open finishes the compaction
    // and replays it.
    release_files(*this);
    segments.delete_all();
    closed = true;
    lock.release();
    return ok_status();
  }

  // Only close may run from here on, so no scan reads the layout again (and
  // the compaction below need not build it anew).
  scan_layout.reset();
  scan_norms = {};
  ivf_probe.reset();
  l2_lengths.reset();

  // ---- flush for close: everything wal.log protects reaches its files ----
  auto wrapped = [](const std::string& inner) { return Error(engine_msg::close_flush_for_close(inner)); };
  // Their effects are in the record files, id pool, metadata and text index,
  // which the steps below write; a segment would only repeat them.
  if (!pending_entries.empty()) flush_unfinished = true;
  pending_entries.clear();
  pending_metadata_updates = 0;
  if (needs_compaction) {
    if (Status s = compact_live_files(); !s.ok()) return wrapped(s.error().text());
    needs_compaction = false;
    crash_point("close.after_compaction");
  }
  if (Status s = live_codes.flush(); !s.ok()) return wrapped(engine_msg::flush_for_close_live_codes(s.error().text()));
  if (live_vraw) {
    if (Status s = live_vraw->flush(); !s.ok())
      return wrapped(engine_msg::flush_for_close_live_vraw(s.error().text()));
  }
  crash_point("close.after_sync");
  // The metadata files, the text index and the id pool (after the record
  // files' backend copies) share no state: written side by side, each
  // through its own temporary file, and their failures reported in this
  // order.
  Status metadata_written, bm25_written, mirrored, pool_written;
  parallel_join(
      [&] {
        metadata_written = metadata.flush();
        crash_point("close.after_metadata");
      },
      [&] {
        parallel_join(
            [&] {
              bm25_written = bm25.flush();
              crash_point("close.after_bm25");
            },
            [&] {
              mirrored = mirror_record_files();
              if (!mirrored.ok()) return;
              pool_written = persist_id_pool();
              crash_point("close.after_id_pool");
            });
      });
  if (!metadata_written.ok()) return wrapped(engine_msg::flush_for_close_metadata(metadata_written.error().text()));
  if (!bm25_written.ok()) return wrapped(engine_msg::flush_for_close_bm25(bm25_written.error().text()));
  if (!mirrored.ok()) return wrapped(mirrored.error().text());
  if (!pool_written.ok())
    return wrapped(engine_msg::flush_for_close_persist_id_pool(pool_written.error().text()));
  if (Status s = Wal::truncate(wal.path()); !s.ok())
    return wrapped(engine_msg::flush_for_close_wal_truncate(s.error().text()));
  crash_point("close.after_wal_truncate");

  // ---- close: the files become exactly what the collection holds ----
  const uint64_t slots = id_pool.slot_count();
  if (Status s = live_codes.truncate_to(slots); !s.ok())
    return Error(engine_msg::close_live_codes_truncate(slots, s.error().text()));
  if (live_vraw) {
    if (Status s = live_vraw->truncate_to(slots); !s.ok())
      return Error(engine_msg::close_live_vraw_truncate(slots, s.error().text()));
  }
  crash_point("close.after_truncate");
  if (Status s = metadata.flush(); !s.ok()) return Error(engine_msg::close_metadata(s.error().text()));
  if (Status s = bm25.flush(); !s.ok()) return Error(engine_msg::close_bm25(s.error().text()));
  manifest.vector_count = id_pool.live_count();
  if (Status s = maybe_persist_state(true); !s.ok())
    return Error(engine_msg::close_maybe_persist_state(s.error().text()));
  crash_point("close.after_state");
  segments.delete_all();
  release_files(*this);
  flush_unfinished = false;
  close_failed = false;
  closed = true;
  lock.release();
  return ok_status();
}

uint64_t Engine::total_disk_bytes() const {
  uint64_t disk = 0;
  for (const SegmentInfo& seg : segments.segments()) {
    if (Result<uint64_t> size = backend->size(seg.name); size.ok()) disk += *size;
  }
  for (const std::string_view name : kDiskCountedFiles) {
    if (name == "live_vectors.bin" && !rerank) continue;
    if (Result<uint64_t> size = backend->size(std::string(name)); size.ok()) disk += *size;
  }
  return disk;
}

Engine::Counts Engine::counts() const {
  return {id_pool.live_count(), pending_entries.size(), graph_ids.slots.size()};
}

EngineStats Engine::stats() const {
  EngineStats s;
  const Counts c = counts();
  const uint64_t live = c.vector_count;
  s.vector_count = live;
  s.segment_count = segments.segments().size();
  s.buffered_vectors = c.buffered_vectors;
  s.dimension = d;
  s.bits = b;
  s.metric = std::string(metric_name(metric));

  s.total_disk_bytes = total_disk_bytes();

  const uint64_t graph_nodes = graph ? graph->node_count() : 0;
  s.has_index = graph && graph->mapped() && graph_nodes >= 1 && !graph_ids.slots.empty() &&
                manifest.index_state && manifest.index_state->indexed_nodes == graph_ids.slots.size();
  s.index_nodes = c.index_nodes;
  s.live_codes_bytes = live_codes.stride() * live_codes.len();
  s.live_slot_count = live_codes.len();
  s.live_id_count = live;
  s.live_vectors_count = live;
  s.live_vectors_bytes_estimate = live_vraw ? live_vraw->stride() * live_vraw->len() : 0;
  s.metadata_entries = metadata.size();
  // Every entry is written out as JSON to be measured: spread over the pool.
  std::vector<const VectorMetadata*> entries;
  entries.reserve(metadata.size());
  for (const auto& [slot, m] : metadata.entries()) entries.push_back(&m);
  std::atomic<uint64_t> meta_bytes{0};
  parallel_for_ranges(0, entries.size(), 4096, [&](size_t begin, size_t end) {
    uint64_t sum = 0;
    for (size_t i = begin; i < end; ++i) sum += vector_metadata_to_json(*entries[i]).size() + 4;
    meta_bytes.fetch_add(sum, std::memory_order_relaxed);
  });
  s.metadata_bytes_estimate = meta_bytes.load();
  s.ann_slot_count = graph_ids.slots.size();
  s.graph_nodes = graph_nodes;
  s.delta_size = delta_ids.slots.size();
  s.ram_estimate_bytes = s.live_codes_bytes + s.live_vectors_bytes_estimate + s.metadata_bytes_estimate;
  return s;
}

}  // namespace mivo
