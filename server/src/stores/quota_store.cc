/*
 * Decodes the quota store file and indexes its limits by tenant and by "<tenant>/<database>" key.
 * limit() registers each optional limit with a custom reader that accepts either null or an
 * unsigned integer. limits() applies the same four limits to both kinds of record.
 * load_quota_store creates the empty file when it is missing and then returns an empty state,
 * without parsing the text it has just written.
 */
#include "stores/quota_store.h"

#include "json/reader.h"
#include "stores/store_file.h"

namespace mivo::server {

namespace {

// Collection and job counts are machine-word sizes, vector and byte counts
// 64-bit counters; both hold unsigned 64-bit values, but their messages name
// the kind differently.
constexpr std::string_view kSizeWord = "usize";
constexpr std::string_view kU64Word = "u64";

// An explicit null resets the slot, which has the same effect as leaving the member out. The word
// only changes how the reader's error names a bad number.
void limit(json::Fields& f, std::string_view name, std::string_view word,
           std::optional<uint64_t>& slot) {
  f.custom(name, json::Presence::kOptional, [&slot, word](json::Reader& r) {
    bool was_null = false;
    if (!r.read_null(was_null)) return false;
    if (was_null) {
      slot.reset();
      return true;
    }
    uint64_t v = 0;
    if (!r.read_uint(v, word)) return false;
    slot = v;
    return true;
  });
}

// The four limits a tenant quota and a database quota both carry.
template <class Quota>
void limits(json::Fields& f, Quota& v) {
  // Collections and jobs are checked as usize and vectors and bytes as u64, even though all four
  // end up in uint64_t.
  limit(f, "max_collections", kSizeWord, v.max_collections);
  limit(f, "max_vectors", kU64Word, v.max_vectors);
  limit(f, "max_disk_bytes", kU64Word, v.max_disk_bytes);
  limit(f, "max_concurrent_jobs", kSizeWord, v.max_concurrent_jobs);
}

}  // namespace

std::string database_quota_key(std::string_view tenant, std::string_view database) {
  std::string key;
  // The reserve covers the exact length. For example, tenant "t1" and database "db" give "t1/db",
  // which is 5 bytes.
  key.reserve(tenant.size() + 1 + database.size());
  key.append(tenant).append("/").append(database);
  return key;
}

bool read_json(json::Reader& r, TenantQuota& v) {
  // Resetting first keeps no limit from an earlier read if this one fails.
  v = TenantQuota{};
  return r.read_record("TenantQuota", [&](json::Fields& f) {
    f.required("tenant", v.tenant);
    limits(f, v);
  });
}

bool read_json(json::Reader& r, DatabaseQuota& v) {
  v = DatabaseQuota{};
  return r.read_record("DatabaseQuota", [&](json::Fields& f) {
    f.required("tenant", v.tenant);
    f.required("database", v.database);
    limits(f, v);
  });
}

bool read_json(json::Reader& r, QuotaStoreFile& v) {
  v = QuotaStoreFile{};
  return r.read_record("QuotaStoreFile", [&](json::Fields& f) {
    f.required("tenant_quotas", v.tenant_quotas);
    f.required("database_quotas", v.database_quotas);
  });
}

std::string_view empty_quota_store_text() {
  // This text must itself decode as a store, because it is written for a missing file and parsed
  // on every later start.
  return "{\n  \"tenant_quotas\": [],\n  \"database_quotas\": []\n}";
}

QuotaState build_quota_state(QuotaStoreFile file) {
  QuotaState s;
  for (TenantQuota& t : file.tenant_quotas) {
    // The name is copied before t is moved into the map, because the moved-from t cannot supply
    // it.
    std::string name = t.tenant;
    s.tenant_quotas_by_name.insert_or_assign(std::move(name), std::move(t));
  }
  for (DatabaseQuota& d : file.database_quotas) {
    std::string key = database_quota_key(d.tenant, d.database);
    s.database_quotas_by_key.insert_or_assign(std::move(key), std::move(d));
  }
  return s;
}

Result<QuotaStoreFile> parse_quota_store(std::string_view text) {
  return json::decode<QuotaStoreFile>(text);
}

Result<QuotaState> load_quota_store(const std::string& path) {
  if (!store_file_present(path)) {
    MIVO_TRY(create_store_file(path, empty_quota_store_text()));
    // The empty state returned here is the same one that parsing the empty text would build: no
    // tenant or database has a limit.
    return QuotaState{};
  }
  MIVO_ASSIGN_OR_RETURN(std::string text, read_store_text(path));
  MIVO_ASSIGN_OR_RETURN(QuotaStoreFile store, parse_quota_store(text));
  return build_quota_state(std::move(store));
}

}  // namespace mivo::server
