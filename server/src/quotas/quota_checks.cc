#include "quotas/quota_checks.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "api/server_messages.h"
#include "app/app_state.h"
#include "common/file.h"
#include "json/writer.h"
#include "storage/engine/engine.h"
#include "storage/engine/engine_location.h"
#include "storage/segment.h"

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
// its segments and the fixed set of state files.
uint64_t disk_bytes_from_files(const std::string& storage_dir) {
  uint64_t total = 0;
  Result<std::vector<std::string>> names = list_dir(storage_dir);
  if (!names.ok()) return 0;
  for (const std::string& name : names.value()) {
    const bool segment = parse_segment_number(name).has_value();
    const bool counted = std::ranges::find(Engine::kDiskCountedFiles, name) != std::end(Engine::kDiskCountedFiles);
    if (!segment && !counted) continue;
    if (Result<uint64_t> size = file_size(join_path(storage_dir, name)); size.ok()) {
      total = saturating_add(total, size.value());
    }
  }
  return total;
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

ApiResult<DatabaseUsage> measure_database(AppState& app, std::string_view tenant, std::string_view database,
                                          const RequestId& request_id, const HeldCollection* held) {
  CollectionRegistry& registry = *app.collections;
  Result<std::vector<std::string>> names = list_collection_names(app.local_root, tenant, database);
  if (!names.ok()) return map_engine_error(names.error(), request_id);
  DatabaseUsage usage;
  for (const std::string& name : names.value()) {
    const CollectionRef ref{std::string(tenant), std::string(database), name};
    if (held != nullptr && same_collection(held->ref, ref)) {
      ++usage.collections;
      usage.vectors = saturating_add(usage.vectors, held->engine.count(nullptr));
      usage.disk_bytes = saturating_add(usage.disk_bytes, held->engine.total_disk_bytes());
      continue;
    }
    // Writes a cached engine holds in its logs are closed into the files
    // first, so the bytes measured are those a close leaves.
    std::optional<CollectionRegistry::Lease> lease;
    if (held == nullptr) {
      if (Status settled = registry.settle(ref); !settled.ok()) return map_engine_error(settled.error(), request_id);
      lease.emplace(registry.acquire(ref, LockMode::kShared));
    } else {
      lease = registry.try_acquire(ref, LockMode::kExclusive);
      if (lease) {
        if (Status settled = lease->settle(); !settled.ok()) return map_engine_error(settled.error(), request_id);
      }
    }
    if (!lease) {
      // Busy: what its files hold now. The storage location holds the files
      // the engine measures.
      const std::string location =
          collection_path(registry.options().storage_uri, ref.tenant, ref.database, ref.collection);
      Result<std::string> dir = resolve_storage_location(location);
      ++usage.collections;
      usage.disk_bytes = saturating_add(usage.disk_bytes, disk_bytes_from_files(dir.ok() ? *dir : location));
      continue;
    }
    ApiResult<Engine*> engine = lease->engine(request_id);
    if (!engine.ok()) {
      if (engine.error().code == ApiCode::kNotFound) continue;  // deleted since the listing
      return engine.error();
    }
    ++usage.collections;
    usage.vectors = saturating_add(usage.vectors, engine.value()->count(nullptr));
    usage.disk_bytes = saturating_add(usage.disk_bytes, engine.value()->total_disk_bytes());
  }
  return usage;
}

ApiResult<uint64_t> database_usage(AppState& app, std::string_view tenant, std::string_view database,
                                   const RequestId& request_id, const HeldCollection* held) {
  ApiResult<DatabaseUsage> usage = measure_database(app, tenant, database, request_id, held);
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
  uint64_t growth = 0;
  {
    CollectionRegistry::Lease lease = app.collections->acquire(
        CollectionRef{std::string(tenant), std::string(database), std::string(collection)}, LockMode::kShared);
    ApiResult<Engine*> engine = lease.engine(request_id);
    if (!engine.ok()) return engine.error();
    growth = engine.value()->total_disk_bytes();
  }
  const uint64_t projected = saturating_add(current.value(), growth);
  if (projected <= *limit) return std::nullopt;
  return ApiError::quota_exceeded(
      msg::snapshot_disk_quota_exceeded(tenant, database, current.value(), growth, projected, *limit),
      request_id);
}

}  // namespace mivo::server
