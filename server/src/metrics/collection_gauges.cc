#include "metrics/collection_gauges.h"

#include <optional>
#include <string>
#include <vector>

#include "base/app_state.h"
#include "base/metrics.h"
#include "collections/collection_directories.h"
#include "collections/collection_registry.h"
#include "common/file.h"
#include "json/reader.h"

namespace mivo::server {

namespace {

// The subdirectories of `dir` (the entry itself judged: a link is not one),
// in the order the file system lists them; none when it can't be listed.
std::vector<std::string> subdirectories(const std::string& dir) {
  std::vector<std::string> out;
  Result<std::vector<DirEntry>> entries = list_dir_entries(dir.empty() ? "." : dir);
  if (!entries.ok()) return out;
  for (DirEntry& entry : *entries) {
    if (entry.kind == EntryKind::kDirectory) out.push_back(std::move(entry.name));
  }
  return out;
}

std::string join(const std::string& a, std::string_view b) {
  std::string out = a;
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

// A directory name the API could have made: anything else can't be reached
// through the registry (and the label would not name it).
bool usable_name(std::string_view name, std::string_view label) {
  return json::is_valid_utf8(name) && !validate_name(name, label, std::nullopt);
}

}  // namespace

GaugeWalk walk_collection_gauges(std::string_view local_root, CollectionRegistry& registry,
                                 MetricsRegistry& metrics) {
  GaugeWalk walk;
  const std::string root(local_root);
  for (const std::string& tenant : subdirectories(root)) {
    // The snapshot tree is refused as a tenant name, so this skips it too.
    if (!usable_name(tenant, kLabelTenant)) continue;
    const std::string tenant_dir = join(root, tenant);
    for (const std::string& database : subdirectories(tenant_dir)) {
      if (!usable_name(database, kLabelDatabase)) continue;
      const std::string database_dir = join(tenant_dir, database);
      for (const std::string& collection : subdirectories(database_dir)) {
        if (!usable_name(collection, kLabelCollection)) continue;
        if (!collection_exists(root, tenant, database, collection)) continue;
        std::optional<CollectionRegistry::Lease> lease =
            registry.try_acquire({tenant, database, collection}, LockMode::kShared);
        if (!lease) {
          ++walk.busy_skipped;
          continue;
        }
        ApiResult<Engine*> engine = lease->engine(std::nullopt);
        if (!engine.ok()) continue;
        const Engine::Counts stats = static_cast<const Engine*>(engine.value())->counts();
        const MetricLabels labels = {{std::string(kLabelTenant), tenant},
                                     {std::string(kLabelDatabase), database},
                                     {std::string(kLabelCollection), collection}};
        metrics.set_gauge(kVectorsTotal, labels, static_cast<double>(stats.vector_count));
        metrics.set_gauge(kWalBufferSize, labels, static_cast<double>(stats.buffered_vectors));
        metrics.set_gauge(kIndexNodes, labels, static_cast<double>(stats.index_nodes));
        ++walk.collections_set;
      }
    }
  }
  return walk;
}

bool refresh_collection_gauges(AppState& app) {
  if (!app.metrics || !app.metrics_last_refresh || !app.collections) return false;
  MetricsRefresh& refresh = *app.metrics_last_refresh;
  {
    std::lock_guard lock(refresh.mu);
    const bool due = !refresh.last || std::chrono::steady_clock::now() - *refresh.last >= kGaugeRefreshInterval;
    if (!due || refresh.walking) return false;
    refresh.walking = true;
  }
  // Whatever the walk meets, even a broken invariant thrown out of it, the
  // end time is stored and the next walk may start.
  struct Finish {
    MetricsRefresh& refresh;
    ~Finish() {
      const auto end = std::chrono::steady_clock::now();
      std::lock_guard lock(refresh.mu);
      refresh.last = end;
      refresh.walking = false;
    }
  } finish{refresh};
  walk_collection_gauges(app.local_root, *app.collections, *app.metrics);
  return true;
}

}  // namespace mivo::server
