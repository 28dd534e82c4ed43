// The directory tree the server keeps its collections in, and the checks a
// name passes before it becomes a path segment:
//
//   <data root>/<tenant>/<database>/<collection>/manifest.json, ...
//
// A collection exists exactly when its directory holds manifest.json (links
// followed); a directory without one is no collection: it is not listed, not
// counted, and a create may proceed into it. Every path is formed by path
// joining (a "/" between pieces unless the text so far is empty or ends in
// one), so an empty data root names the working directory everywhere: the
// engine's directory, the listing and the existence test agree.
//
// The data root also holds the snapshot tree "snapshots", so that name is
// reserved and refused as a tenant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.h"
#include "common/error.h"
#include "quantizer/metric.h"
#include "storage/engine/engine.h"

namespace mivo::server {

inline constexpr std::string_view kLabelTenant = "tenant";
inline constexpr std::string_view kLabelDatabase = "database";
inline constexpr std::string_view kLabelCollection = "collection";
inline constexpr std::string_view kLabelSnapshotName = "snapshot_name";

// The directory of the snapshot tree under the data root; refused as a tenant.
inline constexpr std::string_view kSnapshotsDirName = "snapshots";

// The longest directory entry name file systems hold.
inline constexpr size_t kMaxNameBytes = 255;

// The seed of a create request that gives none.
inline constexpr uint64_t kDefaultSeed = 42;
// What the engine can serve with the server's fixed settings: the codebook
// takes bits - 1 bits (at most 16), and a 2 MiB body cannot carry a longer
// vector than this.
inline constexpr uint64_t kMinBits = 2;
inline constexpr uint64_t kMaxBits = 17;
inline constexpr uint64_t kMaxDimension = 65536;

// Refuses an empty value, "." and "..", and any value holding "/", "\" or a
// NUL byte, with 400 "<label> contains invalid characters or path traversal
// sequences". With the label "tenant" the reserved "snapshots" is refused the
// same way. A value over kMaxNameBytes is 400 "<label> is longer than 255
// bytes". Nothing else is checked.
std::optional<ApiError> validate_name(std::string_view value, std::string_view label,
                                      const RequestId& request_id);
// validate_name of the tenant, the database and (when given) the collection,
// in that order.
std::optional<ApiError> validate_names(std::string_view tenant, std::string_view database,
                                       std::optional<std::string_view> collection,
                                       const RequestId& request_id);

// Path joining of the pieces onto `root`.
std::string collection_path(std::string_view root, std::string_view tenant, std::string_view database,
                            std::string_view collection);
std::string database_path(std::string_view root, std::string_view tenant, std::string_view database);

// Whether <collection>/manifest.json can be examined (links followed). Never fails.
bool collection_exists(std::string_view root, std::string_view tenant, std::string_view database,
                       std::string_view collection);

// mkdir -p of the collection directory (mode 0777 less the umask).
Status create_collection_dir(std::string_view root, std::string_view tenant, std::string_view database,
                             std::string_view collection);

// Removes whatever is at `path`: a link itself, a directory with its contents.
// False when nothing is there; a regular file fails with os error 20.
Result<bool> remove_path(const std::string& path);
// remove_path of the collection directory.
Result<bool> remove_collection_dir(std::string_view root, std::string_view tenant, std::string_view database,
                                   std::string_view collection);

// The collections of a database: real subdirectories (not links) holding
// manifest.json, with UTF-8 names, in ascending byte order. A database
// directory that cannot be examined has none; one that cannot be read fails.
Result<std::vector<std::string>> list_collection_names(std::string_view root, std::string_view tenant,
                                                       std::string_view database);

// The part of manifest.json the server reads to open a collection, as an
// object (other members skipped) or as the array [d, b, seed, metric].
struct CollectionManifestProbe {
  uint64_t d = 0;
  uint64_t b = 0;
  uint64_t seed = 0;
  Metric metric = Metric::ip;
};

// Reads <collection dir>/manifest.json. A missing file is reported through
// the error's is_not_found(); a text that is not UTF-8 and the JSON reader's
// errors come back as their texts.
Result<CollectionManifestProbe> read_manifest_probe(const std::string& collection_dir);

// A create request's metric in any ASCII case; none is "ip". Unknown names
// answer 400 naming the lower-cased text.
ApiResult<Metric> parse_metric(const std::optional<std::string>& name, const RequestId& request_id);

// The settings a create request fixes.
struct CollectionSettings {
  uint64_t d = 0;
  uint64_t bits = 0;
  uint64_t seed = kDefaultSeed;
  Metric metric = Metric::ip;
};

// Engine::open's options for one collection with the server's fixed settings:
// reranking on with the precision "disabled", fast mode off, no
// normalisation, the default log threshold, rotation and text settings. The
// storage location is the storage URI with the three names path-joined on.
OpenOptions collection_open_options(std::string_view storage_uri, std::string_view local_root,
                                    std::string_view tenant, std::string_view database,
                                    std::string_view collection, const CollectionSettings& settings);

}  // namespace mivo::server
