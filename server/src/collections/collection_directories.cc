/*
 * Checks tenant, database and collection names, turns them into paths under a root, and manages
 * the collection directories at those paths. A collection counts as present only when its manifest
 * file can be stat'ed, so existence, listing and manifest reading all go through the same file.
 * Removal, creation and listing work on paths built by the same join chain, so one set of names
 * always reaches one directory. Manifest reading decodes only a small probe of the file, which the
 * metric parser and the open-options builder pair with request settings to form the engine's open
 * options.
 */
#include "collections/collection_directories.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/ascii_text.h"
#include "base/server_messages.h"
#include "common/file.h"
#include "json/reader.h"
#include "storage/collection_files.h"

namespace mivo::server {

namespace {

constexpr std::string_view kManifestName = collection_files::kManifest;

// Follows links, so a dangling link reads as nothing there.
bool stat_follow(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

}  // namespace

bool read_json(json::Reader& r, CollectionManifestProbe& v) {
  // Resets first, so fields a failed read never reached hold defaults rather than earlier values.
  v = CollectionManifestProbe{};
  return r.read_record("CollectionManifestProbe", [&](json::Fields& f) {
    f.required("d", v.d);
    f.required("b", v.b);
    f.required("seed", v.seed);
    f.custom("metric", json::Presence::kRequired, [&v](json::Reader& reader) {
      return reader.read_enum(kMetricNames, v.metric);
    });
  });
}

std::optional<ApiError> validate_name(std::string_view value, std::string_view label,
                                      const RequestId& request_id) {
  // The explicit length 3 keeps the NUL byte in the set; the literal alone would end at it.
  const bool bad = value.empty() || value == "." || value == ".." ||
                   value.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
                   (label == kLabelTenant && value == kSnapshotsDirName);
  if (bad) return ApiError::invalid_argument(msg::invalid_name(label), request_id);
  // No file system holds a longer entry name: the directory could never be
  // made, and the OS's refusal would read as a server fault.
  if (value.size() > kMaxNameBytes) return ApiError::invalid_argument(msg::name_too_long(label), request_id);
  return std::nullopt;
}

std::optional<ApiError> validate_names(std::string_view tenant, std::string_view database,
                                       std::optional<std::string_view> collection,
                                       const RequestId& request_id) {
  if (auto e = validate_name(tenant, kLabelTenant, request_id)) return e;
  if (auto e = validate_name(database, kLabelDatabase, request_id)) return e;
  // Without a collection only the tenant and database are checked.
  if (collection) return validate_name(*collection, kLabelCollection, request_id);
  return std::nullopt;
}

std::string database_path(std::string_view root, std::string_view tenant, std::string_view database) {
  // Root "data", tenant "t", database "d" gives "data/t/d"; an empty root gives "t/d".
  return join_path(join_path(root, tenant), database);
}

std::string collection_path(std::string_view root, std::string_view tenant, std::string_view database,
                            std::string_view collection) {
  return join_path(database_path(root, tenant, database), collection);
}

bool collection_exists(std::string_view root, std::string_view tenant, std::string_view database,
                       std::string_view collection) {
  struct stat st {};
  return stat_follow(join_path(collection_path(root, tenant, database, collection), kManifestName), st);
}

Status create_collection_dir(std::string_view root, std::string_view tenant, std::string_view database,
                             std::string_view collection) {
  return create_dir_all(collection_path(root, tenant, database, collection));
}

Result<bool> remove_path(const std::string& path) {
  struct stat st {};
  // A path that stat cannot reach, including a dangling link, counts as absent and removes
  // nothing.
  if (!stat_follow(path, st)) return false;
  struct stat lst {};
  // lstat looks at the entry itself, so a link to a directory is unlinked and its target left
  // intact.
  if (::lstat(path.c_str(), &lst) != 0) return os_error(errno);
  if (S_ISLNK(lst.st_mode)) {
    if (::unlink(path.c_str()) != 0) return os_error(errno);
    return true;
  }
  // Anything neither a link nor a directory, such as a regular file, fails with ENOTDIR instead of
  // being deleted.
  if (!S_ISDIR(lst.st_mode)) return os_error(ENOTDIR);
  if (Status s = remove_tree_if_exists(path); !s.ok()) return s.error();
  return true;
}

Result<bool> remove_collection_dir(std::string_view root, std::string_view tenant, std::string_view database,
                                   std::string_view collection) {
  return remove_path(collection_path(root, tenant, database, collection));
}

Result<std::vector<std::string>> list_collection_names(std::string_view root, std::string_view tenant,
                                                       std::string_view database) {
  const std::string dir = database_path(root, tenant, database);
  std::vector<std::string> names;
  struct stat st {};
  // A missing database directory yields an empty list, not an error.
  if (!stat_follow(dir, st)) return names;
  MIVO_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, list_dir_entries(dir));
  for (const DirEntry& entry : entries) {
    if (entry.kind != EntryKind::kDirectory) continue;
    const std::string& name = entry.name;
    const std::string path = join_path(dir, name);
    struct stat mst {};
    // A subdirectory without a manifest is not a collection and is skipped.
    if (!stat_follow(join_path(path, kManifestName), mst)) continue;
    // Names that are not valid UTF-8 are left out of the listing.
    if (!json::is_valid_utf8(name)) continue;
    names.emplace_back(name);
  }
  // Sorting makes the order independent of the order in which the directory entries were read.
  std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes
  return names;
}

Result<CollectionManifestProbe> read_manifest_probe(const std::string& collection_dir) {
  MIVO_ASSIGN_OR_RETURN(std::string text, read_file(join_path(collection_dir, kManifestName)));
  // The UTF-8 check runs before decoding, so invalid bytes fail with their own message.
  if (!json::is_valid_utf8(text)) return Error(std::string(msg::manifest_not_utf8()));
  return json::decode<CollectionManifestProbe>(text);
}

ApiResult<Metric> parse_metric(const std::optional<std::string>& name, const RequestId& request_id) {
  if (!name) return Metric::ip;
  const std::string lowered = ascii_lower(*name);
  for (size_t i = 0; i < std::size(kMetricNames); ++i) {
    // The cast relies on each index of kMetricNames matching the Metric value: a match at index 1
    // returns the Metric whose value is 1.
    if (lowered == kMetricNames[i]) return static_cast<Metric>(i);
  }
  // The error names the lower-cased text, not the text as sent.
  return ApiError::invalid_argument(msg::unsupported_metric(lowered), request_id);
}

OpenOptions collection_open_options(std::string_view storage_uri, std::string_view local_root,
                                    std::string_view tenant, std::string_view database,
                                    std::string_view collection, const CollectionSettings& settings) {
  OpenOptions o;
  // Both locations get the same three names joined on, so storage and local directories mirror
  // each other.
  o.storage_uri = collection_path(storage_uri, tenant, database, collection);
  o.local_dir = collection_path(local_root, tenant, database, collection);
  o.d = settings.d;
  o.bits = settings.bits;
  o.seed = settings.seed;
  o.metric = settings.metric;
  // These four are fixed here; only dimension, bits, seed and metric come from the settings.
  o.rerank = true;
  o.fast_mode = false;
  o.rerank_precision = RerankPrecision::disabled;
  o.normalize = false;
  return o;
}

}  // namespace mivo::server
