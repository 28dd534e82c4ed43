/*
 * Reads the server's configuration through an environment lookup: process_env is the real lookup,
 * read_settings asks for each variable and falls back to defaults, and every numeric variable goes
 * through parse_unsigned. parse_positive turns zero or malformed text into a fallback, while
 * parse_query_table_budget keeps zero and converts mebibytes to bytes.
 */
#include "app/settings.h"

#include <cstdlib>

#include "json/reader.h"

namespace mivo::server {

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  // Invalid UTF-8 reads as unset, so callers see one shape for both; a set but empty value still
  // comes back as an empty string.
  if (!json::is_valid_utf8(value)) return std::nullopt;
  return value;
}

namespace {

// One optional "+", then ASCII digits only, within 64 bits.
std::optional<uint64_t> parse_unsigned(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view s(*value);
  // A lone "+" leaves s empty and fails on the next line, as an empty value does.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: with n = 1844674407370955161 and d = 6, (UINT64_MAX - 6) / 10 is
    // 1844674407370955160, so n is larger and the text is rejected instead of wrapping; d = 5
    // passes and gives exactly UINT64_MAX.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;  // overflow
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

uint64_t parse_positive(const std::optional<std::string>& value, uint64_t fallback) {
  const std::optional<uint64_t> n = parse_unsigned(value);
  // value_or maps both an unparsed value and zero to 0, so either gives the fallback; "+0" and
  // "000" give it too.
  return n.value_or(0) == 0 ? fallback : *n;
}

uint64_t parse_job_workers(const std::optional<std::string>& value) {
  return parse_positive(value, kDefaultJobWorkers);
}

uint64_t parse_query_table_budget(const std::optional<std::string>& value) {
  const std::optional<uint64_t> mib = parse_unsigned(value);
  if (!mib) return kDefaultQueryTableBudget;
  // Shifting by 20 multiplies by 1 MiB; a count above UINT64_MAX >> 20 would lose high bits, so it
  // saturates instead. "64" gives 67108864 bytes, and "0" stays 0.
  return *mib > (UINT64_MAX >> 20) ? UINT64_MAX : *mib << 20;
}

Settings read_settings(const EnvLookup& env) {
  Settings s;
  s.local_root = env("MV_LOCAL_ROOT").value_or(std::string(kDefaultLocalRoot));
  // The storage URI default is the local root after that root's own default is applied, so
  // local_root must be read first.
  s.storage_uri = env("MV_STORAGE_URI").value_or(s.local_root);
  s.auth_store_path = env("MV_AUTH_STORE_PATH").value_or(s.local_root + "/auth_store.json");
  s.quota_store_path = env("MV_QUOTA_STORE_PATH").value_or(s.local_root + "/quota_store.json");
  s.job_store_path = env("MV_JOB_STORE_PATH").value_or(s.local_root + "/job_store.json");
  s.job_workers = parse_job_workers(env("MV_JOB_WORKERS"));
  s.http2_held_bytes = parse_positive(env("MV_HTTP2_HELD_BYTES"), kDefaultHttp2HeldBytes);
  s.http2_held_bytes_total = parse_positive(env("MV_HTTP2_HELD_BYTES_TOTAL"), kDefaultHttp2HeldBytesTotal);
  s.http2_stall_seconds = parse_positive(env("MV_HTTP2_STALL_SECONDS"), kDefaultHttp2StallSeconds);
  s.query_table_budget = parse_query_table_budget(env("MV_QUERY_TABLE_BUDGET_MIB"));
  return s;
}

bool log_colors_enabled(const EnvLookup& env) {
  const std::optional<std::string> v = env("NO_COLOR");
  return !v || v->empty();
}

std::string server_addr_text(const EnvLookup& env) {
  return env("MV_SERVER_ADDR").value_or(std::string(kDefaultServerAddr));
}

}  // namespace mivo::server
