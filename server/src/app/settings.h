// The server's whole configuration: environment variables read once at start.
// A variable that is unset or not valid UTF-8 counts as unset; a set value is
// used unchanged, without trimming, also when empty.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/answer_budget.h"
#include "quantizer/query.h"

namespace mivo::server {

// Looks one variable up; the real one reads the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

inline constexpr std::string_view kDefaultLocalRoot = "./data";
inline constexpr std::string_view kDefaultServerAddr = "127.0.0.1:8080";
inline constexpr uint64_t kDefaultJobWorkers = 2;
// What HTTP/2 answers waiting for the peer's flow-control window may hold,
// per connection and in all, and how long such answers may wait with no byte
// sent before their connection is ended (http/answer_budget.h).
inline constexpr uint64_t kDefaultHttp2HeldBytes = AnswerLimits{}.connection_bytes;
inline constexpr uint64_t kDefaultHttp2HeldBytesTotal = AnswerLimits{}.server_bytes;
inline constexpr uint64_t kDefaultHttp2StallSeconds = AnswerLimits{}.stall.count();

struct Settings {
  std::string local_root;
  std::string storage_uri;
  std::string auth_store_path;
  std::string quota_store_path;
  std::string job_store_path;
  uint64_t job_workers = kDefaultJobWorkers;
  uint64_t http2_held_bytes = kDefaultHttp2HeldBytes;
  uint64_t http2_held_bytes_total = kDefaultHttp2HeldBytesTotal;
  uint64_t http2_stall_seconds = kDefaultHttp2StallSeconds;
  // Bytes one prepared query may spend on its lookup tables (the engine's
  // OpenOptions::query_table_budget); a query beyond it is scored without
  // them, with the same scores. Set by MV_QUERY_TABLE_BUDGET_MIB.
  uint64_t query_table_budget = kDefaultQueryTableBudget;
};

// MV_LOCAL_ROOT, MV_STORAGE_URI, MV_AUTH_STORE_PATH, MV_QUOTA_STORE_PATH,
// MV_JOB_STORE_PATH and MV_JOB_WORKERS, in this order, then the HTTP/2 limits
// MV_HTTP2_HELD_BYTES, MV_HTTP2_HELD_BYTES_TOTAL and MV_HTTP2_STALL_SECONDS
// (each parsed as MV_JOB_WORKERS is, with its own default), then
// MV_QUERY_TABLE_BUDGET_MIB. Default store paths are
// the data root text, "/" and the file name (plain concatenation, so a root
// ending in "/" gives a doubled slash and an empty root gives "/auth_store.json").
Settings read_settings(const EnvLookup& env);

// One optional "+", then ASCII digits only, within 64 bits; anything else
// (unset, empty, blanks, "-", letters, overflow) and 0 give 2.
uint64_t parse_job_workers(const std::optional<std::string>& value);
// The same rule with another default.
uint64_t parse_positive(const std::optional<std::string>& value, uint64_t fallback);

// MiB in the digits of parse_job_workers (0 included: every query goes
// without tables); unset or anything else gives the engine's default, 32 MiB.
// In bytes, saturating.
uint64_t parse_query_table_budget(const std::optional<std::string>& value);

// Colours stay on unless NO_COLOR is set and non-empty.
bool log_colors_enabled(const EnvLookup& env);

// MV_SERVER_ADDR, default "127.0.0.1:8080".
std::string server_addr_text(const EnvLookup& env);

}  // namespace mivo::server
