// Engine::open and the replay of logged writes at open.
//
// Open settles whatever a killed process left (a committed or uncommitted
// live-file compaction, an interrupted segment compaction, a log with entries
// not yet in the state files), maps the record files, checks them against the
// id pool and replays wal.log, flushing what it held. Recovered state is built
// into a local engine that is handed out only when every step passed.
#include <errno.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/parallel.h"
#include "quantizer/code_record.h"
#include "quantizer/packing.h"
#include "quantizer/query.h"
#include "quantizer/scan_layout.h"
#include "storage/bf16.h"
#include "storage/bm25/text_language.h"
#include "storage/compaction.h"
#include "storage/crash_point.h"
#include "storage/engine/engine.h"
#include "storage/engine/engine_compaction.h"
#include "storage/engine/engine_location.h"
#include "storage/engine/engine_messages.h"
#include "storage/graph/graph_index.h"
#include "storage/ivf/ivf_index.h"
#include "storage/ivf/ivf_probe_data.h"
#include "storage/quantizer_file.h"
#include "storage/vector_metadata.h"
#include "storage/wal_reader.h"

namespace mivo {

namespace {

constexpr uint64_t kDefaultFlushThreshold = 5000;
constexpr uint64_t kWalHeaderBytes = 8;

// Whether two directory paths name the same directory.
bool same_directory(const std::string& a, const std::string& b) {
  char* ra = ::realpath(a.empty() ? "." : a.c_str(), nullptr);
  char* rb = ::realpath(b.empty() ? "." : b.c_str(), nullptr);
  const bool same = ra != nullptr && rb != nullptr && std::string(ra) == std::string(rb);
  ::free(ra);
  ::free(rb);
  return same;
}

uint64_t size_or_zero(const std::string& path) {
  Result<uint64_t> size = file_size(path);
  return size.ok() ? *size : 0;
}

// What a directory without manifest.json may not hold: files that only an
// existing collection writes. A new quantizer over them would score old codes
// with the wrong rotation (silently wrong results). A quantizer.bin alone is
// what a process killed while creating the collection leaves; creating the
// collection again over it loses nothing.
std::string existing_data_evidence(const std::string& dir) {
  if (path_exists(join_path(dir, "live_ids.bin"))) return "live_ids.bin";
  if (size_or_zero(join_path(dir, "live_codes.bin")) > 0) return "a non-empty live_codes.bin";
  if (size_or_zero(join_path(dir, "wal.log")) > kWalHeaderBytes) return "a wal.log with entries";
  if (path_exists(join_path(dir, "metadata.bin"))) return "metadata.bin";
  return std::string();
}

Status write_manifest(const Manifest& manifest, const std::string& dir, StorageBackend& backend) {
  MIVO_TRY(manifest.write_file(join_path(dir, "manifest.json")));
  return backend.put("manifest.json", manifest.to_json_pretty());
}

// The number of records of live_codes.bin up to its last one that is not all
// zero. Growth appends zero records; every written code record has a non-zero
// byte (its indices of a unit or zero vector are never all 0).
uint64_t written_records(const LiveRecordFile& codes) {
  if (!codes.has_map()) return 0;
  const uint64_t stride = codes.stride();
  const uint8_t* data = codes.map_data();
  for (uint64_t i = codes.mapped_records(); i > 0; --i) {
    const uint8_t* rec = data + (i - 1) * stride;
    for (uint64_t j = 0; j < stride; ++j) {
      if (rec[j] != 0) return i;
    }
  }
  return 0;
}

// The slots a replay into an empty pool hands out: every write of an id that
// is not live at that point (a delete makes the next write of its id new).
uint64_t slots_created_by(const std::vector<WalEntry>& entries) {
  std::unordered_set<std::string_view> live;
  uint64_t created = 0;
  for (const WalEntry& e : entries) {
    if (e.deleted) {
      live.erase(e.id);
    } else if (live.insert(e.id).second) {
      ++created;
    }
  }
  return created;
}

void index_all_documents(const MetadataStore& metadata, Bm25Index& bm25) {
  std::vector<std::pair<uint32_t, std::string_view>> documents;
  metadata.for_each_document([&documents](uint32_t slot, std::string_view document) {
    if (!document.empty()) documents.emplace_back(slot, document);
  });
  bm25.index_documents(documents);
}

}  // namespace

Engine::Engine(Wal w, SegmentManager s, MetadataStore m, Bm25Index b)
    : wal(std::move(w)), segments(std::move(s)), metadata(std::move(m)), bm25(std::move(b)) {}

Engine::~Engine() = default;

Result<std::unique_ptr<Engine>> Engine::open(const OpenOptions& o) {
  const std::string& dir = o.local_dir;
  MIVO_TRY(check_no_nul(dir, "collection directory"));
  MIVO_TRY(check_no_nul(o.storage_uri, "storage location"));

  // 1. The directory, locked for this engine alone, with an interrupted
  // live-file compaction settled before any file of it is read.
  MIVO_TRY(create_dir_all(dir));
  Result<DirectoryLock> lock = DirectoryLock::acquire(dir);
  if (!lock.ok()) {
    if (lock.error().os_errno() == EWOULDBLOCK) return Error(engine_msg::directory_locked(dir));
    return std::move(lock).take_error();
  }
  MIVO_TRY(settle_live_compaction(dir));

  // 2. The requested text settings must name a known language.
  const AnalyzerConfig requested_text = o.analyzer.value_or(AnalyzerConfig{});
  MIVO_TRY(parse_text_language(requested_text));

  // 3-4. Paths and the storage root.
  const std::string manifest_path = join_path(dir, "manifest.json");
  const std::string wal_path = join_path(dir, "wal.log");
  MIVO_ASSIGN_OR_RETURN(const std::string root, resolve_storage_location(o.storage_uri));
  MIVO_TRY(create_dir_all(root));
  std::shared_ptr<StorageBackend> backend = std::make_shared<LocalStorageBackend>(root);
  const bool backend_is_dir = same_directory(root, dir);

  // 5. The manifest: local, else the backend's copy; only "not found" in both
  // places means a new collection.
  Manifest manifest;
  bool is_new = false;
  if (Result<Manifest> local = Manifest::load(manifest_path); local.ok()) {
    manifest = std::move(local).value();
  } else if (!local.error().is_not_found()) {
    return Error(engine_msg::manifest_unreadable(manifest_path, local.error().text()));
  } else if (Result<std::string> remote = backend->get("manifest.json"); remote.ok()) {
    MIVO_ASSIGN_OR_RETURN(manifest, Manifest::from_json(*remote));
  } else if (!remote.error().is_not_found()) {
    return Error(engine_msg::manifest_unreadable("manifest.json in " + root, remote.error().text()));
  } else {
    is_new = true;
  }

  std::shared_ptr<const ProdQuantizer> quantizer;
  if (!is_new) {
    if (manifest.d != o.d) return Error(engine_msg::dimension_mismatch(manifest.d, o.d));
    if (manifest.b != o.bits) return Error(engine_msg::bits_mismatch(manifest.b, o.bits));
    if (manifest.metric != o.metric)
      return Error(engine_msg::metric_mismatch(metric_title(manifest.metric), metric_title(o.metric)));
    MIVO_ASSIGN_OR_RETURN(ProdQuantizer q, load_quantizer(dir, *backend));
    MIVO_TRY(check_quantizer_matches_manifest(q, manifest.d, manifest.b, join_path(dir, "quantizer.bin")));
    quantizer = std::make_shared<const ProdQuantizer>(std::move(q));
  } else {
    // 6. A new collection.
    if (std::string evidence = existing_data_evidence(dir); !evidence.empty())
      return Error(engine_msg::manifest_missing(dir, evidence));
    const std::string qtype = o.quantizer_type ? *o.quantizer_type : (o.d > 1023 ? "srht" : "dense");
    ProdQuantizer built = ProdQuantizer::for_collection(o.d, o.bits, o.seed, qtype, o.fast_mode);
    // The dense rotation as quantizer.bin holds it (bf16 values): the engine
    // that creates a collection rotates with the matrix every later open
    // reads back, so codes and queries agree across opens, and a query's
    // rotation streams the half-size copy.
    if (built.mse_quantizer.rotation_matrix) {
      for (float& v : *built.mse_quantizer.rotation_matrix) v = bf16_to_f32(f32_to_bf16(v));
    }
    quantizer = std::make_shared<const ProdQuantizer>(std::move(built));
    manifest = Manifest{};
    manifest.version = kManifestVersion;
    manifest.d = o.d;
    manifest.b = o.bits;
    manifest.seed = o.seed;
    manifest.vector_count = 0;
    manifest.storage_uri = o.storage_uri;
    manifest.metric = o.metric;
    manifest.fast_mode = o.fast_mode;
    manifest.rerank_enabled = o.rerank;
    manifest.rerank_precision = o.rerank_precision;
    manifest.normalize = o.normalize;
    manifest.quantizer_type = qtype;
    manifest.analyzer = requested_text;
    MIVO_TRY(save_quantizer(dir, *backend, *quantizer));
    crash_point("open.after_quantizer");
    MIVO_TRY(write_manifest(manifest, dir, *backend));
    const std::string vectors_path = join_path(dir, "live_vectors.bin");
    if (o.rerank_precision != RerankPrecision::disabled && !path_exists(vectors_path))
      MIVO_TRY(write_file(vectors_path, std::string_view()));
  }

  // 7-8. Log, segments, metadata.
  MIVO_ASSIGN_OR_RETURN(Wal wal, Wal::open(wal_path));
  wal.attach_quantizer(quantizer);
  MIVO_TRY(recover_compaction(*backend));
  MIVO_ASSIGN_OR_RETURN(SegmentManager segments, SegmentManager::open(backend));

  // 8-10 (and the read of step 15). The three big loads share no state: the
  // metadata store, and beside it the text index and the id pool. Their
  // results are taken in the steps' order, so the first failing step is still
  // the one reported.
  const AnalyzerConfig text = o.analyzer ? *o.analyzer : manifest.analyzer.value_or(AnalyzerConfig{});
  const Status text_valid = parse_text_language(text);
  std::optional<Result<MetadataStore>> metadata_loaded;
  std::optional<Bm25Index> bm25_loaded;
  std::optional<Result<IdPool>> pool_loaded;
  parallel_join([&] { metadata_loaded.emplace(MetadataStore::open(join_path(dir, "metadata.bin"))); },
                [&] {
                  if (!text_valid.ok()) return;
                  bm25_loaded.emplace(Bm25Index::open(join_path(dir, "bm25.idx"), text));
                  pool_loaded.emplace(IdPool::load(dir, *backend));
                });
  MIVO_ASSIGN_OR_RETURN(MetadataStore metadata, std::move(*metadata_loaded));

  // 9. Text settings in force: requested, else stored, else the defaults.
  MIVO_TRY(text_valid);
  if (!manifest.analyzer || *manifest.analyzer != text) {
    manifest.analyzer = text;
    MIVO_TRY(write_manifest(manifest, dir, *backend));
  }

  // 10. The text index; an empty one (missing, damaged, other settings) is
  // filled again from the stored documents.
  Bm25Index bm25 = std::move(*bm25_loaded);
  if (bm25.doc_lengths().empty()) index_all_documents(metadata, bm25);

  std::unique_ptr<Engine> e(new Engine(std::move(wal), std::move(segments), std::move(metadata), std::move(bm25)));
  e->lock = std::move(lock).value();
  e->manifest = std::move(manifest);
  e->quantizer = quantizer;
  e->dir = dir;
  e->storage_uri = o.storage_uri;
  e->backend = backend;
  e->backend_is_local_dir = backend_is_dir;

  // 11. The graph (a damaged graph.bin opens as no graph, with a warning).
  MIVO_ASSIGN_OR_RETURN(GraphIndex graph, GraphIndex::open(backend, dir));
  e->graph = std::make_unique<GraphIndex>(std::move(graph));

  // 12-13. The record files.
  MIVO_ASSIGN_OR_RETURN(e->live_codes, LiveRecordFile::open(join_path(dir, "live_codes.bin"), e->code_stride()));
  e->live_codes.advise_will_need();
  e->d = e->manifest.d;
  e->b = e->manifest.b;
  const std::string vectors_path = join_path(dir, "live_vectors.bin");
  if (e->manifest.rerank_enabled && e->manifest.rerank_precision != RerankPrecision::disabled &&
      path_exists(vectors_path)) {
    MIVO_ASSIGN_OR_RETURN(LiveRecordFile vraw, LiveRecordFile::open(vectors_path, e->vector_stride()));
    vraw.advise_random();
    e->live_vraw = std::move(vraw);
  }

  // 14. Slot lists and settings.
  if (Result<std::vector<uint32_t>> delta = read_delta_ids(dir, *backend); delta.ok())
    e->delta_ids.slots = std::move(delta).value();
  if (Result<std::vector<uint32_t>> graph_ids = read_graph_ids(dir); graph_ids.ok())
    e->graph_ids.slots = std::move(graph_ids).value();
  e->wal_flush_threshold = o.wal_flush_threshold.value_or(kDefaultFlushThreshold);
  e->snapshot_floor_bytes = o.snapshot_floor_bytes.value_or(kSnapshotFloorBytes);
  e->query_table_budget = o.query_table_budget.value_or(kDefaultQueryTableBudget);
  e->rerank = e->manifest.rerank_enabled;
  e->normalize = o.normalize || e->manifest.normalize;
  e->metric = o.metric;

  // 15. The id pool, and the record files checked against it.
  bool rebuild = false;
  Result<IdPool> pool = std::move(*pool_loaded);
  if (pool.ok()) {
    e->id_pool = std::move(pool).value();
    const uint64_t slots = e->id_pool.slot_count();
    MIVO_TRY(restore_slot_file(*backend, dir, "live_codes.bin", slots, e->live_codes));
    MIVO_TRY(check_slot_file(dir, "live_codes.bin", slots, e->live_codes.stride(), e->live_codes.capacity()));
    if (e->live_vraw) {
      MIVO_TRY(restore_slot_file(*backend, dir, "live_vectors.bin", slots, *e->live_vraw));
      MIVO_TRY(check_slot_file(dir, "live_vectors.bin", slots, e->live_vraw->stride(), e->live_vraw->capacity()));
      e->live_vraw->set_len(slots);
    }
    e->live_codes.set_len(slots);
    e->needs_compaction = e->id_pool.live_count() < slots;
  } else {
    // Without a usable live_ids.bin the collection is rebuilt from wal.log
    // alone (below), which is complete only when the log covers every record.
    rebuild = true;
  }
  // The scan layout of the records as they stand; the replay below keeps it
  // in step through store_code and delete_one.
  e->rebuild_scan_layout();

  // 16. Replay the log and fold what it held into the state files. The log
  // holds what the snapshots lack; the next snapshot is due by the same rule
  // as in any flush, measured against the snapshots as found.
  MIVO_ASSIGN_OR_RETURN(WalReplay replay,
                        Wal::replay(wal_path, *e->quantizer, e->live_vraw ? e->vector_stride() : 0));
  e->snapshot_bytes = e->measure_snapshot_bytes();
  if (rebuild) {
    // With an empty log every whole record counts, zero bytes or not: only a
    // lost live_ids.bin leaves records with no entry behind them. With
    // entries, the zero records a growth appends are no data.
    const uint64_t records =
        replay.entries.empty() ? e->live_codes.capacity() : written_records(e->live_codes);
    if (records > slots_created_by(replay.entries)) {
      if (replay.entries.empty() && pool.error().is_not_found())
        return Error(engine_msg::live_ids_missing_wal_empty());
      return Error(engine_msg::live_ids_unusable(dir, pool.error().text(), records));
    }
  }
  if (!replay.entries.empty()) {
    MIVO_TRY(e->replay_entry(replay.entries, rebuild));
    for (const WalEntry& entry : replay.entries) {
      if (entry.deleted) e->needs_compaction = true;
    }
    e->pending_entries = std::move(replay.entries);
    // A rebuilt collection has no snapshot yet, and entries behind damage
    // in the log would hide later appends: both end with the log emptied.
    if (rebuild || replay.needs_reset()) e->snapshot_forced = true;
    MIVO_TRY(e->flush());
  } else {
    if (rebuild) MIVO_TRY(e->replay_entry({}, true));
    // A torn or foreign log held nothing usable; appends must not land behind it.
    if (replay.needs_reset()) MIVO_TRY(Wal::truncate(wal_path));
  }

  // 17. The IVF index, unless damaged or stale (each reported on stderr).
  if (std::optional<IvfIndex> ivf = load_ivf_at_open(dir, *backend, e->id_pool.slot_count()))
    e->ivf = std::make_unique<IvfIndex>(std::move(*ivf));
  return e;
}

Status Engine::replay_entry(const std::vector<WalEntry>& entries, bool rebuild) {
  if (rebuild) {
    MIVO_TRY(live_codes.clear());
    if (live_vraw) MIVO_TRY(live_vraw->clear());
    id_pool = IdPool();
    rebuild_scan_layout();
    // The log replay refills the store; a metadata.wal that cannot be removed
    // is emptied before the next append anyway.
    (void)metadata.remap_slots(MetadataEntries{});
    bm25.clear();
  }
  const CodeRecordLayout layout = CodeRecordLayout::of(*quantizer);
  std::vector<uint8_t> packed(layout.packed_len);
  std::vector<float> raw(d);
  // The record at `slot` as the file holds it, past the in-use length too
  // (a flush synced the records of writes the snapshots do not hold yet);
  // null beyond the mapped records.
  auto mapped_record = [](const LiveRecordFile& file, uint64_t slot) -> const uint8_t* {
    if (!file.has_map() || slot >= file.mapped_records()) return nullptr;
    return file.map_data() + slot * file.stride();
  };
  // Replayed deletes leave the text index together at the end (one visit of
  // its posting lists): no later entry can write to a slot a delete killed,
  // since a deleted id comes back in a new slot.
  std::vector<uint32_t> text_deletes;
  for (const WalEntry& entry : entries) {
    if (entry.deleted) {
      delete_one(entry.id, &text_deletes);
      continue;
    }
    // Whether the slot the entry lands in already holds exactly its code:
    // the id's live slot, or for a new id the next slot, which a flush after
    // the write synced (slots are handed out in log order).
    const std::optional<uint32_t> live = rebuild ? std::nullopt : id_pool.lookup(entry.id);
    const uint64_t target = live ? *live : id_pool.slot_count();
    bool same_code = false;
    if (const uint8_t* rec = mapped_record(live_codes, target); rec != nullptr && entry.indices.size() == quantizer->n) {
      pack_indices(entry.indices, quantizer->index_bits(), packed);
      same_code = std::memcmp(rec, packed.data(), packed.size()) == 0 &&
                  (layout.signs_len == 0 ||
                   (entry.qjl_signs.size() == layout.signs_len &&
                    std::memcmp(rec + layout.packed_len, entry.qjl_signs.data(), layout.signs_len) == 0)) &&
                  std::memcmp(rec + layout.gamma_offset(), &entry.gamma, 4) == 0 &&
                  std::memcmp(rec + layout.norm_offset(), &entry.norm, 4) == 0;
    }
    // An entry carries the raw-vector record it stored; it is stored again
    // as it is. Entries of older logs carry none: the raw vector is rebuilt
    // from the code then, unless the slot holds this code with a raw vector
    // written beside it, which is more precise than the reconstruction. (A
    // new slot's raw record is all zero when a kill came between the two
    // writes.)
    const bool logged_raw = live_vraw && entry.raw_vector.size() == live_vraw->stride();
    bool keep_raw = false;
    if (live_vraw && !logged_raw && same_code) {
      keep_raw = live.has_value();
      if (!keep_raw) {
        if (const uint8_t* raw_rec = mapped_record(*live_vraw, target)) {
          keep_raw = std::any_of(raw_rec, raw_rec + live_vraw->stride(), [](uint8_t byte) { return byte != 0; });
        }
      }
    }
    // An entry that rewrites a live slot's code unchanged is a metadata
    // update: the flush that folds it keeps the graph in use.
    if (live && same_code) ++pending_metadata_updates;
    MIVO_ASSIGN_OR_RETURN(const uint32_t slot,
                          store_code(entry.id, entry.indices, entry.gamma, entry.norm, entry.qjl_signs));
    if (logged_raw) {
      put_raw_record(slot, entry.raw_vector);
    } else if (live_vraw && !keep_raw) {
      const std::vector<double> x = quantizer->dequantize(entry.indices, entry.qjl_signs, entry.gamma);
      raw.resize(x.size());
      for (size_t i = 0; i < x.size(); ++i) raw[i] = static_cast<float>(x[i] * entry.norm);
      put_raw_record(slot, raw_record(raw, entry.indices));
    }
    MIVO_ASSIGN_OR_RETURN(VectorMetadata m, vector_metadata_from_json(entry.metadata_json));
    if (!m.properties.empty() || m.document) {
      if (m.document && !m.document->empty()) {
        bm25.index_document(slot, *m.document);
      } else if (bm25.doc_lengths().count(slot) != 0) {
        bm25.delete_document(slot);
      }
      metadata.replay_put(slot, m);
    } else {
      metadata.replay_delete(slot);
      if (bm25.doc_lengths().count(slot) != 0) bm25.delete_document(slot);
    }
  }
  bm25.delete_documents(text_deletes);
  return ok_status();
}

}  // namespace mivo
