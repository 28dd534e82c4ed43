// The per-collection gauges of /metrics ("mivo_vectors_total",
// "mivo_wal_buffer_size", "mivo_index_nodes", labelled tenant, database,
// collection), refreshed by a walk of the data root at most once every 10
// seconds.
//
// The walk reaches each collection through the registry and only when its
// lock is free right now (try_acquire): a collection a request or job holds is
// skipped and keeps its previous values, so the walk never opens a second
// engine on a directory nor waits behind a long job. One walk runs at a time;
// a request that finds one under way answers with the values already set.
// Gauges are only ever set, never removed: a deleted collection keeps its
// last values until the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace mivo::server {

class CollectionRegistry;
class MetricsRegistry;
struct AppState;

inline constexpr std::chrono::seconds kGaugeRefreshInterval{10};

struct GaugeWalk {
  size_t collections_set = 0;  // collections whose three gauges were set
  size_t busy_skipped = 0;     // collections skipped because their lock was held
};

// One walk: data root / tenant / database / collection, real directories only
// (a symbolic link is skipped), a collection being one that holds
// manifest.json. The snapshot tree ("snapshots" under the data root) and the
// data root's own files yield nothing, nor do names the API could never have
// made (invalid UTF-8, or failing the name check). Any failure skips what it
// concerns, silently.
GaugeWalk walk_collection_gauges(std::string_view local_root, CollectionRegistry& registry,
                                 MetricsRegistry& metrics);

// Walks when due (no walk has ended yet, or the last ended at least 10 s ago)
// and no walk is under way; stores the end time afterwards, whatever the walk
// met. True when this call walked.
bool refresh_collection_gauges(AppState& app);

}  // namespace mivo::server
