// The local backend: keys as files under a root, the list semantics, delete
// that tolerates only a missing file, and a put onto the file it would
// rewrite anyway leaving that file untouched.
#include "storage/storage_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/file.h"
#include "files_test_util.h"

namespace mivo {
namespace {

using files_test::ScratchDir;

// Sorting makes the comparison independent of the order in which list returns keys.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(LocalStorageBackend, PutCreatesParentsAndGetReturnsBytes) {
  ScratchDir dir;
  LocalStorageBackend b(dir.path());
  // The length 3 keeps the embedded NUL, where a plain C string would stop. put creates a/b along
  // the way.
  ASSERT_TRUE(b.put("a/b/c.bin", std::string("x\0y", 3)).ok());
  EXPECT_TRUE(is_directory(dir.file("a/b")));
  EXPECT_EQ(*b.get("a/b/c.bin"), std::string("x\0y", 3));
  EXPECT_EQ(*b.size("a/b/c.bin"), 3u);
  EXPECT_TRUE(b.exists("a/b/c.bin"));
  EXPECT_TRUE(b.is_local());
  // The second, shorter put must truncate the file, so only "s" remains.
  ASSERT_TRUE(b.put("a/b/c.bin", "shorter").ok() && b.put("a/b/c.bin", "s").ok());
  EXPECT_EQ(*b.get("a/b/c.bin"), "s");
}

TEST(LocalStorageBackend, MissingKeys) {
  ScratchDir dir;
  LocalStorageBackend b(dir.path());
  // Removing a missing key succeeds. get and size report errno 2 instead, as an error that
  // is_not_found recognises.
  EXPECT_TRUE(b.remove("nothing").ok());
  EXPECT_EQ(b.get("nothing").error().text(), "No such file or directory (os error 2)");
  EXPECT_TRUE(b.get("nothing").error().is_not_found());
  EXPECT_EQ(b.size("nothing").error().text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(b.exists("nothing"));
  // A symlink that points to a missing file does not count as existing.
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  EXPECT_FALSE(b.exists("dangling"));
}

TEST(LocalStorageBackend, RemoveReportsEveryFailureButAMissingFile) {
  ScratchDir dir;
  LocalStorageBackend b(dir.path());
  ASSERT_TRUE(b.put("f", "1").ok());
  ASSERT_TRUE(b.remove("f").ok());
  EXPECT_FALSE(b.exists("f"));
  ASSERT_TRUE(create_dir_all(dir.file("sub")).ok());
  // Only a missing file is tolerated. A directory gives errno 21, and a path through a regular
  // file gives errno 20.
  EXPECT_EQ(b.remove("sub").error().text(), "Is a directory (os error 21)");
  // A path through a regular file: stat fails with ENOTDIR, which is not "missing".
  ASSERT_TRUE(b.put("plain", "1").ok());
  EXPECT_EQ(b.remove("plain/x").error().text(), "Not a directory (os error 20)");
  // Root ignores directory permissions, so this case runs only for other users. Mode 0500 removes
  // write permission on the directory, which unlinking an entry in it needs. 0700 is restored
  // afterwards so the scratch directory can be removed.
  if (::geteuid() != 0) {
    ASSERT_TRUE(b.put("locked/f", "1").ok());
    ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0500), 0);
    EXPECT_EQ(b.remove("locked/f").error().text(), "Permission denied (os error 13)");
    ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0700), 0);
  }
}

TEST(LocalStorageBackend, List) {
  ScratchDir dir;
  LocalStorageBackend b(dir.path());
  EXPECT_TRUE(b.list("").ok() && b.list("")->empty());
  for (const char* k : {"seg-00000000.bin", "seg-00000001.bin", "manifest.json", "sub/one", "sub/two"}) {
    ASSERT_TRUE(b.put(k, "x").ok());
  }
  struct Case {
    const char* prefix;
    std::vector<std::string> keys;
  };
  // The empty prefix lists the root's own entries, with sub as a single entry that is not
  // descended into. A prefix naming a directory, with or without the slash, lists inside it, and a
  // partial name after the slash filters there. Missing directories give an empty list, not an
  // error.
  const Case cases[] = {
      {"", {"manifest.json", "seg-00000000.bin", "seg-00000001.bin", "sub"}},
      {"seg-", {"seg-00000000.bin", "seg-00000001.bin"}},
      {"sub", {"sub/one", "sub/two"}},
      {"sub/", {"sub/one", "sub/two"}},
      {"sub/o", {"sub/one"}},
      {"missing/dir/x", {}},
      {"zz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Result<std::vector<std::string>> r = b.list(c.prefix);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(sorted(*r), c.keys);
  }
  // A root that does not exist also lists as empty.
  LocalStorageBackend missing_root(dir.file("nope"));
  EXPECT_TRUE(missing_root.list("").ok() && missing_root.list("")->empty());
}

TEST(LocalStorageBackend, RenameReplacesTarget) {
  ScratchDir dir;
  LocalStorageBackend b(dir.path());
  ASSERT_TRUE(b.put("a", "new").ok() && b.put("b", "old").ok());
  // rename replaces an existing target and leaves no source behind.
  ASSERT_TRUE(b.rename("a", "b").ok());
  EXPECT_EQ(*b.get("b"), "new");
  EXPECT_FALSE(b.exists("a"));
  EXPECT_EQ(b.rename("a", "c").error().text(), "No such file or directory (os error 2)");
}

TEST(LocalStorageBackend, PutOfIdenticalBytesLeavesTheFileUntouched) {
  ScratchDir dir;
  LocalStorageBackend b(dir.path());
  ASSERT_TRUE(write_file_atomic(dir.file("manifest.json"), "{}").ok());
  struct stat before;
  ASSERT_EQ(::stat(dir.file("manifest.json").c_str(), &before), 0);
  // Read-only: a rewrite would have to open it for writing and fail.
  ASSERT_EQ(::chmod(dir.file("manifest.json").c_str(), 0444), 0);
  // With the same bytes, put succeeds on the read-only file. The unchanged inode and modification
  // time show the file was neither rewritten nor replaced.
  EXPECT_TRUE(b.put("manifest.json", "{}").ok());
  struct stat after;
  ASSERT_EQ(::stat(dir.file("manifest.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  if (::geteuid() != 0) {
    // Different bytes need a rewrite, which mode 0444 refuses unless the process runs as root.
    EXPECT_FALSE(b.put("manifest.json", "{1}").ok());
  }
}

}  // namespace
}  // namespace mivo
