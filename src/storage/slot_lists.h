// graph_ids.json and delta_ids.json: the slots the graph index covers, and
// the slots written since the graph was built that it does not cover. Each is
// a pretty JSON array of u32 ("[]" when empty), kept in the collection
// directory and mirrored to the storage backend under the same name.
//
// maybe_persist_state is the engine's one step for saving its lists and its
// manifest after writes, deletes, flushes, index builds and at close.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/manifest.h"

namespace mivo {

class StorageBackend;

// One of the engine's slot lists with the flag that says the files lag behind it.
struct SlotList {
  std::vector<uint32_t> slots;
  bool dirty = false;
};

// The pretty JSON text: "[]", or "[\n  3,\n  17\n]".
std::string write_id_list_json(const std::vector<uint32_t>& slots);

// graph_ids.json of dir; a missing file is the empty list (the backend is not
// asked). A read or parse error is returned.
Result<std::vector<uint32_t>> read_graph_ids(const std::string& dir);

// delta_ids.json of dir. A missing file is fetched from the backend and
// written locally first; when the backend has none either, the empty list.
Result<std::vector<uint32_t>> read_delta_ids(const std::string& dir, StorageBackend& backend);

// Writes each dirty list (local file, then the backend) and clears its flag,
// then writes the manifest that `manifest_snapshot` builds (local file, then
// the backend). Without `force`, nothing at all happens while both lists are
// clean. The first failure is returned at once; a list whose write or put
// failed stays dirty, so the next call tries again. Local files are replaced
// whole, so a crash leaves the old text or the new one.
Status maybe_persist_state(const std::string& dir, StorageBackend& backend, SlotList& graph_ids,
                           SlotList& delta_ids, const std::function<Manifest()>& manifest_snapshot, bool force);

}  // namespace mivo
