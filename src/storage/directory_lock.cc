/*
 * Takes an exclusive, non-blocking flock on the directory's lock file, creating the file if it is
 * missing, and returns the held descriptor inside a DirectoryLock.
 */
#include "storage/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace mivo {

Result<DirectoryLock> DirectoryLock::acquire(const std::string& dir) {
  const std::string path = join_path(dir, kDirectoryLockFile);
  MIVO_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDWR | O_CREAT | O_CLOEXEC));
  int rc;
  do {
    // The lock is held for as long as the descriptor that the returned object owns.
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Any failure other than an interrupted call is returned as an OS error; a lock held elsewhere
  // fails at once because of LOCK_NB.
  if (rc != 0) return os_error(errno);
  return DirectoryLock(std::move(fd));
}

}  // namespace mivo
