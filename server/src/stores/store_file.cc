#include "stores/store_file.h"

#include <sys/stat.h>

#include "common/file.h"
#include "json/json_messages.h"
#include "json/reader.h"

namespace mivo::server {

namespace {

// The directory part of a path the way a path library sees it: "" for a bare
// file name, "/" for a file at the root.
std::string parent_part(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool store_file_present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status create_store_file(const std::string& path, std::string_view bytes) {
  const std::string parent = parent_part(path);
  if (!parent.empty()) MIVO_TRY(create_dir_all(parent, 0777));
  return write_file_atomic(path, bytes);
}

Result<std::string> read_store_text(const std::string& path) {
  MIVO_ASSIGN_OR_RETURN(std::string text, read_file(path));
  if (!json::is_valid_utf8(text)) return Error(std::string(json::not_utf8_stream()));
  return text;
}

}  // namespace mivo::server
