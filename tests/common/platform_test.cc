// CRC-32, the worker pool and the portable-kernel switch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <vector>

#include "common/cpu_features.h"
#include "common/crc32.h"
#include "common/error.h"
#include "common/file.h"
#include "common/parallel.h"

namespace mivo {
namespace {

// "123456789" must give the standard CRC-32 check value and the empty input must give 0. Extending
// the CRC of "1234" with the last five bytes must reach the same value, so crc32_extend continues
// a running CRC rather than starting a new one.
TEST(Crc32, CheckValueAndExtension) {
  EXPECT_EQ(crc32_ieee("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee(""), 0u);
  EXPECT_EQ(crc32_extend(crc32_ieee("1234"), "56789", 5), 0xCBF43926u);
}

TEST(Parallel, CoversEveryIndexOnce) {
  // The counters are atomics because workers increment them concurrently. A count of 2 would mean
  // two workers were handed overlapping ranges, and a count of 0 would mean a range was skipped.
  std::vector<std::atomic<int>> hits(10007);
  parallel_for(0, hits.size(), [&](size_t i) { hits[i]++; }, 13);
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  int a = 0, b = 0;
  // parallel_join must run both closures and return only after both have finished; the sum 3 shows
  // that each one ran.
  parallel_join([&] { a = 1; }, [&] { b = 2; });
  EXPECT_EQ(a + b, 3);
  EXPECT_GE(pool_size(), 1u);
}

TEST(Parallel, TaskExceptionReachesCaller) {
  // fatal throws InternalError inside a worker at index 777, and parallel_for must rethrow it in
  // the caller's thread with its type kept. The same holds for a std::runtime_error thrown by the
  // second closure of parallel_join.
  EXPECT_THROW(parallel_for(0, 1000, [](size_t i) { if (i == 777) fatal("boom"); }), InternalError);
  EXPECT_THROW(parallel_join([] {}, [] { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(CpuFeatures, ForcingPortableTurnsEverythingOff) {
  {
    // While the guard lives, use_avx2 and the active f16c flag must both read false, whatever the
    // CPU reports.
    ScopedPortableKernels portable;
    EXPECT_FALSE(use_avx2());
    EXPECT_FALSE(active_cpu_features().f16c);
  }
  // Once the guard's scope has closed, use_avx2 again follows detection, and it needs avx2, fma
  // and f16c together.
  const CpuFeatures& f = detected_cpu_features();
  EXPECT_EQ(use_avx2(), f.avx2 && f.fma && f.f16c);
}

TEST(Errors, FatalIsNotAnOrdinaryError) {
  try {
    // The std::runtime_error handler is placed first. If InternalError were derived from it, that
    // handler would catch the throw and the test would fail, so passing shows that a failed
    // invariant is a separate type.
    MIVO_CHECK(1 + 1 == 3, "invariant text");
    FAIL();
  } catch (const std::runtime_error&) {
    FAIL() << "an invariant must not look like a runtime error";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "invariant text");
  }
  // A Result built from an Error reports not ok. Asking it for its value throws InternalError
  // instead of returning a value.
  Result<int> r = Error("bad");
  EXPECT_FALSE(r.ok());
  EXPECT_THROW((void)r.value(), InternalError);
}

TEST(Files, AtomicReplaceAndOsErrors) {
  char tmpl[] = "/tmp/mivo_files_XXXXXX";
  // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl afterwards names the directory it
  // created.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = join_path(dir, "f.json");
  auto missing = read_file(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_not_found());
  // The error text joins the system message with its errno number in parentheses; 2 is the
  // not-found code here.
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  ASSERT_TRUE(write_file_atomic(path, "one").ok());
  ASSERT_TRUE(write_file_atomic(path, "two").ok());
  EXPECT_EQ(read_file(path).value(), "two");
  // The second write replaces an existing file, and no ".tmp" sibling may be left behind once the
  // replace has finished.
  EXPECT_FALSE(path_exists(path + ".tmp"));
  ASSERT_TRUE(remove_file_if_exists(path).ok());
  // Removing a second time must also succeed: a file that is already gone is not an error.
  ASSERT_TRUE(remove_file_if_exists(path).ok());
  ASSERT_TRUE(create_dir_all(join_path(dir, "a/b/c")).ok());
  EXPECT_TRUE(is_directory(join_path(dir, "a/b/c")));
  ASSERT_TRUE(remove_tree_if_exists(dir).ok());
  EXPECT_FALSE(path_exists(dir));
}

TEST(Files, DirectoryEntriesAreJudgedAsThemselves) {
  char tmpl[] = "/tmp/mivo_entries_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_TRUE(create_dir_all(join_path(dir, "sub")).ok());
  ASSERT_TRUE(write_file(join_path(dir, "file"), "x").ok());
  // The link targets are relative, so they resolve against dir, where "sub" and "file" were just
  // created.
  ASSERT_EQ(::symlink("sub", join_path(dir, "link_to_dir").c_str()), 0);
  ASSERT_EQ(::symlink("file", join_path(dir, "link_to_file").c_str()), 0);
  auto entries = list_dir_entries(dir);
  ASSERT_TRUE(entries.ok());
  std::map<std::string, EntryKind> kinds;
  for (const DirEntry& e : *entries) kinds[e.name] = e.kind;
  // Both links are reported as kOther even though they point at a directory and a regular file. An
  // entry is classed by what it is, not by what it leads to.
  const std::map<std::string, EntryKind> expected = {{"sub", EntryKind::kDirectory},
                                                     {"file", EntryKind::kRegular},
                                                     {"link_to_dir", EntryKind::kOther},
                                                     {"link_to_file", EntryKind::kOther}};
  EXPECT_EQ(kinds, expected);
  auto missing = list_dir_entries(join_path(dir, "absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_not_found());
  auto not_dir = list_dir_entries(join_path(dir, "file"));
  ASSERT_FALSE(not_dir.ok());
  // A regular file given as a directory yields ENOTDIR, whose number is 20.
  EXPECT_EQ(not_dir.error().text(), "Not a directory (os error 20)");
  ASSERT_TRUE(remove_tree_if_exists(dir).ok());
}

}  // namespace
}  // namespace mivo
