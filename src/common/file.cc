/*
 * Wraps POSIX file and directory calls in Result and Status values, turning errno into os_error.
 * UniqueFd owns descriptors, so early returns through MIVO_TRY and MIVO_ASSIGN_OR_RETURN still
 * close them. The read and write loops retry on EINTR and on partial transfers. Higher operations
 * are built from lower ones: write_file_atomic uses write_file and then rename_file,
 * remove_tree_if_exists recurses through list_dir and join_path, and create_dir_all recurses on
 * parent paths.
 */
#include "common/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mivo {

// Closes any descriptor already held before taking the new one; the result of close is dropped
// here, and only close_fd reports it.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> open_fd(const std::string& path, int flags, unsigned mode) {
  for (;;) {
    // O_CLOEXEC is always added, so descriptors are not inherited by programs started through
    // exec.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    // EINTR retries the open; any other errno is returned at once.
    if (errno != EINTR) return os_error(errno);
  }
}

Status close_fd(UniqueFd& fd) {
  // release() comes first, so the destructor never closes the descriptor a second time, even when
  // close fails.
  if (::close(fd.release()) != 0) return os_error(errno);
  return ok_status();
}

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A write that accepts zero bytes would otherwise loop forever.
    if (w == 0) return Error("failed to write whole buffer");
    p += w;
    left -= static_cast<size_t>(w);
  }
  return ok_status();
}

Status read_exact(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // End of file came before n bytes were read.
    if (r == 0) return Error("failed to fill whole buffer");
    p += r;
    n -= static_cast<size_t>(r);
  }
  return ok_status();
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  return static_cast<uint64_t>(st.st_size);
}

Result<std::string> read_file(const std::string& path) {
  MIVO_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  // Opening a directory read-only succeeds, so it is rejected here with EISDIR.
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  std::string out;
  // st_size only sizes the reservation; reading goes on until read returns 0, so a file that grows
  // or reports size 0 is still read whole.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

Status write_file(const std::string& path, std::string_view bytes) {
  MIVO_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_WRONLY | O_CREAT | O_TRUNC));
  MIVO_TRY(write_all(fd.get(), bytes));
  // Closed explicitly, so a late write error is returned instead of being lost in the destructor.
  return close_fd(fd);
}

Status write_file_atomic(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  Status s = write_file(tmp, bytes);
  if (s.ok()) s = rename_file(tmp, path);
  // Removal runs after either a failed write or a failed rename; its own result is ignored, so the
  // first error is the one returned.
  if (!s.ok()) ::unlink(tmp.c_str());
  return s;
}

Status rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return ok_status();
}

Status remove_file_if_exists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  return ok_status();
}

Status remove_tree_if_exists(const std::string& path) {
  struct stat st;
  // lstat, so a symbolic link to a directory is removed as a link and its target is left alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok_status();
    return os_error(errno);
  }
  if (!S_ISDIR(st.st_mode)) return remove_file_if_exists(path);
  MIVO_ASSIGN_OR_RETURN(auto names, list_dir(path));
  for (const auto& n : names) MIVO_TRY(remove_tree_if_exists(join_path(path, n)));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  return ok_status();
}

Status create_dir_all(const std::string& path, unsigned mode) {
  if (path.empty()) return ok_status();
  if (is_directory(path)) return ok_status();
  const size_t slash = path.find_last_of('/');
  // Recursion stops at a leading '/' because slash must be above 0; for example, "/a/b" first
  // creates "/a", then "/a/b".
  if (slash != std::string::npos && slash > 0) MIVO_TRY(create_dir_all(path.substr(0, slash), mode));
  // EEXIST is accepted because the directory may appear between the checks; the is_directory check
  // after this turns an existing non-directory into ENOTDIR.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return os_error(errno);
  if (!is_directory(path)) return os_error(ENOTDIR);
  return ok_status();
}

Result<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return os_error(errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, and only errno tells the two apart, so
  // errno is cleared beforehand.
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Captured before closedir, which may change errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return os_error(err);
  return names;
}

namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISREG(mode)) return EntryKind::kRegular;
  return EntryKind::kOther;
}

}  // namespace

Result<std::vector<DirEntry>> list_dir_entries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return os_error(errno);
  std::vector<DirEntry> entries;
  int err = 0;
  for (;;) {
    // Cleared before every call, so errno after a null entry comes from readdir alone.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), EntryKind::kOther};
    // d_type describes the entry itself, so a symbolic link is DT_LNK and stays kOther.
    if (e->d_type == DT_DIR) {
      entry.kind = EntryKind::kDirectory;
    } else if (e->d_type == DT_REG) {
      entry.kind = EntryKind::kRegular;
    } else if (e->d_type == DT_UNKNOWN) {
      // Some file systems leave d_type unfilled; fstatat relative to the open directory, without
      // following links, gives the lstat judgement without building the full path.
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        break;
      }
      entry.kind = kind_of_mode(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  // Entries gathered before the error are discarded.
  if (err != 0) return os_error(err);
  return entries;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // Adds a slash only when one is missing: ("a/", "b") and ("a", "b") both give "a/b", and an
  // empty dir gives just the name.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace mivo
