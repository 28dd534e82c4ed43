// Engine: the open state of one collection directory, and every operation on
// it. One Engine owns the collection's quantizer, record files, log, segment
// list, id pool, metadata store, text index, graph and IVF index for as long
// as it is open; close writes everything and releases every file handle and
// map.
//
// Threading: the engine takes no lock of its own. Its caller serialises
// writers against everything else (the Python module's reader/writer lock, the
// server's per-collection mutex); const operations may run side by side.
//
// One engine per directory: open takes an exclusive advisory lock on the
// directory's lock file and holds it until close or destruction, so a second
// open of the same directory, in this process or another, fails at once.
//
// Failure model: a write, delete or flush whose call returned survives a
// killed process. Every state file is replaced whole (temporary name and
// rename) and wal.log is cut back to its header only after every state file
// it protects has been written, so the next open's replay (idempotent by id)
// restores whatever a kill interrupted.
//
// The sections below mark which source file implements each group of
// operations.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "quantizer/metric.h"
#include "quantizer/prod.h"
#include "quantizer/rerank_encoding.h"
#include "quantizer/rerank_precision.h"
#include "storage/bm25/analyzer_config.h"
#include "storage/bm25/bm25_index.h"
#include "storage/directory_lock.h"
#include "storage/id_pool.h"
#include "storage/live_record_file.h"
#include "storage/manifest.h"
#include "storage/metadata/metadata_entries.h"
#include "storage/metadata/metadata_filter.h"
#include "storage/metadata/metadata_store.h"
#include "storage/metadata/posting_list.h"
#include "storage/segment_manager.h"
#include "storage/slot_lists.h"
#include "storage/storage_backend.h"
#include "storage/wal_entry.h"
#include "storage/wal_writer.h"

namespace mivo {

// The error value of every failing engine operation: an owned, readable text
// (a formatted message, an operating-system error, a decoding error). The
// Python module raises its text as RuntimeError; the server maps it to an HTTP
// status by its words.
using EngineError = Error;

class GraphIndex;  // storage/graph/graph_index.h
struct IvfIndex;   // storage/ivf/ivf_index.h
class IvfProbeData;  // storage/ivf/ivf_probe_data.h
class ScanLayout;  // quantizer/scan_layout.h
struct PreparedQuery;  // quantizer/query.h

// Defined by the write path (storage/engine/write_mode.h, batch_row.h).
enum class WriteMode : uint8_t;
struct BatchRow;

// Defined by the search code (storage/engine/search_types.h).
struct SearchParams;
struct SearchHit;
struct ExplainHit;
struct HybridParams;
struct QueryBatchParams;
namespace search {
struct ScoredSlot;  // storage/engine/search_rules.h
struct L2Lengths;   // storage/engine/search_rules.h
}  // namespace search

// A flush rewrites the snapshots once the bytes logged since they were last
// written reach this share of their size: each rewrite then pays for a log
// growth in proportion to it, so a bulk load costs linear time in all, and
// an open after a kill replays at most this share.
inline constexpr double kSnapshotLogShare = 0.5;
// Snapshots below this size are rewritten by every flush (cheaper than the
// replay they spare).
inline constexpr uint64_t kSnapshotFloorBytes = uint64_t{1} << 20;

// The parameters of Engine::open.
struct OpenOptions {
  // Storage location: a path, or a file:// URI (host empty or "localhost").
  // gs://, az:// and s3:// are refused.
  std::string storage_uri;
  // The directory holding the local copies of the files; becomes Engine::dir.
  std::string local_dir;
  uint64_t d = 0;
  uint64_t bits = 4;
  uint64_t seed = 42;
  Metric metric = Metric::ip;
  // Settings of a new collection; an existing one keeps its stored ones.
  bool rerank = false;
  bool fast_mode = true;
  RerankPrecision rerank_precision = RerankPrecision::disabled;
  // Buffered log entries that make a write flush; 5000 when absent.
  std::optional<uint64_t> wal_flush_threshold;
  bool normalize = false;
  // Rotation of a new collection: "dense" or "exact" for the dense rotation,
  // anything else for the Hadamard rotation; by dimension when absent.
  std::optional<std::string> quantizer_type;
  // Text settings; the stored ones (or the defaults) when absent.
  std::optional<AnalyzerConfig> analyzer;
  // Snapshots (the metadata files, bm25.idx, live_ids.bin) smaller than this
  // are rewritten by every flush; larger ones only once the log has grown by
  // a fixed share of them. 1 MiB when absent; 0 defers every snapshot the
  // rule allows (tests of the deferred schedule).
  std::optional<uint64_t> snapshot_floor_bytes;
  // Bytes a prepared query may spend on its lookup tables; a query whose
  // tables would take more is scored without them, with the same scores
  // (PreparedQuery::table_free). kDefaultQueryTableBudget (32 MiB) when
  // absent.
  std::optional<uint64_t> query_table_budget;
};

// The figures of Engine::stats, in the order the Python dict keeps.
struct EngineStats {
  uint64_t vector_count = 0;
  uint64_t segment_count = 0;
  uint64_t buffered_vectors = 0;
  uint64_t dimension = 0;
  uint64_t bits = 0;
  std::string metric;  // "ip", "cosine" or "l2"
  uint64_t total_disk_bytes = 0;
  bool has_index = false;
  uint64_t index_nodes = 0;
  uint64_t live_codes_bytes = 0;
  uint64_t live_slot_count = 0;
  uint64_t live_id_count = 0;
  uint64_t live_vectors_count = 0;
  uint64_t live_vectors_bytes_estimate = 0;
  uint64_t metadata_entries = 0;
  uint64_t metadata_bytes_estimate = 0;
  uint64_t ann_slot_count = 0;
  uint64_t graph_nodes = 0;
  uint64_t delta_size = 0;
  uint64_t ram_estimate_bytes = 0;
};

// One stored vector as the reads by id return it.
struct VectorRecord {
  std::string id;
  MetadataProperties properties;      // empty when the slot has no metadata
  std::optional<std::string> document;
};

class Engine {
 public:
  // =========================================================================
  // --- lifecycle (engine_open.cc, engine_close.cc, engine_flush.cc,
  //     engine_compaction.cc, engine.cc) --- engine-core
  // =========================================================================

  // Opens (or creates) the collection and recovers it: settles an interrupted
  // compaction, maps the record files, replays wal.log and flushes what it
  // held. Never returns a half-open engine.
  static Result<std::unique_ptr<Engine>> open(const OpenOptions& options);

  // Dropping an engine without close writes nothing: the next open recovers
  // every write since the last flush from wal.log.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Writes every state file, cuts the record files to the slot count, empties
  // wal.log, deletes the segments, releases every map and handle and the
  // directory lock. A second close does nothing. After a failed close the
  // engine refuses every operation but another close (check_open).
  Status close();

  // Never fails: files whose size cannot be read are left out of the total.
  EngineStats stats() const;
  // stats().total_disk_bytes alone, without measuring the metadata (which
  // stats() writes out entry by entry).
  uint64_t total_disk_bytes() const;
  // The files total_disk_bytes counts besides the segments (live_vectors.bin
  // only where the collection keeps raw vectors), for callers that must
  // measure a directory whose engine they cannot ask.
  static constexpr std::string_view kDiskCountedFiles[] = {"manifest.json", "metadata.bin",   "wal.log",
                                                           "quantizer.bin", "graph.bin",      "graph_ids.json",
                                                           "live_codes.bin", "live_vectors.bin"};
  // The live count, buffered entries and graph nodes of stats(), read as they
  // are kept, for callers that poll them (the server's gauges).
  struct Counts {
    uint64_t vector_count = 0;
    uint64_t buffered_vectors = 0;
    uint64_t index_nodes = 0;
  };
  Counts counts() const;

  // Folds the buffered entries into a segment and syncs the record files;
  // nothing when nothing is buffered and no earlier flush was left unfinished.
  // The snapshots (metadata.bin, the documents, metadata.idx, bm25.idx,
  // live_ids.bin) are rewritten, and wal.log emptied, only when the log has
  // grown by kSnapshotLogShare of their size since they were last written (or
  // they are small, or a compaction renumbered the slots): so a bulk load
  // costs in proportion to what it writes. Until then wal.log keeps every
  // write the snapshots lack, and open replays it. A failed flush leaves the
  // engine dirty, so the next flush or close writes everything again.
  Status flush();
  // A flush that always ends with the snapshots written and wal.log empty:
  // index builds take it, so the slots they record never depend on a replay.
  Status flush_with_snapshot();
  // Whether the next flush will write the snapshots.
  bool snapshot_due() const;
  // The bytes of wal.log past its header: what open would replay.
  uint64_t log_bytes_since_snapshot() const;

  // Merges the segment files into one when there are at least 10.
  Status compact_segments();

  // Rewrites the record files with the live slots only and renumbers the id
  // pool, metadata and text index to match. Crash-safe: the new files are
  // staged and committed by one marker file, which the next open rolls forward
  // (or, without the marker, discards). Drops the IVF index, the graph slot
  // list and the delta list, whose slot numbers would be wrong afterwards.
  Status compact_live_files();

  // The guard of every operation that reads or writes the record files:
  // fails on a closed engine, on record files shorter than the id pool needs
  // (for example unmapped by a failed close) and on an engine left unusable by
  // a failure it could not undo.
  Status check_open() const;

  // Writes the code of `id` into its live slot, or into a new slot appended
  // to both record files. Returns the slot.
  Result<uint32_t> store_code(std::string_view id, std::span<const uint16_t> indices, float gamma,
                              float norm, std::span<const uint8_t> qjl_signs);

  // Reserves disk blocks for `count` new slots in both record files, so the
  // stores that follow cannot run out of space midway (a store through the
  // map would die of SIGBUS). Called before a write is logged: a full disk
  // then fails the call with nothing logged or stored.
  Status reserve_slots(uint64_t count);

  // Kills the id's live slot: id pool, the deleted byte of its code record,
  // the text index. Writes no log entry and sets no flag (callers do). With
  // `text_later`, the slot is added there instead of leaving the text index
  // at once: a caller deleting many ids removes them with one visit of the
  // index's posting lists (Bm25Index::delete_documents).
  void delete_one(std::string_view id, std::vector<uint32_t>* text_later = nullptr);

  // Builds scan_layout again from the first id_pool.slot_count() records of
  // live_codes.bin (none when the quantizer has no scan layout).
  void rebuild_scan_layout();

  // Applies logged entries at open; with `rebuild`, first empties the record
  // files, id pool, metadata store and text index.
  Status replay_entry(const std::vector<WalEntry>& entries, bool rebuild);

  // The record length of live_codes.bin.
  uint64_t code_stride() const;
  // The record length of live_vectors.bin for the collection's precision.
  uint64_t vector_stride() const;

  // The raw-vector operations over the current maps (valid until the next
  // write that grows a record file).
  RawVectorStore raw_vectors() const;
  // The live_vectors.bin record of x in the collection's precision;
  // residualint4 encodes x minus the reconstruction of its code `indices`
  // (rerank_residual), or `residual` when the caller computed it already.
  // Writes log this record and store it as it is, so a replay restores
  // exactly the bytes written.
  std::vector<uint8_t> raw_record(std::span<const float> x, std::span<const uint16_t> indices,
                                  std::optional<std::span<const float>> residual = std::nullopt) const;
  // Copies a record made by raw_record into the slot's record of
  // live_vectors.bin; nothing when the collection keeps no raw vectors.
  void put_raw_record(uint32_t slot, std::span<const uint8_t> record);
  std::vector<double> decode_raw_vector(uint32_t slot) const;
  double rerank_score(uint32_t slot, std::span<const double> query, double base, double factor) const;

  // The manifest as maybe_persist_state writes it: the stored one with the
  // current vector count and index state.
  Manifest manifest_snapshot() const;
  // Writes graph_ids.json / delta_ids.json when dirty and then manifest.json;
  // without `force` nothing at all while both lists are clean.
  Status maybe_persist_state(bool force);
  // Writes live_ids.bin (locally, then to the backend).
  Status persist_id_pool();
  // Puts live_codes.bin (and live_vectors.bin) to the backend, unless the
  // backend is the collection directory itself.
  Status mirror_record_files();

  // =========================================================================
  // --- writes (engine_write.cc) --- engine-writes
  // =========================================================================

  // Writes the rows in order, in chunks of at most 5000, each row checked
  // against `mode`. Flushes when the buffered entries reach the threshold.
  Status insert_batch(std::vector<BatchRow> rows, WriteMode mode);
  // The one-row write; the caller has checked the id against its mode.
  Status write_vector(std::string_view id, std::span<const double> vector, MetadataProperties properties,
                      std::optional<std::string> document);

  // Helpers of the writes and update_metadata. The checks a row's metadata
  // passes before it is logged (nesting the log's reader accepts, finite
  // numbers, UTF-8, the size of one log entry); sets `json` to its logged text.
  Status check_logged_metadata(std::string_view id, const VectorMetadata& metadata, std::string& json) const;
  // The end of every write: vector_count, the state files, the flush once the
  // buffered entries reach the threshold.
  Status finish_write();
  // Wal::append_batch that leaves wal.log as it was when the append fails
  // (replay would stop at a torn entry and hide every later one); when the
  // log cannot be cut back, the engine refuses further work.
  Status append_to_log(std::span<const WalEntry> entries);

  // =========================================================================
  // --- deletes and metadata updates (engine_delete.cc) --- engine-writes
  // =========================================================================

  // True when the id was live and is now deleted. (`delete` is a keyword.)
  Result<bool> delete_id(std::string_view id);
  // The number of listed ids that were live and are now deleted.
  Result<uint64_t> delete_batch(std::vector<std::string> ids);
  // Deletes every live vector whose metadata entry matches the (validated)
  // filter; returns how many.
  Result<uint64_t> delete_where(const MetadataFilter& filter);
  // Empty properties keep the stored ones; an absent document keeps the
  // stored one.
  Status update_metadata(std::string_view id, MetadataProperties properties,
                         std::optional<std::string> document);

  // =========================================================================
  // --- reads by id and listings (engine_read.cc) --- engine-writes
  // =========================================================================

  std::optional<VectorRecord> get(std::string_view id) const;
  std::vector<std::optional<VectorRecord>> get_many(std::span<const std::string> ids) const;
  // `filter` null: the live count.
  uint64_t count(const MetadataFilter* filter) const;
  std::vector<std::string> list_all() const;
  std::vector<std::string> list_ids(const MetadataFilter* filter, uint64_t offset,
                                    std::optional<uint64_t> limit) const;
  std::unordered_map<std::string, uint64_t> list_metadata_values(std::string_view field) const;

  // =========================================================================
  // --- search (engine_search.cc, engine_filter.cc, engine_scan.cc,
  //     engine_hybrid.cc, engine_query_batch.cc) --- engine-search
  // =========================================================================

  // The query holds exactly d values (callers check).
  Result<std::vector<SearchHit>> search(std::span<const double> query, const SearchParams& params) const;
  // The automatic graph rule for callers that leave use_ann unset.
  bool auto_use_ann() const;
  // The index answer for the filter over the ascending live slots, or none.
  std::optional<PostingList> prefilter(const MetadataFilter& filter, const PostingList& live) const;
  // The ascending live slots whose metadata matches the filter.
  PostingList filter_candidates(const MetadataFilter& filter) const;
  // The exhaustive scan; `filter` and `candidates` may be null.
  Result<std::vector<SearchHit>> brute_force_search(std::span<const double> query, uint64_t top_k,
                                                    const MetadataFilter* filter,
                                                    const PostingList* candidates,
                                                    std::optional<uint64_t> rerank_factor, bool include_id,
                                                    bool include_metadata, bool include_document) const;
  // One hit list per row, in row order.
  Result<std::vector<std::vector<SearchHit>>> query_batch(std::span<const std::span<const double>> rows,
                                                          const QueryBatchParams& params) const;
  Result<std::vector<SearchHit>> hybrid_search(std::span<const double> query, const SearchParams& params,
                                               const HybridParams& hybrid) const;
  Result<std::vector<ExplainHit>> hybrid_search_explained(std::span<const double> query,
                                                          const SearchParams& params,
                                                          const HybridParams& hybrid) const;

  // Helpers of the searches. The slots of `slots`, in their order, whose
  // metadata matches the filter (a slot without metadata is tested as the
  // empty object).
  PostingList retain_matching(std::span<const uint32_t> slots, const MetadataFilter& filter) const;
  // The index answer of a filter of top-level equalities or one "$in" on
  // values with a single exact index key, taken without the live-slot list;
  // none for every other filter.
  std::optional<PostingList> selective_prefilter(const MetadataFilter& filter) const;
  // Replaces each entry's score by its reranked score: exact against the raw
  // vector, or against the code decoded on the worker pool without one.
  void rerank_entries(std::span<const double> query, std::vector<search::ScoredSlot>& entries) const;
  // Each entry's score becomes the exact distance (metric) from the query to
  // its slot's code decoded and scaled by the code's norm: the l2 road's
  // score, and the rerank without raw vectors.
  void score_decoded_codes(std::span<const double> query, std::span<search::ScoredSlot> entries) const;
  // l2: from entries scored by the estimate (l2_estimate, with the
  // tables of `prepared` and the code lengths `lengths`), the `keep` best by
  // the exact score (the decoded code's distance), unordered. Decodes in
  // estimate order and stops once the estimate's error bound leaves no later
  // entry a way in, so it returns what decoding every entry would whenever
  // that bound holds.
  std::vector<search::ScoredSlot> l2_exact_best(std::span<const double> query, const PreparedQuery& prepared,
                                                const search::L2Lengths& lengths,
                                                std::vector<search::ScoredSlot> entries, uint64_t keep) const;
  // Hits for the entries, in their order, with ids, metadata and documents as
  // the flags ask (metadata fetched in one call, only when asked for).
  std::vector<SearchHit> make_hits(std::span<const search::ScoredSlot> entries, bool include_id,
                                   bool include_metadata, bool include_document) const;
  // The end of an exhaustive scan from its pool: ranked, reranked when the
  // collection reranks, cut to top_k, made hits.
  std::vector<SearchHit> finish_scan(std::span<const double> query, std::vector<search::ScoredSlot> entries,
                                     uint64_t top_k, bool include_id, bool include_metadata,
                                     bool include_document) const;
  // Whether a search asking for the graph (use_ann) may walk it: an index
  // state, a mapped graph whose node count, entry point and slots agree with
  // graph_ids and the record files.
  bool graph_walkable(bool use_ann) const;
  // The query batch's one scan of every code record for all rows (no graph,
  // no reranking, ip or cosine): the same hits as one search per row.
  Result<std::vector<std::vector<SearchHit>>> batched_scan(std::span<const std::span<const double>> rows,
                                                           const SearchParams& params) const;

  // =========================================================================
  // --- graph and IVF indexes (engine_index.cc) --- indexes
  // =========================================================================

  Status create_index(uint64_t max_degree, uint64_t ef_construction, uint64_t search_list_size,
                      uint64_t n_refinements, double alpha);
  Status update_index(uint64_t max_degree, uint64_t ef_construction, uint64_t search_list_size,
                      uint64_t n_refinements, double alpha);
  Status create_coarse_index(uint64_t n_clusters);
  // The search through the loaded IVF index (the caller has checked that one
  // is loaded and the metric is not l2). In engine_ivf.cc, with the build.
  Result<std::vector<SearchHit>> ivf_search(std::span<const double> query, uint64_t nprobe,
                                            const SearchParams& params) const;
  // What the probe reads besides `ivf`, made on first use after `ivf`
  // changed; null when there is no index. Safe to call from many searches at
  // once.
  const IvfProbeData* ivf_probe_data() const;
  // l2_lengths, made when missing or out of step with the id pool's slots;
  // safe to call from many searches at once.
  std::shared_ptr<const search::L2Lengths> l2_code_lengths() const;
  // The squared length of the code in record `rec` decoded at unit scale.
  double code_length_sq(const uint8_t* rec) const;
  // l2_lengths (when made) brought up to date with the record of `slot`.
  void store_l2_length(uint32_t slot);
  // Whether brute_force_search thins these candidates (ascending, the list
  // it scans) by the sign prefilter before scoring them.
  bool scan_thins_by_signs(std::span<const uint32_t> candidates) const;
  // The exhaustive scan's answer over the live slots of the probed `lists`
  // (ip or cosine), those in `allowed` (ascending) when it is given, scored
  // from the lists' codes (data.has_codes()) with
  // `prepared` (the query's, with its scan tables): the pool, its rerank and
  // the hits as brute_force_search makes them.
  Result<std::vector<SearchHit>> scan_ivf_lists(std::span<const double> query, const PreparedQuery& prepared,
                                                uint64_t top_k,
                                                const IvfProbeData& data, std::span<const uint32_t> lists,
                                                const PostingList* allowed,
                                                std::optional<uint64_t> rerank_factor, bool include_id,
                                                bool include_metadata, bool include_document) const;

  // =========================================================================
  // --- state --- (engine-core owns the record; every part reads it)
  // =========================================================================

  // Settings and counters as read from manifest.json or as created. Its
  // index_state and vector_count are the engine's own (none after a change
  // that invalidates the graph).
  Manifest manifest;
  // The mapped graph.bin; node count 0 when the collection has no graph.
  // Never null while the engine exists.
  std::unique_ptr<GraphIndex> graph;
  // live_codes.bin: one CodeRecord per slot of id_pool; record length
  // code_stride(). Mapped whenever the engine is open.
  LiveRecordFile live_codes;
  // live_vectors.bin, present only when the collection keeps raw vectors
  // (rerank enabled, a precision other than "disabled", the file existed).
  std::optional<LiveRecordFile> live_vraw;
  // The collection's quantizer, shared with the log writer.
  std::shared_ptr<const ProdQuantizer> quantizer;
  Wal wal;
  // Entries logged since the last flush, in log order.
  std::vector<WalEntry> pending_entries;
  SegmentManager segments;
  MetadataStore metadata;
  Bm25Index bm25;
  // The local directory as given to open; every local file is dir + "/" + name.
  std::string dir;
  // Graph node -> slot (graph_ids.json) and the slots written since the last
  // graph build that are not graph nodes (delta_ids.json), each with the flag
  // that says its file lags behind.
  SlotList graph_ids;
  SlotList delta_ids;
  IdPool id_pool;
  // The loaded ivf.bin; null when there is none.
  std::unique_ptr<IvfIndex> ivf;
  // The probe's copy of ivf's centres and of its lists' codes: made by the
  // first probe (ivf_probe_data, under ivf_probe_mutex), kept in step by
  // store_code and delete_one, dropped wherever ivf is replaced or dropped
  // and at close.
  mutable std::unique_ptr<IvfProbeData> ivf_probe;
  mutable std::mutex ivf_probe_mutex;
  // l2 collections: the squared length of every slot's code decoded at unit
  // scale (dead slots' too), which the estimate of a distance needs to rank
  // an l2 search's candidates without decoding them. Made by the first
  // search that asks (l2_code_lengths; installed under l2_lengths_mutex),
  // kept in step by store_code, dropped when the records are rebuilt or
  // compacted and at close.
  mutable std::shared_ptr<search::L2Lengths> l2_lengths;
  mutable std::mutex l2_lengths_mutex;
  // False sends the IVF search through the candidate list and the exhaustive
  // scan, as if the lists had no codes of their own; tests and benchmarks
  // compare the two roads with it.
  bool ivf_through_lists = true;
  // The storage backend (a LocalStorageBackend on the storage root), shared
  // with the segment list, and the location text as given to open.
  std::shared_ptr<StorageBackend> backend;
  std::string storage_uri;
  uint64_t d = 0;
  uint64_t b = 0;
  uint64_t wal_flush_threshold = 5000;
  bool rerank = false;
  bool needs_compaction = false;
  bool normalize = false;
  bool closed = false;
  Metric metric = Metric::ip;

  // ---- engine-core bookkeeping ----
  // A flush took entries out of pending_entries but has not written every
  // state file yet; the next flush (or close) runs in full even with nothing
  // pending.
  bool flush_unfinished = false;
  // How many of pending_entries update_metadata logged. They rewrite no
  // code, so a flush of those alone keeps the graph in use.
  uint64_t pending_metadata_updates = 0;
  // A flush took entries that changed vectors and has not dropped the graph
  // state yet (it failed before); the next flush does.
  bool graph_drop_unfinished = false;
  // Set when a failure left the engine's memory and files out of step in a
  // way only a reopen repairs; every operation but close then fails.
  std::optional<std::string> unusable_reason;
  // A close failed part-way; only another close may run until one succeeds.
  bool close_failed = false;
  // True when the backend's root is `dir` itself, so mirroring a local file
  // to the backend would only rewrite it.
  bool backend_is_local_dir = false;
  // The size of the snapshot files as last written or found at open, the
  // floor below which every flush rewrites them, and whether the next flush
  // must write them whatever the log holds (after a compaction, a rebuild or
  // a damaged log's replay).
  uint64_t snapshot_bytes = 0;
  uint64_t snapshot_floor_bytes = 0;
  bool snapshot_forced = false;
  // Held from open to close (or destruction).
  DirectoryLock lock;
  // The codes of live_codes.bin again, in blocks of 32 stored
  // coordinate-major for the exhaustive scan's block kernels. Memory only:
  // built from the file at open and after live-file compaction, kept in step
  // by store_code and delete_one, released at close. Null when the
  // quantizer's codes have no such layout (or once closing began).
  std::unique_ptr<ScanLayout> scan_layout;
  // Slot i's norm as its code record holds it (dead slots' too), beside the
  // layout (same life), so a scan through the layout never reads the record
  // file.
  std::vector<float> scan_norms;
  // False sends the exhaustive scan through the record file alone, as if
  // there were no layout (the layout is still kept up to date); tests and
  // benchmarks compare the two roads with it.
  bool scan_through_layout = true;
  // OpenOptions::query_table_budget. A batch scan prepares its rows in
  // groups whose tables fit in it together.
  uint64_t query_table_budget = 0;
  // False scores every l2 candidate of a scan or a graph walk by decoding
  // its code, as l2 searches did before they ranked by the estimate; tests
  // and benchmarks compare the two roads with it.
  bool l2_through_estimate = true;

 private:
  Engine(Wal wal, SegmentManager segments, MetadataStore metadata, Bm25Index bm25);
  Status close_steps();
  Status flush_steps(bool force_snapshot);
  // Writes the snapshots and empties wal.log (the second half of a flush).
  Status write_snapshots();
  // The bytes of the snapshot files as they stand on disk.
  uint64_t measure_snapshot_bytes() const;
};

}  // namespace mivo
