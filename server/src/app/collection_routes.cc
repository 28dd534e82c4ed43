/*
 * Serves collection creation, listing and deletion, and a database's quota usage report. Each
 * handler first authorizes the caller against the app's role bindings for the path's tenant and
 * database, then validates the names. Creation and deletion take an exclusive registry lease on
 * the collection before touching its directory under local_root, and creation also holds the
 * registry's creation lock. Failures become ApiError responses through to_response, and successes
 * are JSON objects built with json::Writer.
 */
#include "app/collection_routes.h"

#include <string>

#include "api/api_error.h"
#include "api/authorization.h"
#include "api/pipeline.h"
#include "api/request_context.h"
#include "base/app_state.h"
#include "base/server_messages.h"
#include "collections/collection_directories.h"
#include "collections/collection_registry.h"
#include "jobs/job_table.h"
#include "json/writer.h"
#include "quotas/quota_checks.h"
#include "storage/engine/engine_location.h"

namespace mivo::server {

namespace {

// in.caller is dereferenced, so these handlers depend on running on authenticated routes, where
// the caller is set.
std::optional<ApiError> authorize_caller(const HandlerInput& in, std::string_view action,
                                         std::optional<std::string_view> collection) {
  return authorize(*in.caller, in.app.auth->role_bindings, action, in.params.tenant, in.params.database,
                   collection);
}

Response json_answer(unsigned status, json::Writer& w) { return Response::json(status, w.take()); }

// The sizes the engine cannot serve. Refused just before the directory would
// be made: a name that exists or a full database answers as it would for any
// other size.
std::optional<ApiError> check_servable_sizes(const CreateCollectionRequest& body, const RequestId& rid) {
  // bits must lie within [kMinBits, kMaxBits]. dimension gets only an upper bound here because a
  // zero dimension or zero bits was refused earlier in the handler.
  if (body.bits < kMinBits || body.bits > kMaxBits) {
    return ApiError::invalid_argument(msg::bits_out_of_range(body.bits, kMinBits, kMaxBits), rid);
  }
  if (body.dimension > kMaxDimension) {
    return ApiError::invalid_argument(msg::dimension_too_large(body.dimension, kMaxDimension), rid);
  }
  return std::nullopt;
}

}  // namespace

Response create_collection_handler(HandlerInput& in) {
  const RequestId& rid = in.caller->request_id;
  // std::get throws std::bad_variant_access unless the pipeline extracted a
  // CreateCollectionRequest, which is what extract_route_body yields for this handler's name.
  const CreateCollectionRequest& body = std::get<CreateCollectionRequest>(*in.body);
  const std::string& tenant = in.params.tenant;
  const std::string& database = in.params.database;
  // Creation is authorized at the database level, with no collection name passed to authorize.
  if (auto e = authorize_caller(in, kActionWrite, std::nullopt)) return to_response(*e);
  if (auto e = validate_names(tenant, database, body.name, rid)) return to_response(*e);

  CollectionRegistry& registry = *in.app.collections;
  // The name's lease first: a job holding it keeps this request waiting, but
  // not every other creation behind the creation lock.
  std::optional<CollectionRegistry::Lease> leased =
      registry.acquire({tenant, database, body.name}, LockMode::kExclusive, in.gone);
  // No lease means the wait ended without one, which in.gone can cause, so the abandoned answer is
  // sent.
  if (!leased) return abandoned_response();
  CollectionRegistry::Lease& lease = *leased;
  // The lock is held until the handler returns, so the existence check, the quota count and the
  // directory creation are not interleaved with another creation. For example, with a limit of 3
  // and 2 collections, two concurrent creates cannot both see 2 and pass.
  std::unique_lock<std::mutex> creating = registry.lock_creations();
  // A zero dimension or zero bits is refused here, before the existence and quota answers;
  // dimension 0 with bits 4 never reaches the range check.
  if (body.dimension == 0 || body.bits == 0) {
    return to_response(ApiError::invalid_argument(msg::dimension_and_bits_zero(), rid));
  }
  const std::string& root = in.app.local_root;
  if (collection_exists(root, tenant, database, body.name)) {
    return to_response(ApiError::conflict(msg::collection_already_exists(body.name, tenant, database), rid));
  }
  // Collections are counted only when a max_collections limit is set; the limit is reached once
  // current >= limit, so a limit of 5 with 5 existing is refused.
  if (std::optional<uint64_t> limit = effective_quota(*in.app.quotas, tenant, database).max_collections) {
    Result<std::vector<std::string>> names = list_collection_names(root, tenant, database);
    if (!names.ok()) return to_response(map_engine_error(names.error(), rid));
    const uint64_t current = names.value().size();
    if (current >= *limit) {
      return to_response(
          ApiError::quota_exceeded(msg::collection_quota_exceeded(tenant, database, current, *limit), rid));
    }
  }
  if (auto e = check_servable_sizes(body, rid)) return to_response(*e);
  if (auto e = map_unit_result(create_collection_dir(root, tenant, database, body.name), rid)) {
    return to_response(*e);
  }
  ApiResult<Metric> metric = parse_metric(body.metric, rid);
  if (!metric.ok()) return to_response(metric.error());  // the empty directory stays
  // An absent seed becomes kDefaultSeed. The response echoes these settings, so the client sees
  // the seed that was actually used.
  const CollectionSettings settings{body.dimension, body.bits, body.seed.value_or(kDefaultSeed), metric.value()};
  if (auto e = lease.create(settings, rid)) return to_response(*e);

  json::Writer w;
  w.begin_object();
  w.member("tenant", tenant);
  w.member("database", database);
  w.member("name", body.name);
  w.member("dimension", settings.d);
  w.member("bits", settings.bits);
  w.member("seed", settings.seed);
  w.member("metric", std::string(metric_name(settings.metric)));
  w.end_object();
  return json_answer(201, w);
}

Response list_collections_handler(HandlerInput& in) {
  const RequestId& rid = in.caller->request_id;
  if (auto e = authorize_caller(in, kActionRead, std::nullopt)) return to_response(*e);
  if (auto e = validate_names(in.params.tenant, in.params.database, std::nullopt, rid)) return to_response(*e);
  // The names found on disk are listed, each answered as its own object:
  // {"collections":[{"name":"a"}]}.
  Result<std::vector<std::string>> names =
      list_collection_names(in.app.local_root, in.params.tenant, in.params.database);
  if (!names.ok()) return to_response(map_engine_error(names.error(), rid));
  json::Writer w;
  w.begin_object();
  w.key("collections");
  w.begin_array();
  for (const std::string& name : names.value()) {
    w.begin_object();
    w.member("name", name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return json_answer(200, w);
}

Response delete_collection_handler(HandlerInput& in) {
  const RequestId& rid = in.caller->request_id;
  const std::string& tenant = in.params.tenant;
  const std::string& database = in.params.database;
  const std::string& collection = in.params.collection;
  if (auto e = authorize_caller(in, kActionWrite, collection)) return to_response(*e);
  if (auto e = validate_names(tenant, database, collection, rid)) return to_response(*e);

  CollectionRegistry& registry = *in.app.collections;
  std::optional<CollectionRegistry::Lease> lease =
      registry.acquire({tenant, database, collection}, LockMode::kExclusive, in.gone);
  if (!lease) return abandoned_response();
  lease->discard_engine();  // its files go next
  const std::string local = collection_path(in.app.local_root, tenant, database, collection);
  Result<bool> removed = remove_path(local);
  if (!removed.ok()) return to_response(map_engine_error(removed.error(), rid));
  // false from remove_path means nothing was at the path, which answers 404 even though the lease
  // was taken and the engine discarded.
  if (!removed.value()) {
    return to_response(ApiError::not_found(msg::collection_not_found(collection, tenant, database), rid));
  }
  // The engine mirrors its files to the storage location; when that is
  // another directory, its copy goes too, or a later create of the name would
  // open the deleted collection from it.
  const std::string location = collection_path(registry.options().storage_uri, tenant, database, collection);
  // The storage copy is removed only when the location resolves and differs from the local path. A
  // resolution that fails skips this step without an error.
  if (Result<std::string> storage = resolve_storage_location(location); storage.ok() && *storage != local) {
    Result<bool> gone = remove_path(*storage);
    if (!gone.ok()) return to_response(map_engine_error(gone.error(), rid));
  }
  // The body is a fixed text, the same for every successful deletion.
  return Response::json(200, R"({"deleted":true})");
}

Response quota_usage_handler(HandlerInput& in) {
  const RequestId& rid = in.caller->request_id;
  const std::string& tenant = in.params.tenant;
  const std::string& database = in.params.database;
  if (auto e = authorize_caller(in, kActionRead, std::nullopt)) return to_response(*e);
  if (auto e = validate_names(tenant, database, std::nullopt, rid)) return to_response(*e);
  ApiResult<DatabaseUsage> usage = measure_database(in.app, tenant, database, rid);
  if (!usage.ok()) return to_response(usage.error());
  ActiveJobs jobs;
  if (in.app.jobs) {  // absent only in tests that build the state by hand
    ApiResult<ActiveJobs> counted = count_active_jobs(*in.app.jobs, tenant, database, std::nullopt, rid);
    if (!counted.ok()) return to_response(counted.error());
    jobs = counted.value();
  }
  // The limits and usage are both for this tenant and database; the current values come from
  // measure_database and the job counts from the job table.
  const EffectiveQuota limits = effective_quota(*in.app.quotas, tenant, database);

  json::Writer w;
  w.begin_object();
  w.member("tenant", tenant);
  w.member("database", database);
  w.member("max_collections", limits.max_collections);
  w.member("max_vectors", limits.max_vectors);
  w.member("max_disk_bytes", limits.max_disk_bytes);
  w.member("max_concurrent_jobs", limits.max_concurrent_jobs);
  w.member("current_collections", usage.value().collections);
  w.member("current_vectors", usage.value().vectors);
  w.member("current_disk_bytes", usage.value().disk_bytes);
  w.member("queued_jobs", jobs.queued);
  w.member("running_jobs", jobs.running);
  w.end_object();
  return json_answer(200, w);
}

}  // namespace mivo::server
