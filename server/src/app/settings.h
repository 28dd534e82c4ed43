// The server's whole configuration: environment variables read once at start.
// A variable that is unset or not valid UTF-8 counts as unset; a set value is
// used unchanged, without trimming, also when empty.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mivo::server {

// Looks one variable up; the real one reads the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

inline constexpr std::string_view kDefaultLocalRoot = "./data";
inline constexpr std::string_view kDefaultServerAddr = "127.0.0.1:8080";
inline constexpr uint64_t kDefaultJobWorkers = 2;

struct Settings {
  std::string local_root;
  std::string storage_uri;
  std::string auth_store_path;
  std::string quota_store_path;
  std::string job_store_path;
  uint64_t job_workers = kDefaultJobWorkers;
};

// MV_LOCAL_ROOT, MV_STORAGE_URI, MV_AUTH_STORE_PATH, MV_QUOTA_STORE_PATH,
// MV_JOB_STORE_PATH and MV_JOB_WORKERS, in this order. Default store paths are
// the data root text, "/" and the file name (plain concatenation, so a root
// ending in "/" gives a doubled slash and an empty root gives "/auth_store.json").
Settings read_settings(const EnvLookup& env);

// One optional "+", then ASCII digits only, within 64 bits; anything else
// (unset, empty, blanks, "-", letters, overflow) and 0 give 2.
uint64_t parse_job_workers(const std::optional<std::string>& value);

// Colours stay on unless NO_COLOR is set and non-empty.
bool log_colors_enabled(const EnvLookup& env);

// MV_SERVER_ADDR, default "127.0.0.1:8080".
std::string server_addr_text(const EnvLookup& env);

}  // namespace mivo::server
