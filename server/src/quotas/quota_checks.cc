#include "quotas/quota_checks.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "base/app_state.h"
#include "base/server_messages.h"
#include "common/file.h"
#include "json/writer.h"
#include "storage/collection_files.h"
#include "storage/engine/engine.h"
#include "storage/engine/engine_location.h"
#include "storage/id_pool.h"
#include "storage/id_pool_format.h"
#include "storage/manifest.h"
#include "storage/segment.h"
#include "storage/wal_format.h"

namespace mivo::server {

namespace {

// Which of the four limits.
enum class Limit { kCollections, kVectors, kDiskBytes, kConcurrentJobs };

template <class Quota>
std::optional<uint64_t> limit_of(const Quota& q, Limit which) {
  switch (which) {
    case Limit::kCollections: return q.max_collections;
    case Limit::kVectors: return q.max_vectors;
    case Limit::kDiskBytes: return q.max_disk_bytes;
    case Limit::kConcurrentJobs: return q.max_concurrent_jobs;
  }
  return std::nullopt;
}

std::optional<uint64_t> resolve(const QuotaState& quotas, std::string_view tenant, std::string_view database,
                                Limit which) {
  const auto db = quotas.database_quotas_by_key.find(database_quota_key(tenant, database));
  if (db != quotas.database_quotas_by_key.end()) {
    if (std::optional<uint64_t> v = limit_of(db->second, which)) return v;
  }
  const auto t = quotas.tenant_quotas_by_name.find(std::string(tenant));
  if (t != quotas.tenant_quotas_by_name.end()) return limit_of(t->second, which);
  return std::nullopt;
}

// The bytes Engine::total_disk_bytes counts (the same names), read from the
// files of a collection another caller holds, whose engine cannot be asked:
// its segments and the fixed set of state files (live_vectors.bin only where
// the collection keeps raw vectors). A file being replaced counts as its name
// holds it until the rename: the temporary sibling is none of these names.
uint64_t disk_bytes_from_files(const std::string& storage_dir, bool rerank) {
  uint64_t total = 0;
  Result<std::vector<std::string>> names = list_dir(storage_dir);
  if (!names.ok()) return 0;
  for (const std::string& name : names.value()) {
    const bool segment = parse_segment_number(name).has_value();
    const bool counted = std::ranges::find(Engine::kDiskCountedFiles, name) != std::end(Engine::kDiskCountedFiles) &&
                         (rerank || name != "live_vectors.bin");
    if (!segment && !counted) continue;
    if (Result<uint64_t> size = file_size(join_path(storage_dir, name)); size.ok()) {
      total = saturating_add(total, size.value());
    }
  }
  return total;
}

// Where the collection's engine measures its files: the storage location.
std::string storage_dir_of(const CollectionRegistry& registry, const CollectionRef& ref) {
  const std::string location =
      collection_path(registry.options().storage_uri, ref.tenant, ref.database, ref.collection);
  Result<std::string> dir = resolve_storage_location(location);
  return dir.ok() ? *dir : location;
}

// What one collection adds to its database's usage.
struct CollectionFigures {
  // The collection has no manifest.json (deleted since the listing): the
  // 404 an open answers.
  std::optional<ApiError> gone;
  uint64_t vectors = 0;
  uint64_t disk_bytes = 0;
};

// A collection a job works on, from its files. The job closed what earlier
// requests buffered before it began, so wal.log holds no entry and the live
// count an open would find is live_ids.bin's. None when the files can't tell
// (a log a killed process left with entries, which an open would replay):
// the caller then waits for the job.
std::optional<ApiResult<CollectionFigures>> figures_from_files(const CollectionRegistry& registry,
                                                               const CollectionRef& ref, bool count_vectors,
                                                               const RequestId& request_id) {
  const std::string dir =
      collection_path(registry.options().local_root, ref.tenant, ref.database, ref.collection);
  // The manifest first, as the open reads it, so a damaged one answers with
  // the open's error.
  Result<CollectionManifestProbe> probe = read_manifest_probe(dir);
  if (!probe.ok()) {
    const int err = probe.error().os_errno();
    if (err == ENOENT || err == ENOTDIR) {
      return ApiResult<CollectionFigures>(CollectionFigures{
          ApiError::not_found(msg::collection_not_found(ref.collection, ref.tenant, ref.database), request_id)});
    }
    return ApiResult<CollectionFigures>(map_engine_error(probe.error(), request_id));
  }
  CollectionFigures figures;
  if (count_vectors) {
    Result<uint64_t> log = file_size(join_path(dir, wal_format::kFileName));
    if (!log.ok() || log.value() > wal_format::kHeaderSize) return std::nullopt;
    Result<std::string> ids = read_file(join_path(dir, id_pool_format::kFileName));
    if (!ids.ok()) return std::nullopt;
    Result<IdPool> pool = IdPool::decode(ids.value());
    if (!pool.ok()) return std::nullopt;
    figures.vectors = pool.value().live_count();
  }
  Result<Manifest> manifest = Manifest::load(join_path(dir, collection_files::kManifest));
  figures.disk_bytes = disk_bytes_from_files(storage_dir_of(registry, ref), !manifest.ok() || manifest->rerank_enabled);
  return ApiResult<CollectionFigures>(figures);
}

// One collection, the caller holding no lease. Writes a cached engine holds
// in its logs are closed into the files first, so the figures are those a
// close leaves. A collection a job works on is read from its files rather
// than waited for: the job may run for minutes.
ApiResult<CollectionFigures> measure_collection(CollectionRegistry& registry, const CollectionRef& ref,
                                                bool count_vectors, const RequestId& request_id) {
  std::optional<CollectionRegistry::Lease> lease = registry.acquire_unless_job(ref, LockMode::kExclusive);
  if (!lease) {
    if (std::optional<ApiResult<CollectionFigures>> figures =
            figures_from_files(registry, ref, count_vectors, request_id)) {
      return std::move(*figures);
    }
    lease.emplace(registry.acquire(ref, LockMode::kExclusive));  // the files can't tell: wait for the job
  }
  if (Status settled = lease->settle(); !settled.ok()) return map_engine_error(settled.error(), request_id);
  ApiResult<Engine*> engine = lease->engine(request_id);
  if (!engine.ok()) {
    if (engine.error().code == ApiCode::kNotFound) return CollectionFigures{engine.error()};
    return engine.error();
  }
  const Engine& e = *engine.value();
  return CollectionFigures{std::nullopt, e.count(nullptr), e.total_disk_bytes()};
}

bool same_collection(const CollectionRef& a, const CollectionRef& b) {
  return a.tenant == b.tenant && a.database == b.database && a.collection == b.collection;
}

// Walks ids (or rows) in order, first occurrences only, asking whether each
// is stored; `on_new` receives the index of every one that is not.
template <class IdAt, class OnNew>
void for_each_new_id(const Engine& engine, size_t n, IdAt id_at, OnNew on_new) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view id = id_at(i);
    if (!seen.insert(id).second) continue;
    if (!engine.id_pool.lookup(id).has_value()) on_new(i);
  }
}

}  // namespace

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

EffectiveQuota effective_quota(const QuotaState& quotas, std::string_view tenant, std::string_view database) {
  return EffectiveQuota{resolve(quotas, tenant, database, Limit::kCollections),
                        resolve(quotas, tenant, database, Limit::kVectors),
                        resolve(quotas, tenant, database, Limit::kDiskBytes),
                        resolve(quotas, tenant, database, Limit::kConcurrentJobs)};
}

std::optional<uint64_t> effective_max_disk_bytes(const QuotaState& quotas, std::string_view tenant,
                                                 std::string_view database) {
  return resolve(quotas, tenant, database, Limit::kDiskBytes);
}

namespace {

ApiResult<DatabaseUsage> measure(AppState& app, std::string_view tenant, std::string_view database,
                                 const RequestId& request_id, const HeldCollection* held, bool count_vectors) {
  CollectionRegistry& registry = *app.collections;
  Result<std::vector<std::string>> names = list_collection_names(app.local_root, tenant, database);
  if (!names.ok()) return map_engine_error(names.error(), request_id);
  DatabaseUsage usage;
  auto add = [&usage](const CollectionFigures& f) {
    if (f.gone) return;
    ++usage.collections;
    usage.vectors = saturating_add(usage.vectors, f.vectors);
    usage.disk_bytes = saturating_add(usage.disk_bytes, f.disk_bytes);
  };
  for (const std::string& name : names.value()) {
    const CollectionRef ref{std::string(tenant), std::string(database), name};
    if (held == nullptr) {
      ApiResult<CollectionFigures> figures = measure_collection(registry, ref, count_vectors, request_id);
      if (!figures.ok()) return figures.error();
      add(figures.value());
      continue;
    }
    if (same_collection(held->ref, ref)) {
      add(CollectionFigures{std::nullopt, held->engine.count(nullptr), held->engine.total_disk_bytes()});
      continue;
    }
    // The caller holds a lease: others are taken only when free right now,
    // after their buffered writes are closed into the files.
    std::optional<CollectionRegistry::Lease> lease = registry.try_acquire(ref, LockMode::kExclusive);
    if (!lease) {
      // Busy: what its files hold now (their disk bytes are all a write's
      // check asks for).
      std::optional<ApiResult<CollectionFigures>> figures = figures_from_files(registry, ref, false, request_id);
      if (!figures->ok()) return figures->error();
      add(figures->value());
      continue;
    }
    if (Status settled = lease->settle(); !settled.ok()) return map_engine_error(settled.error(), request_id);
    ApiResult<Engine*> engine = lease->engine(request_id);
    if (!engine.ok()) {
      if (engine.error().code == ApiCode::kNotFound) continue;  // deleted since the listing
      return engine.error();
    }
    add(CollectionFigures{std::nullopt, engine.value()->count(nullptr), engine.value()->total_disk_bytes()});
  }
  return usage;
}

}  // namespace

ApiResult<DatabaseUsage> measure_database(AppState& app, std::string_view tenant, std::string_view database,
                                          const RequestId& request_id, const HeldCollection* held) {
  return measure(app, tenant, database, request_id, held, true);
}

ApiResult<uint64_t> database_usage(AppState& app, std::string_view tenant, std::string_view database,
                                   const RequestId& request_id, const HeldCollection* held) {
  ApiResult<DatabaseUsage> usage = measure(app, tenant, database, request_id, held, false);
  if (!usage.ok()) return usage.error();
  return usage.value().disk_bytes;
}

std::optional<ApiError> check_vector_quota(const QuotaState& quotas, std::string_view tenant,
                                           std::string_view database, const Engine& engine,
                                           std::span<const std::string> ids, const RequestId& request_id) {
  const std::optional<uint64_t> limit = resolve(quotas, tenant, database, Limit::kVectors);
  if (!limit) return std::nullopt;
  uint64_t fresh = 0;
  for_each_new_id(engine, ids.size(), [&](size_t i) -> std::string_view { return ids[i]; },
                  [&](size_t) { fresh = saturating_add(fresh, 1); });
  if (fresh == 0) return std::nullopt;  // nothing new: passes any limit, 0 included
  const uint64_t current = engine.count(nullptr);
  const uint64_t projected = saturating_add(current, fresh);
  if (projected <= *limit) return std::nullopt;
  return ApiError::quota_exceeded(msg::vector_quota_exceeded(tenant, database, current, projected, *limit),
                                  request_id);
}

uint64_t row_growth_bytes(const BatchRow& row) {
  uint64_t bytes = 0;
  bytes = saturating_add(bytes, 8 * static_cast<uint64_t>(row.vector.size()));
  // The properties as one compact JSON object: {"name":value,...}.
  uint64_t properties = 2;
  std::string scratch;
  for (const auto& [name, value] : row.properties) {
    scratch.clear();
    json::append_quoted(scratch, name);
    properties += scratch.size() + 1 + json::to_text(value).size();
  }
  if (row.properties.size() > 1) properties += row.properties.size() - 1;  // the commas
  bytes = saturating_add(bytes, properties);
  bytes = saturating_add(bytes, row.document ? row.document->size() : 0);
  bytes = saturating_add(bytes, row.id.size());
  return saturating_add(bytes, 32);
}

std::optional<ApiError> check_disk_quota(AppState& app, const HeldCollection& target,
                                         std::span<const BatchRow> rows, const RequestId& request_id) {
  const std::string& tenant = target.ref.tenant;
  const std::string& database = target.ref.database;
  const std::optional<uint64_t> limit = resolve(*app.quotas, tenant, database, Limit::kDiskBytes);
  if (!limit) return std::nullopt;
  ApiResult<uint64_t> current = database_usage(app, tenant, database, request_id, &target);
  if (!current.ok()) return current.error();
  uint64_t growth = 0;
  for_each_new_id(target.engine, rows.size(), [&](size_t i) -> std::string_view { return rows[i].id; },
                  [&](size_t i) { growth = saturating_add(growth, row_growth_bytes(rows[i])); });
  const uint64_t projected = saturating_add(current.value(), growth);
  if (projected <= *limit) return std::nullopt;
  return ApiError::quota_exceeded(
      msg::disk_quota_exceeded(tenant, database, current.value(), growth, projected, *limit), request_id);
}

std::optional<ApiError> check_snapshot_disk_quota(AppState& app, std::string_view tenant,
                                                  std::string_view database, std::string_view collection,
                                                  const RequestId& request_id) {
  const std::optional<uint64_t> limit = resolve(*app.quotas, tenant, database, Limit::kDiskBytes);
  if (!limit) return std::nullopt;
  ApiResult<uint64_t> current = database_usage(app, tenant, database, request_id);
  if (!current.ok()) return current.error();
  const CollectionRef ref{std::string(tenant), std::string(database), std::string(collection)};
  ApiResult<CollectionFigures> own = measure_collection(*app.collections, ref, false, request_id);
  if (!own.ok()) return own.error();
  if (own.value().gone) return *own.value().gone;
  const uint64_t growth = own.value().disk_bytes;
  const uint64_t projected = saturating_add(current.value(), growth);
  if (projected <= *limit) return std::nullopt;
  return ApiError::quota_exceeded(
      msg::snapshot_disk_quota_exceeded(tenant, database, current.value(), growth, projected, *limit),
      request_id);
}

}  // namespace mivo::server
