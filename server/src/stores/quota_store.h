// quota_store.json: resource limits per tenant and per tenant's database, read
// once at start; a missing file is created empty (no limits). Immutable after
// loading and read by every request without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace mivo::json {
class Reader;
}

namespace mivo::server {

// A limit of 0 is a real limit; only an absent (or null) member sets none.
struct TenantQuota {
  std::string tenant;
  std::optional<uint64_t> max_collections;
  std::optional<uint64_t> max_vectors;
  std::optional<uint64_t> max_disk_bytes;
  std::optional<uint64_t> max_concurrent_jobs;
};

struct DatabaseQuota {
  std::string tenant;
  std::string database;
  std::optional<uint64_t> max_collections;
  std::optional<uint64_t> max_vectors;
  std::optional<uint64_t> max_disk_bytes;
  std::optional<uint64_t> max_concurrent_jobs;
};

struct QuotaStoreFile {
  std::vector<TenantQuota> tenant_quotas;
  std::vector<DatabaseQuota> database_quotas;
};

struct QuotaState {
  std::unordered_map<std::string, TenantQuota> tenant_quotas_by_name;
  // Keyed "<tenant>/<database>".
  std::unordered_map<std::string, DatabaseQuota> database_quotas_by_key;
};

std::string database_quota_key(std::string_view tenant, std::string_view database);

// The four lines written for a missing file.
std::string_view empty_quota_store_text();
// Later records replace earlier ones with the same key whole.
QuotaState build_quota_state(QuotaStoreFile file);
Result<QuotaStoreFile> parse_quota_store(std::string_view text);
Result<QuotaState> load_quota_store(const std::string& path);

bool read_json(json::Reader& r, TenantQuota& v);
bool read_json(json::Reader& r, DatabaseQuota& v);
bool read_json(json::Reader& r, QuotaStoreFile& v);

}  // namespace mivo::server
