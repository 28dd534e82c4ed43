// Open's recovery decisions at their edges: a live_codes.bin whose records
// are all zero bytes behind a lost id list, and an ivf.bin that the replay's
// compaction at open renumbers before the index is loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_write_test_util.h"
#include "storage/ivf/ivf_index.h"

namespace mivo {
namespace {

using test::make_row;
using test::open_engine;
using test::ScratchDir;
using test::seeded_vector;
using test::small_options;

constexpr size_t kD = 8;

std::vector<BatchRow> rows(size_t count, const std::string& prefix, uint64_t seed) {
  std::vector<BatchRow> out;
  for (size_t i = 0; i < count; ++i) out.push_back(make_row(test::numbered(prefix, i), seeded_vector(seed + i, kD)));
  return out;
}

// With live_ids.bin gone and nothing in wal.log, any whole record of
// live_codes.bin is a record the log cannot rebuild: open refuses and leaves
// the file alone, whatever the record's bytes. Less than one record is none.
TEST(EngineAuditOpen, AnyWholeRecordBehindALostIdListAndAnEmptyLogRefusesTheOpen) {
  struct Case {
    const char* name;
    uint64_t whole_records;  // zero-byte records written to live_codes.bin
    uint64_t extra_bytes;    // and a partial record after them
    bool opens;
  } cases[] = {
      {"empty file", 0, 0, true},
      {"less than one record", 0, 5, true},
      {"one zero record", 1, 0, false},
      {"three zero records and a partial one", 3, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const OpenOptions o = small_options(dir);
    uint64_t stride = 0;
    {
      auto e = open_engine(o);
      ASSERT_TRUE(e);
      stride = e->code_stride();
      ASSERT_TRUE(e->close().ok());
    }
    ASSERT_TRUE(remove_file_if_exists(dir.file("live_ids.bin")).ok());
    const std::string codes(c.whole_records * stride + c.extra_bytes, '\0');
    ASSERT_TRUE(write_file(dir.file("live_codes.bin"), codes).ok());

    Result<std::unique_ptr<Engine>> r = Engine::open(o);
    if (c.opens) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ((*r)->id_pool.slot_count(), 0u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "live_ids.bin missing and WAL is empty; database state appears corrupt");
      EXPECT_EQ(*read_file(dir.file("live_codes.bin")), codes);
    }
  }
}

// The log replayed at open holds a delete, so open's flush compacts the live
// files before ivf.bin is read. Deleting one id and inserting one more leaves
// the slot count the index was built over, so only the compaction can know
// the index is stale: it must not survive with its old slot numbers.
TEST(EngineAuditOpen, AnIvfFileIsDroppedByTheCompactionOfTheReplayAtOpen) {
  ScratchDir dir;
  const OpenOptions o = small_options(dir);
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->insert_batch(rows(20, "r", 1), WriteMode::insert).ok());
    ASSERT_TRUE(e->create_coarse_index(2).ok());
    ASSERT_TRUE(e->close().ok());
  }
  {
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    ASSERT_NE(e->ivf, nullptr);
    ASSERT_TRUE(e->delete_id("r0").ok());
    ASSERT_TRUE(e->insert_batch(rows(1, "late", 100), WriteMode::insert).ok());
    // Dropped without close: the delete and the insert are only in wal.log.
  }
  testing::internal::CaptureStderr();
  auto e = open_engine(o);
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id_pool.slot_count(), 20u);
  EXPECT_EQ(e->ivf, nullptr);
  EXPECT_FALSE(path_exists(dir.file("ivf.bin")));
  EXPECT_EQ(warnings, "");
}

}  // namespace
}  // namespace mivo
