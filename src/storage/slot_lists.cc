/*
 * Reads the two slot lists as JSON from the collection directory and saves them together with the
 * manifest. Only delta_ids.json falls back to the backend copy when the local file is missing.
 * Saving writes each dirty list through persist_list, local file first and backend second, and
 * only after both lists are written does it take the manifest snapshot and write it the same way.
 */
#include "storage/slot_lists.h"

#include "common/file.h"
#include "json/reader.h"
#include "json/writer.h"
#include "storage/collection_files.h"
#include "storage/replace_file.h"
#include "storage/storage_backend.h"

namespace mivo {

namespace {

Result<std::vector<uint32_t>> parse_id_list(std::string_view text) {
  return json::decode<std::vector<uint32_t>>(text);
}

// A clean list is skipped entirely. The flag is cleared only after both the local replace and the
// backend put have succeeded, so a failure at either step leaves the list dirty for the next call.
Status persist_list(const std::string& dir, StorageBackend& backend, std::string_view name, SlotList& list) {
  if (!list.dirty) return ok_status();
  const std::string text = write_id_list_json(list.slots);
  MIVO_TRY(replace_file(join_path(dir, name), text));
  MIVO_TRY(backend.put(std::string(name), text));
  list.dirty = false;
  return ok_status();
}

}  // namespace

std::string write_id_list_json(const std::vector<uint32_t>& slots) {
  return json::encode(slots, json::Style::kPretty);
}

Result<std::vector<uint32_t>> read_graph_ids(const std::string& dir) {
  const std::string path = join_path(dir, collection_files::kGraphIds);
  if (!path_exists(path)) return std::vector<uint32_t>();
  MIVO_ASSIGN_OR_RETURN(std::string text, read_file(path));
  return parse_id_list(text);
}

Result<std::vector<uint32_t>> read_delta_ids(const std::string& dir, StorageBackend& backend) {
  const std::string path = join_path(dir, collection_files::kDeltaIds);
  if (!path_exists(path)) {
    Result<std::string> fetched = backend.get(std::string(collection_files::kDeltaIds));
    // Any failed fetch yields the empty list, not only a missing key.
    if (!fetched.ok()) return std::vector<uint32_t>();
    // The fetched text is written to the local file before it is parsed.
    MIVO_TRY(replace_file(path, *fetched));
    return parse_id_list(*fetched);
  }
  MIVO_ASSIGN_OR_RETURN(std::string text, read_file(path));
  return parse_id_list(text);
}

Status maybe_persist_state(const std::string& dir, StorageBackend& backend, SlotList& graph_ids,
                           SlotList& delta_ids, const std::function<Manifest()>& manifest_snapshot, bool force) {
  if (!force && !graph_ids.dirty && !delta_ids.dirty) return ok_status();
  MIVO_TRY(persist_list(dir, backend, collection_files::kGraphIds, graph_ids));
  MIVO_TRY(persist_list(dir, backend, collection_files::kDeltaIds, delta_ids));
  // With force set and both lists clean, this manifest write is the only work done.
  const Manifest manifest = manifest_snapshot();
  MIVO_TRY(manifest.write_file(join_path(dir, collection_files::kManifest)));
  return backend.put(std::string(collection_files::kManifest), manifest.to_json_pretty());
}

}  // namespace mivo
