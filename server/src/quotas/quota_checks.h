// The quota store's limits turned into decisions. A limit comes from the
// database's entry when it sets one, else from the tenant's entry, else there
// is none; a tenant's limit applies to each of its databases on its own. A
// check without a limit does no other work. Refusals are 429
// "quota_exceeded"; all sums saturate at 2^64-1.
//
// Measuring a database goes through the collection registry: with no lease
// held, each collection's lease is waited for in turn, except that a
// collection a job works on is measured from its files at once (its live
// count from live_ids.bin, its bytes from the sizes of the counted files);
// while the caller holds one collection (the disk check of a write), that one
// is read from the caller's engine and the others are taken only when free
// right now (try_acquire), else measured from the sizes of their files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/api_error.h"
#include "collections/collection_registry.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "stores/quota_store.h"

namespace mivo::server {

struct AppState;

struct EffectiveQuota {
  std::optional<uint64_t> max_collections;
  std::optional<uint64_t> max_vectors;
  std::optional<uint64_t> max_disk_bytes;
  std::optional<uint64_t> max_concurrent_jobs;
};

EffectiveQuota effective_quota(const QuotaState& quotas, std::string_view tenant, std::string_view database);
std::optional<uint64_t> effective_max_disk_bytes(const QuotaState& quotas, std::string_view tenant,
                                                 std::string_view database);

uint64_t saturating_add(uint64_t a, uint64_t b);

// The collection a caller holds while it measures its database, with the
// engine its lease gave it.
struct HeldCollection {
  const CollectionRef& ref;
  const Engine& engine;
};

struct DatabaseUsage {
  uint64_t collections = 0;
  uint64_t vectors = 0;  // exact only when nothing is held (the usage route)
  uint64_t disk_bytes = 0;
};

// Every collection of the database, in listing order. A collection deleted
// between the listing and its measurement is left out; any other error
// answers at once (no partial figures).
ApiResult<DatabaseUsage> measure_database(AppState& app, std::string_view tenant, std::string_view database,
                                          const RequestId& request_id, const HeldCollection* held = nullptr);

// The disk bytes of the database (measure_database's figure).
ApiResult<uint64_t> database_usage(AppState& app, std::string_view tenant, std::string_view database,
                                   const RequestId& request_id, const HeldCollection* held = nullptr);

// Before an add or upsert, with the target collection's engine open under the
// handler's exclusive lease: the target's live count plus its distinct ids
// that are not stored must not pass max_vectors. A request whose ids are all
// stored passes any limit, 0 included.
std::optional<ApiError> check_vector_quota(const QuotaState& quotas, std::string_view tenant,
                                           std::string_view database, const Engine& engine,
                                           std::span<const std::string> ids, const RequestId& request_id);

// The bytes one new row is estimated to add: 8 per vector value, its
// properties as compact JSON ({} counts 2), its document, its id, and 32.
uint64_t row_growth_bytes(const BatchRow& row);

// Before an add or upsert, after check_vector_quota: the database's disk bytes
// plus the growth of the rows whose ids (first occurrence) are not stored must
// not pass max_disk_bytes.
std::optional<ApiError> check_disk_quota(AppState& app, const HeldCollection& target,
                                         std::span<const BatchRow> rows, const RequestId& request_id);

// Before a snapshot job is queued (the caller holds no lease): the database's
// disk bytes plus the collection's own must not pass max_disk_bytes.
std::optional<ApiError> check_snapshot_disk_quota(AppState& app, std::string_view tenant,
                                                  std::string_view database, std::string_view collection,
                                                  const RequestId& request_id);

}  // namespace mivo::server
