// Engine::flush, Engine::close and Engine::stats: what the files hold after
// each, a second close, a failed flush that is retried in full, a failed close
// after which every other operation is refused, and the twenty figures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_write_test_util.h"
#include "storage/wal_reader.h"

namespace mivo {
namespace {

using test::make_row;
using test::open_engine;
using test::ScratchDir;
using test::seeded_rows;
using test::seeded_vector;
using test::small_options;

constexpr size_t kD = 8;

// Inserts in insert mode and asserts success, so a batch that repeats an id already stored fails
// the calling test at this line.
void insert(Engine& e, std::vector<BatchRow> r) { ASSERT_TRUE(e.insert_batch(std::move(r), WriteMode::insert).ok()); }

// Counts the directory entries whose names start with "seg-" (rfind with position 0 only matches
// at the start), which is how the tests see whether a flush or close wrote a segment.
size_t segment_files(const std::string& dir) {
  size_t n = 0;
  const Result<std::vector<std::string>> names = list_dir(dir);
  for (const std::string& name : names.value()) n += name.rfind("seg-", 0) == 0 ? 1 : 0;
  return n;
}

// Three rows are inserted and the engine is closed straight away, with no flush first.
TEST(EngineClose, CloseWritesEverythingWithoutASegmentAndASecondCloseDoesNothing) {
  ScratchDir dir;
  const OpenOptions o = small_options(dir);
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    insert(*e, seeded_rows(3));
    ASSERT_TRUE(e->close().ok());
    EXPECT_TRUE(e->closed);
    EXPECT_EQ(segment_files(dir.path()), 0u);
    // 8 bytes is the size the log has when it holds no entries; the flush tests expect the same
    // figure after a flush, and more while writes are still unflushed.
    EXPECT_EQ(test::file_size(dir.file("wal.log")), 8u);
    // 3 slots: the file grown to 16384 records is cut to exactly 3.
    EXPECT_EQ(test::file_size(dir.file("live_codes.bin")), 3 * e->code_stride());
    // The manifest is read before the second close, so that byte equality afterwards shows the
    // second close wrote nothing.
    Result<std::string> manifest = read_file(dir.file("manifest.json"));
    ASSERT_TRUE(e->close().ok());
    EXPECT_EQ(*read_file(dir.file("manifest.json")), *manifest);
    EXPECT_EQ(e->insert_batch(seeded_rows(1, "x"), WriteMode::insert).error().text(),
              "database is closed: reopen it before running queries");
  }
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->list_all(), (std::vector<std::string>{"r0", "r1", "r2"}));
  // Close wrote the records into the live files itself, so the reopened engine has no log to
  // replay and no segment to show for it.
  EXPECT_TRUE(e->segments.segments().empty());  // nothing was replayed and flushed
}

// Five rows minus two deletes leaves three, so the live codes file must shrink to three records
// for the close to count as a compaction.
TEST(EngineClose, CloseAfterDeletesCompactsTheLiveFiles) {
  ScratchDir dir;
  const OpenOptions o = small_options(dir);
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  insert(*e, seeded_rows(5));
  ASSERT_TRUE(e->delete_id("r1").ok());
  ASSERT_TRUE(e->delete_id("r3").ok());
  ASSERT_TRUE(e->needs_compaction);
  ASSERT_TRUE(e->close().ok());
  EXPECT_FALSE(e->needs_compaction);
  EXPECT_EQ(test::file_size(dir.file("live_codes.bin")), 3 * e->code_stride());
  e.reset();
  auto again = open_engine(o);
  ASSERT_TRUE(again);
  // Three slots rather than five shows the deleted slots were removed and the survivors
  // renumbered, not just marked dead.
  EXPECT_EQ(again->id_pool.slot_count(), 3u);
  EXPECT_EQ(again->list_all(), (std::vector<std::string>{"r0", "r2", "r4"}));
}

// The first flush runs with nothing buffered; the test then checks that it created no
// graph_ids.json.
TEST(EngineFlush, FlushWritesOneSegmentEmptiesTheLogAndDropsTheGraphState) {
  ScratchDir dir;
  auto e = open_engine(small_options(dir));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->flush().ok());  // nothing buffered: nothing written
  EXPECT_FALSE(path_exists(dir.file("graph_ids.json")));
  insert(*e, seeded_rows(3));
  ASSERT_TRUE(e->delete_id("r1").ok());
  // An index state is planted by hand so the test can check that the flush clears it.
  e->manifest.index_state = IndexState{};
  ASSERT_TRUE(e->flush().ok());
  ASSERT_EQ(e->segments.segments().size(), 1u);
  // Four records: the three inserts plus the delete entry for r1.
  EXPECT_EQ(e->segments.segments()[0].record_count, 4u);
  EXPECT_EQ(test::file_size(dir.file("wal.log")), 8u);
  EXPECT_EQ(*read_file(dir.file("graph_ids.json")), "[]");
  EXPECT_FALSE(e->manifest.index_state);
  EXPECT_EQ(e->manifest.vector_count, 2u);
  // Two slots instead of three: the flush compacted because of the delete.
  EXPECT_EQ(e->id_pool.slot_count(), 2u);  // the delete made it compact
  EXPECT_TRUE(path_exists(dir.file("live_ids.bin")));
  // A second flush with nothing buffered must not add a segment.
  ASSERT_TRUE(e->flush().ok());
  EXPECT_EQ(e->segments.segments().size(), 1u);
}

TEST(EngineFlush, AFailedFlushIsNotForgotten) {
  ScratchDir dir;
  const OpenOptions o = small_options(dir);
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  insert(*e, seeded_rows(3));
  // A directory where live_ids.bin's temporary file must go makes the id
  // pool's write fail, after the segment was written.
  ASSERT_TRUE(create_dir_all(dir.file("live_ids.bin.tmp")).ok());
  // The flush fails after the segment was written, so its buffered entries are already gone (next
  // check) while the log still holds them.
  EXPECT_FALSE(e->flush().ok());
  EXPECT_TRUE(e->pending_entries.empty());
  EXPECT_GT(test::file_size(dir.file("wal.log")), 8u);  // the log still protects the writes
  ASSERT_TRUE(remove_tree_if_exists(dir.file("live_ids.bin.tmp")).ok());
  // Nothing is buffered any more, yet this flush writes everything.
  ASSERT_TRUE(e->flush().ok());
  EXPECT_EQ(test::file_size(dir.file("wal.log")), 8u);
  EXPECT_TRUE(path_exists(dir.file("live_ids.bin")));
  e.reset();
  auto again = open_engine(o);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id_pool.live_count(), 3u);
}

TEST(EngineClose, AfterAFailedCloseEveryOperationButCloseIsRefused) {
  ScratchDir dir;
  const OpenOptions o = small_options(dir);
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  insert(*e, seeded_rows(3));
  ASSERT_TRUE(create_dir_all(dir.file("live_ids.bin.tmp")).ok());
  const Status failed = e->close();
  ASSERT_FALSE(failed.ok());
  // Only the start of the message is checked (rfind at position 0), since the rest carries the
  // file system's own error text.
  EXPECT_EQ(failed.error().text().rfind(
                "close: flush_for_close failed: flush_for_close: persist_id_pool failed: ", 0),
            0u)
      << failed.error().text();
  // The engine is not marked closed, so a later close can finish the job; until then the same
  // refusal text comes back from writes, flush and check_open.
  EXPECT_FALSE(e->closed);
  const std::string refused =
      "database close failed part-way: call close again (or reopen the collection) before any other operation";
  EXPECT_EQ(e->insert_batch(seeded_rows(1, "x"), WriteMode::insert).error().text(), refused);
  EXPECT_EQ(e->flush().error().text(), refused);
  EXPECT_EQ(e->check_open().error().text(), refused);
  ASSERT_TRUE(remove_tree_if_exists(dir.file("live_ids.bin.tmp")).ok());
  ASSERT_TRUE(e->close().ok());
  e.reset();
  auto again = open_engine(o);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id_pool.live_count(), 3u);
}

TEST(EngineStats, NewCollectionFiguresAndTotalBytesOfTheCountedFiles) {
  ScratchDir dir;
  OpenOptions o = small_options(dir);
  o.metric = Metric::cosine;
  auto e = open_engine(o);
  ASSERT_TRUE(e);
  // On a fresh collection the total disk bytes must be exactly the manifest, the log and
  // quantizer.bin: no other file is counted.
  const EngineStats s = e->stats();
  EXPECT_EQ(s.vector_count, 0u);
  EXPECT_EQ(s.segment_count, 0u);
  EXPECT_EQ(s.dimension, kD);
  // The expected 4 bits and the dimension kD are what small_options is expected to open with,
  // apart from the metric set above.
  EXPECT_EQ(s.bits, 4u);
  EXPECT_EQ(s.metric, "cosine");
  EXPECT_FALSE(s.has_index);
  EXPECT_EQ(s.metadata_entries, 0u);
  EXPECT_EQ(s.total_disk_bytes, test::file_size(dir.file("manifest.json")) + test::file_size(dir.file("wal.log")) +
                                    test::file_size(dir.file("quantizer.bin")));
}

TEST(EngineStats, FiguresFollowTheCollection) {
  ScratchDir dir;
  auto e = open_engine(small_options(dir));
  ASSERT_TRUE(e);
  std::vector<BatchRow> r = seeded_rows(4);
  r[0].properties = test::props(R"({"a": 1})");
  r[1].document = "hello";
  insert(*e, std::move(r));
  ASSERT_TRUE(e->delete_id("r3").ok());
  e->graph_ids.slots = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  e->manifest.index_state = IndexState{};
  e->manifest.index_state->indexed_nodes = 12;
  const EngineStats s = e->stats();
  EXPECT_EQ(s.vector_count, 3u);
  // Five buffered vectors: four inserts plus one delete entry, none flushed yet.
  EXPECT_EQ(s.buffered_vectors, 5u);
  // Four live slots but three ids: the deleted r3 keeps its slot, and its bytes in the codes file,
  // until compaction.
  EXPECT_EQ(s.live_slot_count, 4u);
  EXPECT_EQ(s.live_codes_bytes, 4 * e->code_stride());
  EXPECT_EQ(s.live_id_count, 3u);
  EXPECT_EQ(s.live_vectors_count, 3u);
  // Zero because no raw vectors are kept for reranking in these options.
  EXPECT_EQ(s.live_vectors_bytes_estimate, 0u);
  // Only r0 (properties) and r1 (document) have metadata entries; each is estimated as its JSON
  // text plus 4 bytes.
  EXPECT_EQ(s.metadata_entries, 2u);
  EXPECT_EQ(s.metadata_bytes_estimate,
            std::string(R"({"properties":{"a":1},"document":null})").size() + 4 +
                std::string(R"({"properties":{},"document":"hello"})").size() + 4);
  EXPECT_EQ(s.index_nodes, 10u);
  EXPECT_EQ(s.ann_slot_count, 10u);
  EXPECT_FALSE(s.has_index);  // indexed_nodes 12 differs from the 10 graph ids
  // With no raw vectors the RAM estimate is just the codes plus the metadata estimate.
  EXPECT_EQ(s.ram_estimate_bytes, s.live_codes_bytes + s.metadata_bytes_estimate);
  e->graph_ids.slots.clear();
  e->manifest.index_state.reset();
  ASSERT_TRUE(e->close().ok());
  // After close the deleted slot is gone (three slots) and no segment exists, since close compacts
  // and writes no segment.
  const EngineStats after = e->stats();
  EXPECT_EQ(after.vector_count, 3u);
  EXPECT_EQ(after.segment_count, 0u);
  EXPECT_EQ(after.live_slot_count, 3u);
}

}  // namespace
}  // namespace mivo
