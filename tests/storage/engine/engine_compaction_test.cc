// Live-file compaction: the renumbering of records, id pool, metadata and
// text index; what it drops (IVF index, delta and graph lists); and its commit
// protocol, rolled forward or back by the next open wherever a process dies.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/parallel.h"
#include "engine_write_test_util.h"
#include "storage/crash_point.h"
#include "storage/engine/engine_compaction.h"
#include "storage/ivf/ivf_index.h"

namespace mivo {
namespace {

using test::code_bytes;
using test::make_row;
using test::open_engine;
using test::ScratchDir;
using test::seeded_vector;
using test::small_options;

constexpr size_t kD = 8;

// Five rows id-0..id-4; only id-4 (properties and a document) and id-2 (a document) get metadata
// entries, so the later tests can follow an entry and its text through renumbering.
std::vector<BatchRow> five_rows() {
  std::vector<BatchRow> out;
  for (size_t i = 0; i < 5; ++i) out.push_back(make_row("id-" + std::to_string(i), seeded_vector(i + 1, kD)));
  out[4].properties = test::props(R"({"n": 4})");
  out[4].document = "quick brown fox";
  out[2].document = "lazy dog";
  return out;
}

TEST(EngineCompaction, LiveSlotsAreRenumberedInOrderWithTheirRecordsMetadataAndText) {
  ScratchDir dir;
  OpenOptions o = small_options(dir);
  // Rerank vectors at int8 make the engine keep live_vectors.bin, so the compaction of that file
  // is checked too.
  o.rerank = true;
  o.rerank_precision = RerankPrecision::int8;
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->insert_batch(five_rows(), WriteMode::insert).ok());
  // The codes and the decoded raw vector are copied before the deletes, so each can be compared
  // with the slot it lands in afterwards.
  const std::vector<uint8_t> old0 = code_bytes(*e, 0), old2 = code_bytes(*e, 2), old4 = code_bytes(*e, 4);
  const std::vector<double> raw4 = e->decode_raw_vector(4);
  ASSERT_TRUE(e->delete_id("id-1").ok());
  ASSERT_TRUE(e->delete_id("id-3").ok());
  // A delta list naming the slots of the deleted id-3 and of id-4 is planted; the compaction must
  // empty it.
  e->delta_ids.slots = {3, 4};
  ASSERT_TRUE(e->compact_live_files().ok());

  EXPECT_EQ(e->id_pool.slot_count(), 3u);
  EXPECT_EQ(e->id_pool.lookup("id-0"), 0u);
  EXPECT_EQ(e->id_pool.lookup("id-2"), 1u);
  // The survivors keep their order: old slots 0, 2 and 4 become 0, 1 and 2.
  EXPECT_EQ(e->id_pool.lookup("id-4"), 2u);
  EXPECT_FALSE(e->id_pool.dense());
  EXPECT_EQ(test::file_size(dir.file("live_codes.bin")), 3 * e->code_stride());
  EXPECT_EQ(test::file_size(dir.file("live_vectors.bin")), 3 * e->vector_stride());
  EXPECT_EQ(code_bytes(*e, 0), old0);
  EXPECT_EQ(code_bytes(*e, 1), old2);
  EXPECT_EQ(code_bytes(*e, 2), old4);
  EXPECT_EQ(e->decode_raw_vector(2), raw4);
  std::optional<VectorMetadata> m = e->metadata.get(2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->document, "quick brown fox");
  EXPECT_EQ(e->metadata.size(), 2u);
  EXPECT_EQ(test::text_hits(*e, "fox"), (std::vector<std::string>{"id-4"}));
  EXPECT_EQ(test::text_hits(*e, "dog"), (std::vector<std::string>{"id-2"}));
  EXPECT_TRUE(e->delta_ids.slots.empty());
  // The cleared delta list is either still marked dirty or already written out to delta_ids.json.
  EXPECT_TRUE(e->delta_ids.dirty || path_exists(dir.file("delta_ids.json")));
  // The staged files are gone and the files on disk are the new collection.
  EXPECT_FALSE(path_exists(dir.file("live_compaction")));
  EXPECT_FALSE(path_exists(dir.file("metadata.wal")));
  // Close compacts while this flag is set (see the close tests); the compaction has already run,
  // so the flag is cleared by hand.
  e->needs_compaction = false;
  ASSERT_TRUE(e->close().ok());
  e.reset();
  auto again = open_engine(o);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->list_all(), (std::vector<std::string>{"id-0", "id-2", "id-4"}));
  EXPECT_EQ(test::text_hits(*again, "fox"), (std::vector<std::string>{"id-4"}));
}

TEST(EngineCompaction, AllDeletedLeavesEmptyFiles) {
  ScratchDir dir;
  auto e = open_engine(small_options(dir));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->insert_batch(five_rows(), WriteMode::insert).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(e->delete_id("id-" + std::to_string(i)).ok());
  ASSERT_TRUE(e->compact_live_files().ok());
  EXPECT_EQ(e->id_pool.slot_count(), 0u);
  EXPECT_EQ(test::file_size(dir.file("live_codes.bin")), 0u);
  EXPECT_EQ(e->metadata.size(), 0u);
  EXPECT_TRUE(e->bm25.doc_lengths().empty());
  // With no documents left, the metadata document file is not kept either.
  EXPECT_FALSE(path_exists(dir.file("metadata.docs.zst")));
}

TEST(EngineCompaction, LoadedIvfIsDroppedWithItsFile) {
  ScratchDir dir;
  auto e = open_engine(small_options(dir));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->insert_batch(five_rows(), WriteMode::insert).ok());
  ASSERT_TRUE(e->delete_id("id-0").ok());
  e->ivf = std::make_unique<IvfIndex>();
  ASSERT_TRUE(write_file(dir.file("ivf.bin"), e->ivf->encode()).ok());
  // Standard error is captured so the test can check that dropping the IVF index printed nothing.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(e->compact_live_files().ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(e->ivf, nullptr);
  EXPECT_FALSE(path_exists(dir.file("ivf.bin")));
}

// What a compaction killed at each of its steps leaves, and what the next
// open makes of it: the old collection (before the commit) or the new one
// (after it), whole either way.
TEST(EngineCompaction, OpenRollsAnInterruptedCompactionForwardOrBack) {
  // The crash points are listed in the order the compaction reaches them; the first three are
  // before the commit, the rest after it.
  const char* const kPoints[] = {
      "live_compaction.after_codes",   "live_compaction.after_metadata", "live_compaction.before_commit",
      "live_compaction.after_commit",  "live_compaction.after_rename",   "live_compaction.before_marker_removal",
  };
  for (const char* point : kPoints) {
    SCOPED_TRACE(point);
    ScratchDir dir;
    const OpenOptions o = small_options(dir);
    {
      auto e = open_engine(o);
      ASSERT_TRUE(e);
      ASSERT_TRUE(e->insert_batch(five_rows(), WriteMode::insert).ok());
      ASSERT_TRUE(e->close().ok());
    }
    (void)stop_pool_workers();  // the child starts a pool of its own
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each failing step in the child exits with its own code (2, 3, 4), so a wrong status in the
      // parent tells which step went wrong.
      Result<std::unique_ptr<Engine>> r = Engine::open(o);
      if (!r.ok()) ::_exit(2);
      if (!(*r)->delete_id("id-1").ok()) ::_exit(3);
      // A flush after a delete compacts (as the flush test shows), so this flush runs the
      // compaction into the armed point.
      arm_crash_point(point);
      (void)(*r)->flush();
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 86 is the status the child dies with at the armed point; 4 would mean the flush returned
    // without reaching it.
    ASSERT_EQ(WEXITSTATUS(status), 86);
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    // Rolled back or forward, id-1's delete must not be lost, and the text index and properties
    // must match the surviving slots.
    EXPECT_EQ(e->list_all(), (std::vector<std::string>{"id-0", "id-2", "id-3", "id-4"}));
    EXPECT_EQ(test::text_hits(*e, "fox"), (std::vector<std::string>{"id-4"}));
    EXPECT_EQ(test::text_hits(*e, "dog"), (std::vector<std::string>{"id-2"}));
    std::optional<VectorRecord> r4 = e->get("id-4");
    ASSERT_TRUE(r4);
    EXPECT_EQ(test::as_json(r4->properties).dump(), R"({"n":4})");
    EXPECT_FALSE(path_exists(dir.file("live_compaction")));
    EXPECT_TRUE(e->check_open().ok());
  }
}

}  // namespace
}  // namespace mivo
