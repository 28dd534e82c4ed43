/*
 * Replaces a file whole by writing a tmp sibling and renaming it over the path. Crash points sit
 * between the two write halves and before the rename, and the tmp sibling is unlinked on any
 * failure.
 */
#include "storage/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"
#include "storage/collection_files.h"
#include "storage/crash_point.h"

namespace mivo {

namespace {

Status write_tmp(const std::string& tmp, std::string_view bytes) {
  MIVO_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  const size_t half = bytes.size() / 2;
  MIVO_TRY(write_all(fd.get(), bytes.substr(0, half)));
  crash_point("replace_file.mid_write");
  MIVO_TRY(write_all(fd.get(), bytes.substr(half)));
  // release() hands the descriptor over so it is closed only once. The close result is checked
  // because close can report a write error too.
  if (::close(fd.release()) != 0) return os_error(errno);
  return ok_status();
}

}  // namespace

Status replace_file(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + std::string(collection_files::kTmpSuffix);
  Status s = write_tmp(tmp, bytes);
  if (s.ok()) {
    crash_point("replace_file.before_rename");
    s = rename_file(tmp, path);
  }
  if (!s.ok()) ::unlink(tmp.c_str());
  return s;
}

}  // namespace mivo
