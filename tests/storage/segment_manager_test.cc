// SegmentManager: which backend keys become list entries, their order, how
// the next number is resumed (also past files too short to list), and
// delete_all.
#include "storage/segment_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "storage/core_test_util.h"
#include "storage/storage_backend.h"

namespace mivo {
namespace {

using namespace std::string_literals;
using testing_util::FaultyBackend;
using testing_util::ScratchDir;

TEST(SegmentManager, OpenListsSegmentsByNameAndResumesNumbering) {
  ScratchDir dir;
  auto backend = std::make_shared<LocalStorageBackend>(dir.path());
  ASSERT_TRUE(write_segment(*backend, "seg-00000007.bin", {{"a", false}}).ok());
  ASSERT_TRUE(write_segment(*backend, "seg-00000002.bin", {{"b", true}, {"c", false}}).ok());
  // This file is too short to list, yet its number 9 still counts, so numbering resumes at 10 and
  // not at 8.
  ASSERT_TRUE(backend->put("seg-00000009.bin", "short").ok());           // not listed
  ASSERT_TRUE(backend->put("seg-abc.bin", std::string(12, '\0')).ok());  // listed, no number
  ASSERT_TRUE(backend->put("seg-00000001.bin", "\x03\0\0\0\0\0\0\0old"s).ok());  // no magic
  ASSERT_TRUE(backend->put("seg-00000040.bin.tmp", std::string(12, '\0')).ok());
  ASSERT_TRUE(backend->put("manifest.json", "{}").ok());

  auto m = SegmentManager::open(backend);
  ASSERT_TRUE(m.ok()) << m.error().text();
  // Each entry holds a name, a record count and a flag. The flag is true only for the two files
  // that carry the MVSG magic. seg-00000001.bin uses the older layout, and the 12 zero bytes of
  // seg-abc.bin give count 0 with no magic.
  const std::vector<SegmentInfo> want = {
      {"seg-00000001.bin", 3, false},
      {"seg-00000002.bin", 2, true},
      {"seg-00000007.bin", 1, true},
      {"seg-abc.bin", 0, false},
  };
  EXPECT_EQ(m->segments(), want);
  // The highest number seen is 9. seg-abc.bin has no number, and the .tmp name does not parse, so
  // its 40 is never used.
  EXPECT_EQ(m->next(), 10u);
  EXPECT_EQ(m->next_name(), "seg-00000010.bin");
}

TEST(SegmentManager, EmptyBackendStartsAtZero) {
  ScratchDir dir;
  auto m = SegmentManager::open(std::make_shared<LocalStorageBackend>(dir.path()));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->segments().empty());
  EXPECT_EQ(m->next_name(), "seg-00000000.bin");
}

TEST(SegmentManager, AddMovesNextAndDeleteAllKeepsIt) {
  ScratchDir dir;
  auto backend = std::make_shared<LocalStorageBackend>(dir.path());
  ASSERT_TRUE(backend->put("manifest.json", "{}").ok());
  auto m = SegmentManager::open(backend);
  ASSERT_TRUE(m.ok());
  for (int i = 0; i < 3; ++i) {
    // Each write takes next_name, so three adds move next from 0 to 3.
    auto info = write_segment(*backend, m->next_name(), {{"x", false}});
    ASSERT_TRUE(info.ok());
    m->add(*info);
  }
  EXPECT_EQ(m->next(), 3u);
  m->add(SegmentInfo{"seg-00000100.bin", 0, true});
  EXPECT_EQ(m->next(), 101u);
  m->add(SegmentInfo{"seg-00000005.bin", 0, true});  // lower numbers don't move it back
  EXPECT_EQ(m->next(), 101u);
  // A name that yields no number still moves next forward by one, from 101 to 102.
  m->add(SegmentInfo{"other-name", 0, true});
  EXPECT_EQ(m->next(), 102u);

  // delete_all removes the segment files and empties the list but keeps next at 102, so later
  // names do not reuse old numbers. manifest.json is the only key left.
  m->delete_all();
  EXPECT_TRUE(m->segments().empty());
  EXPECT_EQ(m->next(), 102u);
  auto left = backend->list("");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, std::vector<std::string>{"manifest.json"});
}

TEST(SegmentManager, BackendFailuresFailTheOpen) {
  ScratchDir dir;
  auto backend = std::make_shared<FaultyBackend>(dir.path());
  ASSERT_TRUE(write_segment(*backend, "seg-00000000.bin", {}).ok());
  for (const char* op : {"list", "get"}) {
    SCOPED_TRACE(op);
    // The predicate fails only the named operation. The zero-record segment written above gives
    // open a file to get, so each loop pass fails at a different step, and both report EIO.
    backend->fail = [op](std::string_view o, const std::string&) { return o == op; };
    auto m = SegmentManager::open(backend);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().os_errno(), EIO);
  }
}

}  // namespace
}  // namespace mivo
