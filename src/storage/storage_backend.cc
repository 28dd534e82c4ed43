/*
 * Maps each key to a file under root_ and carries out the backend operations with POSIX calls. put
 * creates parent directories and skips rewriting a file whose bytes already match. list turns a
 * key prefix into a directory plus a name filter and returns keys relative to the root, with entry
 * names made into UTF-8 by lossy_utf8. remove treats a missing file as already deleted.
 */
#include "storage/storage_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"
#include "json/reader.h"

namespace mivo {

namespace {

// Directory entry names as text: bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view name) {
  // Steps through sequences sized from the lead byte. For example, with "a\xC3(" the "a" is
  // copied; "\xC3(" fails as a two-byte sequence, so U+FFFD is written and only "\xC3" is skipped,
  // because "(" is not a continuation byte; "(" is then copied.
  if (json::is_valid_utf8(name)) return std::string(name);
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    const auto b = static_cast<unsigned char>(name[i]);
    if (b >= 0xF0) {
      len = 4;
    } else if (b >= 0xE0) {
      len = 3;
    } else if (b >= 0xC0) {
      len = 2;
    }
    if (i + len <= name.size() && json::is_valid_utf8(name.substr(i, len))) {
      out.append(name.substr(i, len));
      i += len;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skip the continuation bytes that belong to this broken sequence.
    size_t skip = 1;
    while (skip < len && i + skip < name.size() &&
           (static_cast<unsigned char>(name[i + skip]) & 0xC0) == 0x80) {
      ++skip;
    }
    i += skip;
  }
  return out;
}

// "/a/b" gives "/a", "/a" gives "/", and a path with no slash gives the empty string, which put
// takes to mean there is no directory to create.
std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string LocalStorageBackend::path(const std::string& key) const { return join_path(root_, key); }

Result<std::string> LocalStorageBackend::get(const std::string& key) { return read_file(path(key)); }

Status LocalStorageBackend::put(const std::string& key, std::string_view bytes) {
  const std::string p = path(key);
  const std::string parent = parent_of(p);
  if (!parent.empty()) MIVO_TRY(create_dir_all(parent, 0777));
  struct stat st;
  // The size is compared first, so the existing file is read only when it could match.
  if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == bytes.size()) {
    Result<std::string> current = read_file(p);
    if (current.ok() && *current == bytes) return ok_status();
  }
  MIVO_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(p, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  MIVO_TRY(write_all(fd.get(), bytes));
  // The descriptor is released and closed here so that a failing close is returned as an error.
  if (::close(fd.release()) != 0) return os_error(errno);
  return ok_status();
}

Result<std::vector<std::string>> LocalStorageBackend::list(const std::string& prefix) {
  const std::string full = path(prefix);
  std::string dir;
  std::string filter;
  // Example: a prefix "seg-" that names no directory gives dir = root_ and filter "seg-", with
  // bare names as keys because dir is root_ itself. A prefix "sub/seg-" gives dir root_/sub,
  // filter "seg-" and key_prefix "sub/".
  if (prefix.empty() || is_directory(full)) {
    dir = prefix.empty() ? root_ : full;
  } else {
    std::string trimmed = full;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    dir = parent_of(trimmed);
    if (dir.empty()) dir = root_;
    const std::string last = trimmed.substr(trimmed.find_last_of('/') + 1);
    // When the last component cannot serve as a name filter, the whole prefix is used as the
    // filter instead.
    filter = (last.empty() || last == "." || last == ".." || !json::is_valid_utf8(last)) ? prefix : last;
  }
  struct stat st;
  // Any stat failure here lists as empty, not only a missing directory.
  if (::stat(dir.c_str(), &st) != 0) return std::vector<std::string>();

  std::string key_prefix;
  if (dir.size() > root_.size() && dir.compare(0, root_.size(), root_) == 0) {
    std::string rel = dir.substr(root_.size());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    if (!rel.empty() && json::is_valid_utf8(rel)) key_prefix = rel + "/";
  }

  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return os_error(errno);
  std::vector<std::string> keys;
  for (;;) {
    // errno is cleared before each readdir because a null return means either the end of the
    // directory or an error, and only errno tells the two apart.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    const std::string name = lossy_utf8(raw);
    // The filter is matched against the converted name, so a name with non-UTF-8 bytes is compared
    // in its U+FFFD form.
    if (filter.empty() || name.compare(0, filter.size(), filter) == 0) keys.push_back(key_prefix + name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return os_error(err);
  return keys;
}

Status LocalStorageBackend::remove(const std::string& key) {
  const std::string p = path(key);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok_status();
    return os_error(errno);
  }
  if (::unlink(p.c_str()) != 0) {
    // The file can vanish between stat and unlink; that also counts as deleted.
    if (errno == ENOENT) return ok_status();
    return os_error(errno);
  }
  return ok_status();
}

bool LocalStorageBackend::exists(const std::string& key) { return path_exists(path(key)); }

Result<uint64_t> LocalStorageBackend::size(const std::string& key) { return file_size(path(key)); }

Status LocalStorageBackend::rename(const std::string& from, const std::string& to) {
  return rename_file(path(from), path(to));
}

}  // namespace mivo
