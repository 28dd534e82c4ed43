// Files and directories through plain POSIX calls. Failures come back as
// operating-system errors ("<message> (os error N)") whose os_errno() tells
// "not found" apart from everything else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mivo {

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with EINTR handled; flags as for open(2). New files get `mode` less
// the umask (0666 by default, like every file of a collection).
Result<UniqueFd> open_fd(const std::string& path, int flags, unsigned mode = 0666);

// close(2) of an owned descriptor, reporting its error (a write that failed
// late, for example on NFS, surfaces here).
Status close_fd(UniqueFd& fd);

// Writes all bytes (handles short writes and EINTR; a write that accepts
// nothing fails with "failed to write whole buffer").
Status write_all(int fd, std::string_view bytes);
// Reads exactly n bytes at the current offset; a short file is an error with
// the text "failed to fill whole buffer".
Status read_exact(int fd, void* buf, size_t n);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
Result<uint64_t> file_size(const std::string& path);

// The whole file. A missing file gives an error whose is_not_found() is true.
Result<std::string> read_file(const std::string& path);

// Creates or truncates the file and writes the bytes.
Status write_file(const std::string& path, std::string_view bytes);

// Replaces the file as a whole: writes "<path>.tmp", then renames it over the
// target, so a crash leaves either the old file or the new one, never a torn
// one. The temporary file is removed when anything fails.
Status write_file_atomic(const std::string& path, std::string_view bytes);

Status rename_file(const std::string& from, const std::string& to);

// Removes a file; a file that is already gone is success.
Status remove_file_if_exists(const std::string& path);

// Removes a directory tree; a tree that is already gone is success.
Status remove_tree_if_exists(const std::string& path);

// mkdir -p with the given mode for the directories it creates.
Status create_dir_all(const std::string& path, unsigned mode = 0777);

// Names of the entries of a directory ("." and ".." left out), unsorted.
Result<std::vector<std::string>> list_dir(const std::string& path);

// What a directory entry is, judged as itself: a symbolic link is kOther,
// whatever it points to.
enum class EntryKind : uint8_t { kDirectory, kRegular, kOther };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
};

// The entries of a directory ("." and ".." left out) in the order the file
// system lists them, each with its kind: from the entry when the file system
// gives it, else from lstat. Fails on the first error of either.
Result<std::vector<DirEntry>> list_dir_entries(const std::string& path);

// Joins two path pieces with exactly one '/'.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace mivo
