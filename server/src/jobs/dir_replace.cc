#include "jobs/dir_replace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"
#include "storage/crash_point.h"

namespace mivo::server {

namespace {

constexpr std::string_view kStagingDirName = ".jobs\\staging";

// The directory part of a path ("" for a bare name).
std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status renameat2_flags(const std::string& from, const std::string& to, unsigned flags) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
    return os_error(errno);
  }
  return ok_status();
}

// Content and permission bits of one regular file; the kernel copies without
// a round trip through user space where it can.
Status copy_file(const std::string& from, const std::string& to) {
  MIVO_ASSIGN_OR_RETURN(UniqueFd in, open_fd(from, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_error(errno);
  MIVO_ASSIGN_OR_RETURN(UniqueFd out,
                        open_fd(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  off_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
      n = ::sendfile(out.get(), in.get(), nullptr, static_cast<size_t>(left));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;  // the file shrank while being copied
    left -= n;
  }
  // A file created before the copy keeps the umask's bits; set the source's.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return os_error(errno);
  return close_fd(out);
}

}  // namespace

std::string job_staging_root(const std::string& local_root) {
  return join_path(local_root, kStagingDirName);
}

Status copy_regular_files(const std::string& source, const std::string& dest) {
  MIVO_TRY(create_dir_all(dest, 0777));
  MIVO_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, list_dir_entries(source));
  for (const DirEntry& entry : entries) {
    if (entry.kind != EntryKind::kRegular) continue;
    MIVO_TRY(copy_file(join_path(source, entry.name), join_path(dest, entry.name)));
    crash_point("job_copy_partial");
  }
  return ok_status();
}

namespace {

Status swap_in_copy(const std::string& source, const std::string& target, const std::string& staging) {
  MIVO_TRY(copy_regular_files(source, staging));
  crash_point("job_copy_staged");
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    MIVO_TRY(renameat2_flags(staging, target, RENAME_EXCHANGE));
    crash_point("job_copy_exchanged");
    // The old tree sits in the staging place now.
    return remove_tree_if_exists(staging);
  }
  if (errno != ENOENT) return os_error(errno);
  const std::string parent = parent_of(target);
  if (!parent.empty()) MIVO_TRY(create_dir_all(parent, 0777));
  return renameat2_flags(staging, target, RENAME_NOREPLACE);
}

}  // namespace

Status replace_dir_with_copy(const std::string& source, const std::string& target,
                             const std::string& staging) {
  MIVO_TRY(remove_tree_if_exists(staging));
  Status status = swap_in_copy(source, target, staging);
  // The staging place is the job's own: nothing else would remove a copy a
  // failed job left there before the next start.
  if (!status.ok()) (void)remove_tree_if_exists(staging);
  return status;
}

Status clean_job_staging(const std::string& local_root) {
  return remove_tree_if_exists(job_staging_root(local_root));
}

}  // namespace mivo::server
