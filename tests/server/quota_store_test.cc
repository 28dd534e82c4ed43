// quota_store.json: limits read with their number kinds (a negative, a
// fraction, null), later records replacing earlier ones whole, positional
// forms, and the four-line empty store written on a fresh root.
#include <gtest/gtest.h>

#include "common/file.h"
#include "stores/quota_store.h"
#include "test_support.h"

namespace mivo::server {
namespace {

// Each row is text that parse_quota_store must refuse, and the expected string is the whole error
// text, including the line and column where reading stopped. A change to the reader's wording or
// to its position reporting therefore fails the row by name.
TEST(QuotaStore, ReaderErrors) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"no database_quotas", R"({"tenant_quotas": []})",
       "missing field `database_quotas` at line 1 column 21"},
      {"database entry without database", R"({"tenant_quotas": [], "database_quotas": [{"tenant": "a"}]})",
       "missing field `database` at line 1 column 57"},
      {"negative vector limit", R"({"tenant_quotas": [{"tenant": "a", "max_vectors": -1}], "database_quotas": []})",
       "invalid value: integer `-1`, expected u64 at line 1 column 52"},
      {"fractional collection limit",
       R"({"tenant_quotas": [{"tenant": "a", "max_collections": 1.5}], "database_quotas": []})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 57"},
      {"limit above u64", R"({"tenant_quotas": [{"tenant": "a", "max_disk_bytes": 18446744073709551616}], "database_quotas": []})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 73"},
      {"string as job limit",
       R"({"tenant_quotas": [{"tenant": "a", "max_concurrent_jobs": "2"}], "database_quotas": []})",
       "invalid type: string \"2\", expected usize at line 1 column 61"},
      {"max_vectors twice",
       R"({"tenant_quotas": [{"tenant": "a", "max_vectors": 1, "max_vectors": 2}], "database_quotas": []})",
       "duplicate field `max_vectors` at line 1 column 66"},
      {"tenant array too short", R"({"tenant_quotas": [["a", null, 1, null]], "database_quotas": []})",
       "invalid length 4, expected struct TenantQuota with 5 elements at line 1 column 39"},
      {"database array too short", R"([[], [["a", "b"]]])",
       "invalid length 2, expected struct DatabaseQuota with 6 elements at line 1 column 16"},
      {"root array too short", R"([[]])",
       "invalid length 1, expected struct QuotaStoreFile with 2 elements at line 1 column 4"},
      {"tenant entry not a record", R"({"tenant_quotas": [null], "database_quotas": []})",
       "invalid type: null, expected struct TenantQuota at line 1 column 23"},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
  };
  // SCOPED_TRACE labels any failure with the row's name. ASSERT_FALSE ends the whole test on a
  // parse that unexpectedly succeeds, so error() is never asked of a result that holds a value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<QuotaStoreFile> r = parse_quota_store(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// The rule checked here is that a tenant named twice keeps only its later record. Fields the later
// record leaves out become unset rather than carried over from the earlier one.
TEST(QuotaStore, LimitsAndLaterRecordsWin) {
  // Records mix both forms: objects that may omit limits, give null or carry an unknown key (which
  // is ignored, not refused), and positional arrays.
  const char text[] = R"({"tenant_quotas": [
      {"tenant": "t", "max_vectors": 10},
      {"tenant": "t", "max_disk_bytes": 5},
      {"tenant": "only-name"},
      {"tenant": "nulls", "max_vectors": null, "unknown": [1]},
      ["pos", null, 100, null, 2],
      {"tenant": "max", "max_disk_bytes": 18446744073709551615, "max_collections": 0}],
    "database_quotas": [{"tenant": "acme", "database": "prod", "max_collections": 3},
                        ["acme", "dev", null, null, null, 1]]})";
  // The parsed file is built into a state keyed by tenant name and by "tenant/database", which the
  // lookups below use.
  Result<QuotaStoreFile> r = parse_quota_store(text);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const QuotaState s = build_quota_state(std::move(r).value());
  const TenantQuota& t = s.tenant_quotas_by_name.at("t");
  EXPECT_FALSE(t.max_vectors.has_value());  // the second record replaced the first whole
  EXPECT_EQ(t.max_disk_bytes, std::optional<uint64_t>(5));
  EXPECT_FALSE(s.tenant_quotas_by_name.at("only-name").max_vectors.has_value());
  EXPECT_FALSE(s.tenant_quotas_by_name.at("nulls").max_vectors.has_value());
  // Positional tenant elements are tenant, max_collections, max_vectors, max_disk_bytes and
  // max_concurrent_jobs in that order, so ["pos", null, 100, null, 2] gives 100 vectors and 2
  // jobs.
  const TenantQuota& pos = s.tenant_quotas_by_name.at("pos");
  EXPECT_EQ(pos.max_vectors, std::optional<uint64_t>(100));
  EXPECT_EQ(pos.max_concurrent_jobs, std::optional<uint64_t>(2));
  // The largest u64 is accepted as a limit, and 0 stays a set limit of zero rather than reading as
  // absent.
  EXPECT_EQ(s.tenant_quotas_by_name.at("max").max_disk_bytes, std::optional<uint64_t>(UINT64_MAX));
  EXPECT_EQ(s.tenant_quotas_by_name.at("max").max_collections, std::optional<uint64_t>(0));
  // In ["acme", "dev", null, null, null, 1] the sixth element is max_concurrent_jobs, which is why
  // acme/dev reads back 1 jobs.
  EXPECT_EQ(s.database_quotas_by_key.at("acme/prod").max_collections, std::optional<uint64_t>(3));
  EXPECT_EQ(s.database_quotas_by_key.at("acme/dev").max_concurrent_jobs, std::optional<uint64_t>(1));
}

// Loading from a path whose directory does not exist yet succeeds with an empty state. It also
// writes the file there with two-space indentation and no trailing newline, as the exact bytes
// below show.
TEST(QuotaStore, FreshRootGetsTheEmptyStore) {
  test::ScratchDir dir;
  const std::string path = dir.path() + "/sub/quota_store.json";
  Result<QuotaState> first = load_quota_store(path);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->tenant_quotas_by_name.empty());
  Result<std::string> bytes = read_file(path);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "{\n  \"tenant_quotas\": [],\n  \"database_quotas\": []\n}");
  // The same store on one line reads to the same (empty) state.
  ASSERT_TRUE(write_file(path, R"({"tenant_quotas": [], "database_quotas": []})").ok());
  Result<QuotaState> again = load_quota_store(path);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(again->tenant_quotas_by_name.empty());
  EXPECT_TRUE(again->database_quotas_by_key.empty());
}

}  // namespace
}  // namespace mivo::server
