// Metadata updates and the graph index: update_metadata rewrites no code, so
// neither it nor a flush of nothing but its log entries takes the graph out
// of use; a flush that also holds a write or a delete still does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_write_test_util.h"
#include "storage/slot_lists.h"

namespace mivo {
namespace {

using test::make_row;
using test::open_engine;
using test::ScratchDir;
using test::seeded_vector;
using test::small_options;

constexpr size_t kD = 8;
constexpr size_t kRows = 40;

// Every row starts with tag "a", so the update to "b" is visible in every case.
std::vector<BatchRow> rows(size_t count, const std::string& prefix, uint64_t seed) {
  std::vector<BatchRow> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(make_row(test::numbered(prefix, i), seeded_vector(seed + i, kD), R"({"tag":"a"})"));
  }
  return out;
}

// Each case builds a graph over 40 rows, then runs its operations and a flush. The graph must
// survive when the log holds only metadata updates, and must be dropped once a write or a delete
// is in it.
TEST(EngineAuditUpdate, OnlyAFlushOfWritesOrDeletesTakesTheGraphOutOfUse) {
  enum class Op { update, write, remove };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    uint64_t threshold;  // the updates themselves flush at 1
    bool graph_kept;
  } cases[] = {
      {"updates, then a flush", {Op::update, Op::update}, 1'000'000, true},
      {"an update flushing at the threshold", {Op::update}, 1, true},
      {"an update and a write, then a flush", {Op::update, Op::write}, 1'000'000, false},
      {"a delete and an update, then a flush", {Op::remove, Op::update}, 1'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    OpenOptions o = small_options(dir, kD);
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->insert_batch(rows(kRows, "r", 1), WriteMode::insert).ok());
    ASSERT_TRUE(e->create_index(16, 64, 64, 1, 1.2).ok());
    ASSERT_TRUE(e->stats().has_index);
    // The graph's slot list is saved so the file on disk can be compared with it after the flush.
    const std::vector<uint32_t> built = e->graph_ids.slots;
    e->wal_flush_threshold = c.threshold;

    for (const Op op : c.ops) {
      switch (op) {
        case Op::update:
          ASSERT_TRUE(e->update_metadata("r3", test::props(R"({"tag":"b"})"), "new text").ok());
          break;
        case Op::write:
          ASSERT_TRUE(e->insert_batch(rows(1, "new", 500), WriteMode::insert).ok());
          break;
        case Op::remove:
          ASSERT_TRUE(e->delete_id("r5").ok());
          break;
      }
    }
    ASSERT_TRUE(e->flush().ok());
    // wal.log is back to its 8-byte header, which shows the flush really emptied the log in every
    // case.
    EXPECT_EQ(test::file_size(dir.file("wal.log")), 8u);
    EXPECT_EQ(e->stats().has_index, c.graph_kept);
    // A dropped graph leaves an empty slot list on disk, and a kept one leaves the slots it was
    // built over.
    EXPECT_EQ(*read_graph_ids(dir.path()), c.graph_kept ? built : std::vector<uint32_t>{});
    EXPECT_EQ(e->manifest.index_state.has_value(), c.graph_kept);
    // The updated properties are readable whether or not the graph was kept.
    EXPECT_EQ(test::as_json(e->get("r3")->properties), *json::parse(R"({"tag":"b"})"));
  }
}

}  // namespace
}  // namespace mivo
