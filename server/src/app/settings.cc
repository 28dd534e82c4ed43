#include "app/settings.h"

#include <cstdlib>

#include "json/reader.h"

namespace mivo::server {

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!json::is_valid_utf8(value)) return std::nullopt;
  return value;
}

uint64_t parse_positive(const std::optional<std::string>& value, uint64_t fallback) {
  if (!value) return fallback;
  std::string_view s(*value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return fallback;  // overflow
    n = n * 10 + d;
  }
  return n == 0 ? fallback : n;
}

uint64_t parse_job_workers(const std::optional<std::string>& value) {
  return parse_positive(value, kDefaultJobWorkers);
}

Settings read_settings(const EnvLookup& env) {
  Settings s;
  s.local_root = env("MV_LOCAL_ROOT").value_or(std::string(kDefaultLocalRoot));
  s.storage_uri = env("MV_STORAGE_URI").value_or(s.local_root);
  s.auth_store_path = env("MV_AUTH_STORE_PATH").value_or(s.local_root + "/auth_store.json");
  s.quota_store_path = env("MV_QUOTA_STORE_PATH").value_or(s.local_root + "/quota_store.json");
  s.job_store_path = env("MV_JOB_STORE_PATH").value_or(s.local_root + "/job_store.json");
  s.job_workers = parse_job_workers(env("MV_JOB_WORKERS"));
  s.http2_held_bytes = parse_positive(env("MV_HTTP2_HELD_BYTES"), kDefaultHttp2HeldBytes);
  s.http2_held_bytes_total = parse_positive(env("MV_HTTP2_HELD_BYTES_TOTAL"), kDefaultHttp2HeldBytesTotal);
  s.http2_stall_seconds = parse_positive(env("MV_HTTP2_STALL_SECONDS"), kDefaultHttp2StallSeconds);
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
