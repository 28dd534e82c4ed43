// Engine::open: settings checks and their order, what a new collection gets,
// the storage location rules, recovery from wal.log, and the refusals that
// keep open from ever wiping flushed data or building a new quantizer over
// old codes. Also the one-engine-per-directory lock and the open guard.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "engine_write_test_util.h"
#include "storage/graph/graph_index.h"
#include "storage/ivf/ivf_index.h"
#include "storage/wal_reader.h"

namespace mivo {
namespace {

using test::make_row;
using test::open_engine;
using test::ScratchDir;
using test::seeded_rows;
using test::seeded_vector;
using test::small_options;

// Vector width given to the hand-built IVF index below; it has to agree with the width
// small_options gives a collection, or the cases that expect the index kept could not load it.
constexpr size_t kD = 8;

// Turns an open into one comparable string: the error text, or "<opened>" on success. In that case
// the engine is destroyed as r leaves scope, which releases the directory, so a later open of the
// same directory is not refused by the lock.
std::string open_error(const OpenOptions& o) {
  Result<std::unique_ptr<Engine>> r = Engine::open(o);
  return r.ok() ? "<opened>" : r.error().text();
}

// ASSERT inside a void helper only returns from the helper; the calling test keeps running after a
// failed insert, with the failure recorded.
void insert(Engine& e, std::vector<BatchRow> r) { ASSERT_TRUE(e.insert_batch(std::move(r), WriteMode::insert).ok()); }

// The stored collection is d=128, cosine, with the bits small_options gives (the manifest text
// shows b=4). Each case changes a trailing run of the settings, and only the first mismatch in the
// order dimension, bits, metric is reported; a different seed is not compared with the manifest
// and opens.
TEST(EngineOpen, SettingsMismatchesAreReportedInOrderDimensionBitsMetric) {
  ScratchDir dir;
  OpenOptions o = small_options(dir, 128);
  o.metric = Metric::cosine;
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    // Closed before the cases reopen the directory: while this engine lived, every open below
    // would get the one-engine-per-directory refusal instead of a settings error.
    ASSERT_TRUE(e->close().ok());
  }
  struct Case {
    const char* name;
    uint64_t d, bits;
    Metric metric;
    uint64_t seed;
    const char* error;
  } cases[] = {
      {"all three differ", 64, 3, Metric::ip, 7, "dimension mismatch: manifest has d=128, requested d=64"},
      {"bits and metric differ", 128, 3, Metric::ip, 7, "bits mismatch: manifest has b=4, requested b=3"},
      {"metric differs", 128, 4, Metric::ip, 7, "metric mismatch: manifest has Cosine, requested Ip"},
      {"l2 requested", 128, 4, Metric::l2, 7, "metric mismatch: manifest has Cosine, requested L2"},
      {"another seed opens", 128, 4, Metric::cosine, 99, "<opened>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy keeps the directory and the other options; only the four fields under test change.
    OpenOptions again = o;
    again.d = c.d;
    again.bits = c.bits;
    again.metric = c.metric;
    again.seed = c.seed;
    EXPECT_EQ(open_error(again), c.error);
  }
}

// type unset means the engine picks: d=1023 gets dense, d=1024 gets srht. A given type is stored
// as is whatever d is; "exact" gives a dense quantizer, "hadamard" does not.
TEST(EngineOpen, NewCollectionChoosesItsRotationByDimensionUnlessGiven) {
  struct Case {
    uint64_t d;
    std::optional<std::string> type;
    bool dense;
    const char* stored;
  } cases[] = {
      {1023, std::nullopt, true, "dense"},
      {1024, std::nullopt, false, "srht"},
      {1024, "exact", true, "exact"},
      {16, "dense", true, "dense"},
      {16, "hadamard", false, "hadamard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.d) + " " + c.stored);
    ScratchDir dir;
    OpenOptions o = small_options(dir, c.d);
    o.quantizer_type = c.type;
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->quantizer->mse_quantizer.is_dense(), c.dense);
    EXPECT_EQ(e->manifest.quantizer_type, c.stored);
    // Read back from disk so the choice is shown to be persisted, not only held in memory.
    Result<Manifest> m = Manifest::load(dir.file("manifest.json"));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->quantizer_type, c.stored);
  }
}

// rerank is off, so the int8 precision must not bring in raw vectors: live_vraw stays unset, yet
// live_vectors.bin still exists with zero bytes.
TEST(EngineOpen, NewCollectionHoldsItsFilesAndAnUnmappedEmptyVectorFileWhenRerankIsOff) {
  ScratchDir dir;
  OpenOptions o = small_options(dir);
  o.rerank = false;
  o.rerank_precision = RerankPrecision::int8;
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->live_vraw.has_value());
  }
  EXPECT_TRUE(path_exists(dir.file("manifest.json")));
  EXPECT_TRUE(path_exists(dir.file("quantizer.bin")));
  // A new log is 8 bytes with no entries; other tests use 8 as the size of an empty log.
  EXPECT_EQ(test::file_size(dir.file("wal.log")), 8u);
  EXPECT_TRUE(path_exists(dir.file("live_codes.bin")));
  EXPECT_EQ(test::file_size(dir.file("live_codes.bin")), 0u);
  EXPECT_TRUE(path_exists(dir.file("live_vectors.bin")));
  EXPECT_EQ(test::file_size(dir.file("live_vectors.bin")), 0u);
  // A second open over the existing empty vector file must also leave it unmapped.
  auto again = open_engine(o);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->live_vraw.has_value());
}

// Every case opens a non-local backend at storage_uri with local_dir under "local"; an empty error
// means the open must succeed.
TEST(EngineOpen, StorageLocationRules) {
  ScratchDir dir;
  // The explicit length 4 keeps the embedded NUL; built from the literal alone the string would
  // stop before it.
  const std::string nul_path = dir.path() + std::string("/a\0b", 4);
  struct Case {
    const char* name;
    std::string uri;
    std::string error;  // empty: opens
  } cases[] = {
      {"file URI with empty host", "file://" + dir.path() + "/store", ""},
      {"file URI with localhost", "file://localhost" + dir.path() + "/store2", ""},
      {"percent-encoded slash", "file://" + dir.path() + "/enc%2Fslash", ""},
      {"file URI with another host", "file://example.com" + dir.path(), "Invalid file URI path"},
      {"gs", "gs://bucket/x",
       "gs:// and az:// cloud storage are not yet supported. Use s3:// (requires the `cloud` feature) or a local "
       "path."},
      {"az", "az://bucket/x",
       "gs:// and az:// cloud storage are not yet supported. Use s3:// (requires the `cloud` feature) or a local "
       "path."},
      {"s3", "s3://bucket/x",
       "s3:// storage requires the optional `cloud` feature, which this build does not include. Rebuild with the "
       "cloud feature enabled (cmake -DMIVO_CLOUD=ON) or use a local path or file:// URI."},
      {"NUL in the location", nul_path,
       "storage location contains a NUL byte; paths and locations must not contain NUL bytes"},
      {"percent-encoded NUL", "file://" + dir.path() + "/a%00b",
       "file URI path contains a NUL byte; paths and locations must not contain NUL bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenOptions o = small_options(dir);
    o.local_dir = dir.path() + "/local";
    o.storage_uri = c.uri;
    Result<std::unique_ptr<Engine>> r = Engine::open(o);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_FALSE((*r)->backend_is_local_dir);
      ASSERT_TRUE((*r)->close().ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The refused cloud locations created no storage root; the percent-decoded
  // path is the one the backend uses.
  EXPECT_TRUE(path_exists(dir.file("store/manifest.json")));
  // %2F is decoded to a real slash, so the store lands in the nested directory enc/slash.
  EXPECT_TRUE(path_exists(dir.file("store2/manifest.json")));
  EXPECT_TRUE(path_exists(dir.file("enc/slash/manifest.json")));
  // Neither NUL case made a directory named by the text before the NUL.
  EXPECT_FALSE(path_exists(dir.file("a")));

  // A NUL in local_dir itself has its own message naming the collection directory.
  OpenOptions o = small_options(dir);
  o.local_dir = nul_path;
  EXPECT_EQ(open_error(o), "collection directory contains a NUL byte; paths and locations must not contain NUL bytes");
}

TEST(EngineOpen, FileUriPathsAreDecodedAndResolved) {
  ScratchDir dir;
  OpenOptions o = small_options(dir);
  o.local_dir = dir.path() + "/local";
  // Both dot segments are resolved, %20 becomes a space, and the query and fragment are not part
  // of the path, so the store ends up in "with space" directly under the scratch directory.
  o.storage_uri = "file://" + dir.path() + "/x/../with%20space/./?query#frag";
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->close().ok());
  EXPECT_TRUE(path_exists(dir.file("with space/manifest.json")));
}

// Five inserts and a delete dropped without close leave entries in wal.log; open replays them to
// four live ids and then flushes.
TEST(EngineOpen, ReplaysTheLogAfterACrashAndFlushesIt) {
  ScratchDir dir;
  const OpenOptions o = small_options(dir);
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    insert(*e, seeded_rows(5));
    ASSERT_TRUE(e->delete_id("r1").ok());
    // Dropped without close, as a killed process would leave it.
  }
  EXPECT_GT(test::file_size(dir.file("wal.log")), 8u);
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id_pool.live_count(), 4u);
  EXPECT_FALSE(e->id_pool.lookup("r1"));
  // The replay's flush wrote a segment, compacted the live files (the log
  // held a delete) and emptied the log.
  EXPECT_EQ(e->segments.segments().size(), 1u);
  // Four slots for four live ids: the compaction dropped r1's slot instead of leaving a hole.
  EXPECT_EQ(e->id_pool.slot_count(), 4u);
  EXPECT_FALSE(e->needs_compaction);
  EXPECT_EQ(test::file_size(dir.file("wal.log")), 8u);
  EXPECT_TRUE(e->pending_entries.empty());
}

// The log copy covers a document, metadata, a delete, a reinsert of the same id and a metadata
// update. Reopening after close records r5's raw vector, then the old log is written back over the
// already complete state files.
TEST(EngineOpen, ReplayOverStateFilesThatAlreadyHoldTheEntriesChangesNothing) {
  // A flush killed after its state files and before the log was emptied
  // leaves a log whose entries the files already hold, with renumbered slots
  // if it compacted. Replaying them must give the same collection.
  ScratchDir dir;
  OpenOptions o = small_options(dir);
  o.rerank = true;
  o.rerank_precision = RerankPrecision::f32;
  o.fast_mode = false;
  std::string wal_copy;
  std::vector<float> raw_before;
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    std::vector<BatchRow> r = seeded_rows(6);
    r[2].document = "red fox";
    r[4].properties = test::props(R"({"k": 4})");
    insert(*e, std::move(r));
    ASSERT_TRUE(e->delete_id("r0").ok());
    insert(*e, seeded_rows(1, "r", 0));  // r0 again, at a new slot
    ASSERT_TRUE(e->update_metadata("r3", test::props(R"({"k": 3})"), std::nullopt).ok());
    Result<std::string> w = read_file(dir.file("wal.log"));
    ASSERT_TRUE(w.ok());
    wal_copy = *w;
    ASSERT_TRUE(e->close().ok());
  }
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    const std::vector<double> v = e->decode_raw_vector(*e->id_pool.lookup("r5"));
    raw_before.assign(v.begin(), v.end());
  }
  ASSERT_TRUE(write_file(dir.file("wal.log"), wal_copy).ok());
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id_pool.live_count(), 6u);
  // r0 comes last, after the rows written before its reinsert; replay must not bring back its
  // first slot or drop the second.
  EXPECT_EQ(e->list_all(), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5", "r0"}));
  std::optional<VectorRecord> r3 = e->get("r3");
  ASSERT_TRUE(r3);
  EXPECT_EQ(test::as_json(r3->properties).dump(), R"({"k":3})");
  std::optional<VectorRecord> r4 = e->get("r4");
  ASSERT_TRUE(r4);
  EXPECT_EQ(test::as_json(r4->properties).dump(), R"({"k":4})");
  EXPECT_EQ(test::text_hits(*e, "fox"), (std::vector<std::string>{"r2"}));
  // The raw vector written with the code is kept, not replaced by the
  // code's coarser reconstruction.
  const std::vector<double> v = e->decode_raw_vector(*e->id_pool.lookup("r5"));
  EXPECT_EQ(std::vector<float>(v.begin(), v.end()), raw_before);
}

// Every case loses live_ids.bin after records reached the state files. Only a clean close with an
// empty log gets the "missing and WAL is empty" message; every other case is reported as a corrupt
// store naming live_ids.bin.
TEST(EngineOpen, LostIdListRefusesInsteadOfWipingRecords) {
  struct Case {
    const char* name;
    bool flushed;          // a flush (not only close) wrote the state
    bool log_has_entries;  // writes after it
    bool damage;           // live_ids.bin damaged instead of deleted
    const char* error_start;
  } cases[] = {
      {"closed, id list deleted, empty log", false, false, false,
       "live_ids.bin missing and WAL is empty; database state appears corrupt"},
      {"flushed, id list deleted, later writes", true, true, false, "corrupt store at "},
      {"closed, id list damaged, empty log", false, false, true, "corrupt store at "},
      {"closed, id list damaged, later writes", false, true, true, "corrupt store at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const OpenOptions o = small_options(dir);
    {
      auto e = open_engine(o);
      ASSERT_TRUE(e);
      insert(*e, seeded_rows(3));
      if (c.flushed) {
        ASSERT_TRUE(e->flush().ok());
        if (c.log_has_entries) insert(*e, seeded_rows(2, "late"));
      } else {
        ASSERT_TRUE(e->close().ok());
      }
    }
    // Reopens a closed collection and drops it without close, so the late rows stay only in the
    // log.
    if (c.log_has_entries && !c.flushed) {
      auto e = open_engine(o);
      ASSERT_TRUE(e);
      insert(*e, seeded_rows(2, "late"));
    }
    if (c.damage) {
      ASSERT_TRUE(write_file(dir.file("live_ids.bin"), "garbage").ok());
    } else {
      ASSERT_TRUE(remove_file_if_exists(dir.file("live_ids.bin")).ok());
    }
    // Size taken before the refused open, to show the open did not truncate or rewrite the record
    // file.
    const uint64_t codes = test::file_size(dir.file("live_codes.bin"));
    const std::string err = open_error(o);
    // rfind with position 0 tests that err starts with the expected prefix.
    EXPECT_EQ(err.rfind(c.error_start, 0), 0u) << err;
    if (std::string(c.error_start) == "corrupt store at ") {
      EXPECT_NE(err.find("live_ids.bin"), std::string::npos) << err;
    }
    EXPECT_EQ(test::file_size(dir.file("live_codes.bin")), codes);
  }
}

// Unlike the refusing cases, no flush ever wrote records here, so a missing id list loses nothing:
// the log's three inserts are replayed into a collection that opens.
TEST(EngineOpen, MissingIdListWithEmptyRecordsOpensEmptyAndANeverFlushedLogIsReplayed) {
  ScratchDir dir;
  const OpenOptions o = small_options(dir);
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->close().ok());
  }
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id_pool.slot_count(), 0u);
    insert(*e, seeded_rows(3));
    // Killed before any flush: no live_ids.bin, a grown live_codes.bin.
  }
  ASSERT_TRUE(remove_file_if_exists(dir.file("live_ids.bin")).ok());
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->list_all(), (std::vector<std::string>{"r0", "r1", "r2"}));
}

// The manifest bytes are saved so the collection can be shown intact after both refusals.
TEST(EngineOpen, UnreadableOrMissingManifestNeverMakesANewCollection) {
  ScratchDir dir;
  const OpenOptions o = small_options(dir);
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    insert(*e, seeded_rows(2));
    ASSERT_TRUE(e->close().ok());
  }
  Result<std::string> manifest = read_file(dir.file("manifest.json"));
  ASSERT_TRUE(manifest.ok());

  ASSERT_TRUE(write_file(dir.file("manifest.json"), "{ not json").ok());
  std::string err = open_error(o);
  EXPECT_NE(err.find("manifest.json"), std::string::npos) << err;

  ASSERT_TRUE(remove_file_if_exists(dir.file("manifest.json")).ok());
  // With live_ids.bin present, a missing manifest is refused as a corrupt store rather than taken
  // as a new collection.
  err = open_error(o);
  EXPECT_EQ(err.rfind("corrupt store at " + dir.path() + ": manifest.json is missing but live_ids.bin exists", 0),
            0u)
      << err;

  // Still whole once the manifest is back.
  ASSERT_TRUE(write_file(dir.file("manifest.json"), *manifest).ok());
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id_pool.live_count(), 2u);
}

// No records were ever written, so a missing manifest is not refused as in the test above: the
// collection is made again and the manifest takes the new seed 8.
TEST(EngineOpen, QuantizerLeftByAnInterruptedCreationIsReplaced) {
  ScratchDir dir;
  OpenOptions o = small_options(dir);
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
  }
  ASSERT_TRUE(remove_file_if_exists(dir.file("manifest.json")).ok());
  o.seed = 8;
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->manifest.seed, 8u);
}

// One cluster listing slots 0 to table_len-1 against 3 slots in the id pool: tables of 0 or 3
// slots are kept silently, 5 slots are more than the pool holds, so ivf.bin is deleted with the
// exact warning below.
TEST(EngineOpen, StaleIvfIsDroppedWithAWarningAndAnEmptySlotTableIsKept) {
  struct Case {
    size_t table_len;
    bool kept;
  } cases[] = {{0, true}, {3, true}, {5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table_len);
    ScratchDir dir;
    const OpenOptions o = small_options(dir);
    {
      auto e = open_engine(o);
      ASSERT_TRUE(e);
      insert(*e, seeded_rows(3));
      ASSERT_TRUE(e->close().ok());
    }
    IvfIndex ivf;
    ivf.dim = kD;
    ivf.n_clusters = 1;
    ivf.centroids.assign(kD, 0.0f);
    ivf.lists.resize(1);
    for (uint32_t s = 0; s < c.table_len; ++s) {
      ivf.slot_to_list.push_back(0);
      ivf.lists[0].push_back(s);
    }
    ASSERT_TRUE(write_file(dir.file("ivf.bin"), ivf.encode()).ok());
    // Stderr is captured around open only, so the comparison sees just the warning open prints.
    testing::internal::CaptureStderr();
    auto e = open_engine(o);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ivf != nullptr, c.kept);
    EXPECT_EQ(path_exists(dir.file("ivf.bin")), c.kept);
    if (c.kept) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, "WARNING: ivf.bin references 5 slots but id_pool has 3; dropping stale IVF index from a "
                     "previous compaction.\n");
    }
  }
}

TEST(EngineOpen, DamagedIvfFileOpensWithoutIvfAndOneWarning) {
  ScratchDir dir;
  const OpenOptions o = small_options(dir);
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    insert(*e, seeded_rows(3));
    ASSERT_TRUE(e->close().ok());
  }
  IvfIndex ivf;
  ivf.dim = kD;
  // The announced count disagrees with what is held; open must drop the index, print exactly one
  // warning line and keep all three records.
  ivf.n_clusters = 2;  // two clusters announced, one centre and one list held
  ivf.centroids.assign(kD, 0.0f);
  ivf.slot_to_list = {0, 0, 0};
  ivf.lists = {{0, 1, 2}};
  ASSERT_TRUE(write_file(dir.file("ivf.bin"), ivf.encode()).ok());
  testing::internal::CaptureStderr();
  auto e = open_engine(o);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ivf, nullptr);
  EXPECT_EQ(err.rfind("WARNING: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(e->id_pool.live_count(), 3u);
}

TEST(EngineOpen, DamagedGraphFileOpensWithoutGraph) {
  ScratchDir dir;
  const OpenOptions o = small_options(dir);
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
  }
  // A header claiming 2 nodes, offsets pointing far outside the file.
  std::string bytes = "MVG3";
  // Fields are appended in host byte order: a node count of 2 and two zero words, then offsets 0,
  // 1000 and 2000 that reach far past this short file.
  for (uint32_t v : {2u, 0u, 0u}) bytes.append(reinterpret_cast<const char*>(&v), 4);
  for (uint64_t v : {0ull, 1000ull, 2000ull}) bytes.append(reinterpret_cast<const char*>(&v), 8);
  ASSERT_TRUE(write_file(dir.file("graph.bin"), bytes).ok());
  testing::internal::CaptureStderr();
  auto e = open_engine(o);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(e);
  // The damaged graph is replaced by an empty one, not left null: node_count is read through the
  // pointer.
  EXPECT_EQ(e->graph->node_count(), 0u);
  EXPECT_EQ(err.rfind("WARNING: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// Default text settings stem "foxes" so "fox" matches. Reopening without settings keeps the
// manifest byte for byte; an unknown language is refused; language "none" rewrites the manifest
// and reindexes the stored documents.
TEST(EngineOpen, OtherTextSettingsRewriteTheManifestAndReindexDocuments) {
  ScratchDir dir;
  OpenOptions o = small_options(dir);
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    std::vector<BatchRow> r = seeded_rows(2);
    r[0].document = "the running foxes";
    insert(*e, std::move(r));
    ASSERT_TRUE(e->close().ok());
  }
  {
    // Without settings: the stored ones, manifest untouched.
    Result<std::string> before = read_file(dir.file("manifest.json"));
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    EXPECT_EQ(*read_file(dir.file("manifest.json")), *before);
    EXPECT_EQ(test::text_hits(*e, "fox"), (std::vector<std::string>{"r0"}));
    ASSERT_TRUE(e->close().ok());
  }
  AnalyzerConfig none;
  none.language = "none";
  o.analyzer = none;
  // The analyzer is optional, so -> changes the copy's own value and o keeps language "none".
  OpenOptions bad = o;
  bad.analyzer->language = "klingon";
  const std::string err = open_error(bad);
  EXPECT_EQ(err.rfind("unknown text language", 0), 0u) << err;
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  Result<Manifest> m = Manifest::load(dir.file("manifest.json"));
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->analyzer);
  EXPECT_EQ(m->analyzer->language, "none");
  // Without stemming "fox" no longer matches "foxes", "foxes" does.
  EXPECT_TRUE(test::text_hits(*e, "fox").empty());
  EXPECT_EQ(test::text_hits(*e, "foxes"), (std::vector<std::string>{"r0"}));
}

TEST(EngineOpen, OneEnginePerDirectoryInThisProcessAndAcrossAFork) {
  ScratchDir dir;
  const OpenOptions o = small_options(dir);
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  const std::string locked = "collection directory " + dir.path() +
                             " is already open in another engine (in this process or another one); close it "
                             "there first, since two engines on one directory would overwrite each other's files";
  EXPECT_EQ(open_error(o), locked);

  (void)stop_pool_workers();  // the child starts a pool of its own
  // The child must see the same refusal through the lock across processes. Its pool was stopped
  // first because the child starts a pool of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<std::unique_ptr<Engine>> r = Engine::open(o);
    ::_exit(!r.ok() && r.error().text() == locked ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(e->close().ok());
  auto again = open_engine(o);
  ASSERT_TRUE(again);
  // The lock is released on drop as well as on close, so the next open succeeds.
  again.reset();  // dropping releases it too
  EXPECT_TRUE(open_engine(o) != nullptr);
}

TEST(EngineOpen, CheckOpenReportsClosedFirstThenShortRecordFiles) {
  ScratchDir dir;
  auto e = open_engine(small_options(dir));
  ASSERT_TRUE(e);
  insert(*e, seeded_rows(3));
  EXPECT_TRUE(e->check_open().ok());
  e->live_codes.unmap();
  // Three slots times the code stride is the byte count the message must report against the 0
  // bytes an unmapped file maps.
  const uint64_t required = 3 * e->code_stride();
  EXPECT_EQ(e->check_open().error().text(),
            "corrupt store at " + dir.path() + ": live_codes.bin maps 0 bytes but 3 slots require " +
                std::to_string(required) +
                " bytes. The file was truncated or lost - restore it from a backup or re-ingest this collection.");
  // live_codes is still unmapped, yet the closed message is returned: the closed flag is checked
  // before the record files.
  e->closed = true;
  EXPECT_EQ(e->check_open().error().text(), "database is closed: reopen it before running queries");
}

}  // namespace
}  // namespace mivo
