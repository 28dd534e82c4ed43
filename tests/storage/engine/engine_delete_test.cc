// Deletes by id, by list and by filter, and metadata updates with their keep
// rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/parallel.h"
#include "common/file.h"
#include "engine_write_test_util.h"

namespace mivo {
namespace {

using test::file_size;
using test::make_row;
using test::open_engine;
using test::props;
using test::ScratchDir;
using test::seeded_vector;
using test::small_options;
using test::text_hits;

constexpr size_t kD = 8;

// A missing file reads as "<missing>", so before and after comparisons still work when a file was
// never written.
std::string read_text(const std::string& path) {
  Result<std::string> r = read_file(path);
  return r.ok() ? *r : std::string("<missing>");
}

// a (properties and a document), b (bare), c (a document only).
std::unique_ptr<Engine> three_vectors(const ScratchDir& dir, OpenOptions o) {
  auto e = open_engine(o);
  if (!e) return e;
  EXPECT_TRUE(e->insert_batch({make_row("a", seeded_vector(1, kD), R"({"k":1})", "amber"),
                               make_row("b", seeded_vector(2, kD)),
                               make_row("c", seeded_vector(3, kD), "{}", "cobalt")},
                              WriteMode::insert)
                  .ok());
  (void)dir;
  return e;
}

// A graph in use, as a build leaves it.
void pretend_graph(Engine& e) {
  // The graph covers all three slots; the delete tests check whether a delete clears it and the
  // index state.
  e.graph_ids.slots = {0, 1, 2};
  e.manifest.index_state = IndexState{16, 200, 64, 1.2, 3};
}

TEST(EngineDelete, DeleteReportsWhetherTheIdWasLive) {
  ScratchDir dir;
  auto e = three_vectors(dir, small_options(dir, kD));
  ASSERT_TRUE(e);
  pretend_graph(*e);
  const uint64_t wal_bytes = file_size(dir.file("wal.log"));

  Result<bool> never = e->delete_id("never");
  ASSERT_TRUE(never.ok());
  EXPECT_FALSE(*never);
  // A delete of an unknown id reports false, logs nothing and leaves the graph as it was.
  EXPECT_EQ(file_size(dir.file("wal.log")), wal_bytes);  // nothing logged
  EXPECT_EQ(e->graph_ids.slots.size(), 3u);               // graph untouched
  EXPECT_TRUE(e->manifest.index_state.has_value());

  ASSERT_TRUE(*e->delete_id("a"));
  EXPECT_GT(file_size(dir.file("wal.log")), wal_bytes);
  // Deleting "a" again reports false, because the id is no longer live.
  EXPECT_FALSE(*e->delete_id("a"));
  EXPECT_TRUE(e->needs_compaction);
  EXPECT_FALSE(e->get("a").has_value());
  EXPECT_TRUE(text_hits(*e, "amber").empty());
  // The code record carries its deleted byte; the metadata entry stays until compaction.
  EXPECT_EQ(e->live_codes.record(0)[CodeRecordLayout::of(*e->quantizer).deleted_offset()], 1);
  // Two entries remain: c's and the deleted a's, which compaction has not yet removed.
  EXPECT_EQ(e->metadata.size(), 2u);
  EXPECT_EQ(e->manifest.vector_count, 2u);
  const WalEntry& logged = e->pending_entries.back();
  EXPECT_EQ(logged.id, "a");
  EXPECT_TRUE(logged.deleted);
  // The delete entry carries empty metadata and no indices.
  EXPECT_EQ(logged.metadata_json, "{}");
  EXPECT_TRUE(logged.indices.empty());
}

TEST(EngineDelete, DeleteBatchCountsLiveIdsOnceAndDropsTheGraphOnlyWhenItDeletes) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    uint64_t deleted;
  } cases[] = {
      {"empty list", {}, 0},
      {"nothing live", {"x", "y"}, 0},
      {"a, a, b", {"a", "a", "b"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto e = three_vectors(dir, small_options(dir, kD));
    ASSERT_TRUE(e);
    pretend_graph(*e);
    // The graph and manifest are written to disk first, so the files can be compared byte for byte
    // after the delete.
    ASSERT_TRUE(e->maybe_persist_state(true).ok());
    const std::string graph_before = read_text(dir.file("graph_ids.json"));
    const std::string manifest_before = read_text(dir.file("manifest.json"));
    const uint64_t wal_bytes = file_size(dir.file("wal.log"));

    Result<uint64_t> n = e->delete_batch(c.ids);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, c.deleted);
    if (c.deleted == 0) {
      EXPECT_EQ(file_size(dir.file("wal.log")), wal_bytes);
      EXPECT_EQ(read_text(dir.file("graph_ids.json")), graph_before);
      EXPECT_EQ(read_text(dir.file("manifest.json")), manifest_before);
      EXPECT_FALSE(e->needs_compaction);
      EXPECT_EQ(e->graph_ids.slots.size(), 3u);
    } else {
      // Any delete that removes something writes an empty graph list and a null index state to
      // disk.
      EXPECT_EQ(read_text(dir.file("graph_ids.json")), "[]");
      const JsonValue manifest = *json::parse(read_text(dir.file("manifest.json")));
      EXPECT_TRUE(manifest.at("index_state").is_null());
      EXPECT_EQ(manifest.at("vector_count"), 1);
      EXPECT_TRUE(e->needs_compaction);
      EXPECT_EQ(e->list_all(), std::vector<std::string>{"c"});
      // Three insert entries plus two deletes: the repeated "a" is logged only once.
      EXPECT_EQ(e->pending_entries.size(), 3u + 2u);  // one entry per deleted id
    }
  }
}

TEST(EngineDelete, AnIdDeletedAndInsertedAgainGetsASlotAfterEveryEarlierOne) {
  ScratchDir dir;
  auto e = three_vectors(dir, small_options(dir, kD));
  ASSERT_TRUE(e);
  ASSERT_TRUE(*e->delete_id("a"));
  ASSERT_TRUE(e->write_vector("a", test::widen(seeded_vector(9, kD)), {}, std::nullopt).ok());
  // The re-inserted "a" takes slot 3, after b and c, not its old slot 0; the reopened listing
  // follows slot order, hence b, c, a.
  EXPECT_EQ(*e->id_pool.lookup("a"), 3u);
  ASSERT_TRUE(e->close().ok());
  auto again = open_engine(small_options(dir, kD));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->list_all(), (std::vector<std::string>{"b", "c", "a"}));
}

TEST(EngineDelete, DeleteWhereSelectsOnlyVectorsWithAMetadataEntry) {
  struct Case {
    const char* name;
    std::string filter;
    uint64_t deleted;
    std::vector<std::string> left;
  } cases[] = {
      {"empty filter spares bare vectors", "{}", 2, {"b"}},
      {"field equality", R"({"k":1})", 1, {"b", "c"}},
      {"satisfied by the empty object", R"({"k":{"$exists":false}})", 1, {"a", "b"}},
      {"nothing matches", R"({"k":2})", 0, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto e = three_vectors(dir, small_options(dir, kD));
    ASSERT_TRUE(e);
    Result<uint64_t> n = e->delete_where(*json::parse(c.filter));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.deleted);
    EXPECT_EQ(e->list_all(), c.left);
  }
}

TEST(EngineDelete, AFlushThresholdOfOneFlushesAtEveryDelete) {
  ScratchDir dir;
  OpenOptions o = small_options(dir, kD);
  // With a threshold of one, every write call flushes at once.
  o.wal_flush_threshold = 1;
  auto e = three_vectors(dir, o);  // the batch itself flushed
  ASSERT_TRUE(e);
  const uint64_t segments = e->stats().segment_count;
  ASSERT_TRUE(*e->delete_id("a"));
  EXPECT_TRUE(e->pending_entries.empty());
  // The flush compacted, so nothing is left waiting for compaction.
  EXPECT_FALSE(e->needs_compaction);
  EXPECT_EQ(e->stats().segment_count, segments + 1);
  ASSERT_EQ(*e->delete_batch({"b", "c"}), 2u);
  EXPECT_TRUE(e->pending_entries.empty());
  EXPECT_FALSE(e->needs_compaction);
  // A batch of two deletes is one flush and so adds one segment.
  EXPECT_EQ(e->stats().segment_count, segments + 2);
  EXPECT_EQ(e->count(nullptr), 0u);
}

TEST(EngineDelete, UpdateMetadataKeepRules) {
  struct Case {
    const char* name;
    bool bare;  // the vector was stored without metadata
    std::string given_props;
    std::optional<std::string> given_doc;
    std::string want_props;
    std::optional<std::string> want_doc;
    bool want_entry;
  } cases[] = {
      {"nothing given changes nothing", false, "{}", std::nullopt, R"({"a":1,"b":2})", "old words", true},
      {"properties replace whole, document kept", false, R"({"a":5})", std::nullopt, R"({"a":5})", "old words",
       true},
      {"empty document kept as given", false, "{}", std::string(), R"({"a":1,"b":2})", std::string(), true},
      {"new document", false, "{}", std::string("new words"), R"({"a":1,"b":2})", "new words", true},
      {"bare vector, nothing given", true, "{}", std::nullopt, "{}", std::nullopt, false},
      {"bare vector, empty document", true, "{}", std::string(), "{}", std::string(), true},
      {"bare vector, properties", true, R"({"z":true})", std::nullopt, R"({"z":true})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto e = open_engine(small_options(dir, kD));
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->insert_batch({c.bare ? make_row("v", seeded_vector(1, kD))
                                        : make_row("v", seeded_vector(1, kD), R"({"a":1,"b":2})", "old words")},
                                WriteMode::insert)
                    .ok());
    const std::vector<uint8_t> code = test::code_bytes(*e, 0);
    const uint64_t meta_wal = file_size(dir.file("metadata.wal"));
    const uint64_t wal = file_size(dir.file("wal.log"));
    ASSERT_TRUE(e->update_metadata("v", props(c.given_props), c.given_doc).ok());
    const std::optional<VectorRecord> got = e->get("v");
    ASSERT_TRUE(got);
    EXPECT_EQ(test::as_json(got->properties), *json::parse(c.want_props));
    EXPECT_EQ(got->document, c.want_doc);
    EXPECT_EQ(e->metadata.get(0).has_value(), c.want_entry);
    EXPECT_EQ(test::code_bytes(*e, 0), code);  // the code is untouched
    // Only a non-empty document is expected in the text index.
    const bool indexed = c.want_doc && !c.want_doc->empty();
    EXPECT_EQ(e->bm25.doc_lengths().count(0), indexed ? 1u : 0u);
    // Comparing the optional to a string is false when it holds no document, so these checks also
    // cover the cases with none.
    EXPECT_EQ(text_hits(*e, "old").size(), c.want_doc == "old words" ? 1u : 0u);
    EXPECT_EQ(text_hits(*e, "new").size(), c.want_doc == "new words" ? 1u : 0u);
    if (!c.want_entry) {
      // Nothing to change: no record anywhere.
      EXPECT_EQ(file_size(dir.file("metadata.wal")), meta_wal);
      EXPECT_EQ(file_size(dir.file("wal.log")), wal);
    }
  }
}

TEST(EngineDelete, UpdateMetadataRefusesDeadIdsAndBadMetadata) {
  ScratchDir dir;
  auto e = three_vectors(dir, small_options(dir, kD));
  ASSERT_TRUE(e);
  ASSERT_TRUE(*e->delete_id("a"));
  // A deleted id and one never written give the same refusal.
  for (const char* id : {"a", "never"}) {
    const Status s = e->update_metadata(id, props(R"({"k":2})"), std::nullopt);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "ID '" + std::string(id) + "' does not exist");
  }
  MetadataProperties deep;
  JsonValue v = 0;
  // 126 levels of arrays around a scalar: one more than the 125 the error allows.
  for (int i = 0; i < 126; ++i) v = JsonValue::array({v});
  deep.emplace("d", v);
  const uint64_t wal = file_size(dir.file("wal.log"));
  const Status s = e->update_metadata("c", deep, std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "invalid metadata for ID 'c': field 'd' nests arrays and objects deeper than 125 levels; nesting must "
            "be at most 125 levels");
  // The rejected update wrote nothing to the log and left c's document as it was.
  EXPECT_EQ(file_size(dir.file("wal.log")), wal);
  EXPECT_EQ(e->get("c")->document, std::optional<std::string>("cobalt"));
}

TEST(EngineDelete, AFailedAppendInADeleteBatchKeepsTheEarlierDeletes) {
  // The file size limit lets the first delete entry in and cuts the second
  // short: the first id stays deleted (and the graph state says so), the
  // second stays live, and the log holds nothing of the failed entry, so a
  // later write survives the next replay.
  ScratchDir dir;
  (void)stop_pool_workers();  // the child starts a pool of its own
  // The child runs under a file size limit; the parent checks the outcome after reopening, as a
  // killed process would leave it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto e = three_vectors(dir, small_options(dir, kD));
    if (!e) ::_exit(10);
    pretend_graph(*e);
    const uint64_t wal_bytes = file_size(dir.file("wal.log"));
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    // The hard limit is kept so that the soft limit can be raised back to it below.
    const rlim_t hard = lim.rlim_max;
    lim.rlim_cur = wal_bytes + 70;  // one delete entry of a one-byte id is 64 bytes
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // Exit codes 11 to 15 each name the check in the child that failed; 0 means all passed.
    if (e->delete_batch({"a", "b"}).ok()) ::_exit(11);
    if (e->get("a") || !e->get("b")) ::_exit(12);
    if (!e->graph_ids.slots.empty() || !e->needs_compaction) ::_exit(13);
    // The log grew by exactly one 64-byte entry: nothing of the cut-short second entry remains.
    if (file_size(dir.file("wal.log")) != wal_bytes + 64) ::_exit(14);
    lim.rlim_cur = hard;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    if (!e->write_vector("late", test::widen(seeded_vector(5, kD)), {}, std::nullopt).ok()) ::_exit(15);
    ::_exit(0);  // killed: no close
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto e = open_engine(small_options(dir, kD));
  ASSERT_TRUE(e);
  // After replay, a is gone, b survived the failed delete, and the write made after the failure is
  // there.
  EXPECT_EQ(e->list_all(), (std::vector<std::string>{"b", "c", "late"}));
}

}  // namespace
}  // namespace mivo
