// DirectoryLock: one engine per collection directory. Two engines on one
// directory would lose data (each truncates the other's log and rewrites its
// files), so open takes an exclusive, non-blocking advisory lock (flock) on
// the directory's lock file and keeps it until close or destruction.
//
// flock locks belong to an open file description: a second acquire of the
// same directory fails whether it comes from this process or another one, and
// the lock vanishes with the process, so a killed process never leaves the
// directory locked. The lock file itself is created once and left in place;
// nothing else in the directory changes.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file.h"

namespace mivo {

// The name of the lock file inside a collection directory.
inline constexpr std::string_view kDirectoryLockFile = "mivo.lock";

class DirectoryLock {
 public:
  DirectoryLock() = default;
  DirectoryLock(DirectoryLock&&) noexcept = default;
  DirectoryLock& operator=(DirectoryLock&&) noexcept = default;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Locks `dir` (which must exist). Fails at once when another holder has it
  // locked, with an error whose os_errno() is EWOULDBLOCK (the caller words
  // the refusal).
  static Result<DirectoryLock> acquire(const std::string& dir);

  // Gives the lock up (closing the handle); nothing when not held.
  void release() { fd_.reset(); }
  bool held() const { return fd_.valid(); }

 private:
  explicit DirectoryLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace mivo
