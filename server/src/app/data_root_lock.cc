#include "app/data_root_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/server_messages.h"

namespace mivo::server {

std::string data_root_lock_path(const std::string& local_root) {
  // Joined the way collection directories are, not concatenated like the
  // default store paths: the lock guards the directory the collections live
  // in, and an empty data root means the working directory, not "/".
  if (local_root.empty()) return std::string(kDataRootLockName);
  if (local_root.back() == '/') return local_root + std::string(kDataRootLockName);
  return local_root + "/" + std::string(kDataRootLockName);
}

Result<UniqueFd> lock_data_root(const std::string& local_root) {
  if (!local_root.empty()) MIVO_TRY(create_dir_all(local_root, 0777));
  const std::string path = data_root_lock_path(local_root);
  MIVO_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return Error(msg::data_root_locked(path));
    return os_error(errno);
  }
  return fd;
}

}  // namespace mivo::server
