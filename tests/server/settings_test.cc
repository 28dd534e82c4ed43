// Settings from the environment: the MV_JOB_WORKERS parse rule (a wrong value
// must fall back to 2, never to 0 workers or a huge wrapped count), the
// MV_QUERY_TABLE_BUDGET_MIB rule, the store paths built by plain
// concatenation, and numeric-only listen addresses.
#include <gtest/gtest.h>

#include <map>

#include "app/settings.h"
#include "http/socket_address.h"

namespace mivo::server {
namespace {

// Builds an EnvLookup over a fixed map, so each test hands read_settings and the parsers a private
// environment rather than the process's own. A name absent from the map reads as unset (nullopt),
// which is not the same as a name present with an empty value; the "empty" cases below depend on
// that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is moved into the closure, so the lookup owns its copy and stays usable after the
  // caller's map is gone.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, JobWorkersParse) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    uint64_t want;
  };
  // The cases expect a value only from a run of ASCII digits with at most one leading plus sign
  // that is above zero and fits in u64. Any other text gives the default 2. For example, "+4"
  // gives 4, "0" gives 2, and 18446744073709551616 (2^64) gives 2 rather than wrapping to 0.
  const Case cases[] = {
      {"unset", std::nullopt, 2},
      {"four", "4", 4},
      {"plus four", "+4", 4},
      {"zero", "0", 2},
      {"negative", "-1", 2},
      {"leading blank", " 4", 2},
      {"trailing blank", "4 ", 2},
      {"digits then letter", "4a", 2},
      {"empty", "", 2},
      {"plus alone", "+", 2},
      {"two plus signs", "++4", 2},
      {"u64 max", "18446744073709551615", UINT64_MAX},
      {"2^64", "18446744073709551616", 2},
      {"far above u64", "99999999999999999999999", 2},
      {"leading zeros", "007", 7},
  };
  // SCOPED_TRACE adds the case name to any failure, since every case goes through the same EXPECT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_job_workers(c.value), c.want);
  }
}

// A budget in MiB for the lookup tables of one query: 0 is a budget (every
// query without tables); a wrong value gives the default, never 0 or a
// wrapped count of bytes.
TEST(Settings, QueryTableBudgetParse) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    uint64_t want;
  };
  // The value is in MiB and the result in bytes, so it is shifted left by 20, and unlike job
  // workers a 0 is kept. The value 17592186044415 is 2^44-1 MiB, whose bytes (2^64 - 2^20) still
  // fit. 2^44 MiB would be exactly 2^64 bytes, so that case expects UINT64_MAX instead of a wrap
  // to 0.
  const Case cases[] = {
      {"unset", std::nullopt, kDefaultQueryTableBudget},
      {"64 MiB", "64", uint64_t{64} << 20},
      {"plus one", "+1", uint64_t{1} << 20},
      {"zero", "0", 0},
      {"negative", "-1", kDefaultQueryTableBudget},
      {"a unit", "64MiB", kDefaultQueryTableBudget},
      {"empty", "", kDefaultQueryTableBudget},
      {"bytes overflow", "17592186044416", UINT64_MAX},  // 2^44 MiB
      {"largest that fits", "17592186044415", uint64_t{17592186044415} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_query_table_budget(c.value), c.want);
  }
  // read_settings applies the same rule to MV_QUERY_TABLE_BUDGET_MIB: 8 MiB becomes 8 << 20 =
  // 8388608 bytes, and an empty environment gives the default.
  EXPECT_EQ(read_settings(env_of({{"MV_QUERY_TABLE_BUDGET_MIB", "8"}})).query_table_budget, uint64_t{8} << 20);
  EXPECT_EQ(read_settings(env_of({})).query_table_budget, kDefaultQueryTableBudget);
}

TEST(Settings, DefaultsFollowTheDataRoot) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // want is built positionally, so its initialisers follow the order the loop compares: local
    // root, storage URI, the auth, quota and job store paths, then job workers.
    Settings want;
  };
  // Store paths are the root, a "/", then the file name, with no normalising. A trailing slash
  // therefore yields "//", and an empty root gives "/auth_store.json". storage_uri copies
  // local_root unless MV_STORAGE_URI is set, and a variable set to empty is used as empty, not
  // replaced by a default.
  const Case cases[] = {
      {"nothing set", {},
       {"./data", "./data", "./data/auth_store.json", "./data/quota_store.json",
        "./data/job_store.json", 2}},
      {"root set, storage uri follows it", {{"MV_LOCAL_ROOT", "/srv/mv"}},
       {"/srv/mv", "/srv/mv", "/srv/mv/auth_store.json", "/srv/mv/quota_store.json",
        "/srv/mv/job_store.json", 2}},
      {"root with trailing slash doubles it", {{"MV_LOCAL_ROOT", "/srv/mv/"}},
       {"/srv/mv/", "/srv/mv/", "/srv/mv//auth_store.json", "/srv/mv//quota_store.json",
        "/srv/mv//job_store.json", 2}},
      {"empty root puts stores at the file-system root", {{"MV_LOCAL_ROOT", ""}},
       {"", "", "/auth_store.json", "/quota_store.json", "/job_store.json", 2}},
      {"every variable set",
       {{"MV_LOCAL_ROOT", "r"}, {"MV_STORAGE_URI", "file:///x"}, {"MV_AUTH_STORE_PATH", "a.json"},
        {"MV_QUOTA_STORE_PATH", "q.json"}, {"MV_JOB_STORE_PATH", "j.json"}, {"MV_JOB_WORKERS", "+9"}},
       {"r", "file:///x", "a.json", "q.json", "j.json", 9}},
      {"set but empty values are used as they are", {{"MV_STORAGE_URI", ""}, {"MV_AUTH_STORE_PATH", ""}},
       {"./data", "", "", "./data/quota_store.json", "./data/job_store.json", 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings s = read_settings(env_of(c.env));
    EXPECT_EQ(s.local_root, c.want.local_root);
    EXPECT_EQ(s.storage_uri, c.want.storage_uri);
    EXPECT_EQ(s.auth_store_path, c.want.auth_store_path);
    EXPECT_EQ(s.quota_store_path, c.want.quota_store_path);
    EXPECT_EQ(s.job_store_path, c.want.job_store_path);
    EXPECT_EQ(s.job_workers, c.want.job_workers);
  }
}

// The HTTP/2 answer limits follow the MV_JOB_WORKERS rule, each falling back
// to its own default (never to 0, which would refuse every answer or end every
// connection that holds one).
TEST(Settings, Http2AnswerLimits) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    uint64_t held, total, stall;
  };
  // 16 << 20 is 16777216 bytes held, 64 << 20 is 67108864 bytes in total, and 60 seconds of stall.
  // The "all set" case shows a leading plus accepted here as for job workers.
  const Case cases[] = {
      {"nothing set", {}, 16 << 20, 64 << 20, 60},
      {"all set",
       {{"MV_HTTP2_HELD_BYTES", "1048576"}, {"MV_HTTP2_HELD_BYTES_TOTAL", "+2097152"}, {"MV_HTTP2_STALL_SECONDS", "5"}},
       1 << 20, 2 << 20, 5},
      {"zero, blank and letters fall back",
       {{"MV_HTTP2_HELD_BYTES", "0"}, {"MV_HTTP2_HELD_BYTES_TOTAL", " 1"}, {"MV_HTTP2_STALL_SECONDS", "5s"}},
       16 << 20, 64 << 20, 60},
      {"overflow falls back", {{"MV_HTTP2_HELD_BYTES", "18446744073709551616"}}, 16 << 20, 64 << 20, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings s = read_settings(env_of(c.env));
    EXPECT_EQ(s.http2_held_bytes, c.held);
    EXPECT_EQ(s.http2_held_bytes_total, c.total);
    EXPECT_EQ(s.http2_stall_seconds, c.stall);
  }
}

TEST(Settings, NoColorMustBeNonEmpty) {
  EXPECT_TRUE(log_colors_enabled(env_of({})));
  EXPECT_TRUE(log_colors_enabled(env_of({{"NO_COLOR", ""}})));
  EXPECT_FALSE(log_colors_enabled(env_of({{"NO_COLOR", "1"}})));
  EXPECT_EQ(server_addr_text(env_of({})), "127.0.0.1:8080");
}

TEST(SocketAddress, NumericOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> want;  // text() of the parsed address
  };
  // text() prints IPv6 in compressed form, so [0:0:0:0:0:0:0:1]:80 comes back as [::1]:80. Host
  // names, a missing or empty port, ports above 65535, a signed port, unbracketed IPv6, bracketed
  // IPv4, three-part IPv4 and leading blanks are all refused.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:9000", "[::1]:9000"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"localhost:8080", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"::1:8080", std::nullopt},
      {"[::1]", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<SocketAddress> a = parse_socket_address(c.text);
    // ASSERT rather than EXPECT, so a mismatch stops the test before *c.want is read from an empty
    // optional.
    ASSERT_EQ(a.has_value(), c.want.has_value());
    if (a) {
      EXPECT_EQ(a->text(), *c.want);
    }
  }
}

}  // namespace
}  // namespace mivo::server
