// Structured log events on standard output, one line each:
//   2026-12-12T14:51:49.123456Z  INFO mivo_server: starting mivo server addr=127.0.0.1:8080 job_workers=2
// (UTC time stamp with microseconds, level right-aligned in five columns,
// target and ":", message, fields as name=value). ANSI colours unless NO_COLOR
// is set and non-empty. Which events are written is decided by a filter of
// comma-separated directives read from MV_LOG: "info", "mivo_server=debug",
// "http" (a target alone means every level of it).
//
// Thread safety: log_event may be called from any thread once install_logging
// has run; before that (and in unit tests) events are dropped.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mivo::server {

enum class LogLevel { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// The server's own events, and the HTTP layer's (accept errors and the like).
inline constexpr std::string_view kServerTarget = "mivo_server";
inline constexpr std::string_view kHttpTarget = "http";
// The variable that holds the filter, and the filter used when it is unset.
inline constexpr std::string_view kLogFilterVariable = "MV_LOG";
inline constexpr std::string_view kDefaultLogFilter = "mivo_server=info,http=info";

struct LogField {
  std::string_view name;
  std::string value;  // written unquoted
};

// One directive: events of `target` (or of any target when absent; a target
// matches itself and every target it prefixes) up to `max_level`; `off` drops all.
struct LogDirective {
  std::optional<std::string> target;
  bool off = false;
  LogLevel max_level = LogLevel::kTrace;  // the least severe level still written
};

class LogFilter {
 public:
  LogFilter() = default;
  explicit LogFilter(std::vector<LogDirective> directives) : directives_(std::move(directives)) {}
  // The directive with the longest matching target decides, then a directive
  // without target; an event no directive covers is dropped.
  bool enabled(LogLevel level, std::string_view target) const;
  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  std::vector<LogDirective> directives_;
};

struct ParsedLogFilter {
  LogFilter filter;
  // One "ignoring `<piece>`: <reason>" line per piece that did not parse.
  std::vector<std::string> warnings;
};

// Splits at ",", skips empty pieces, keeps the pieces that parse.
ParsedLogFilter parse_log_filter(std::string_view text);

// The line for one event, without the final newline.
std::string format_log_line(std::chrono::system_clock::time_point when, LogLevel level,
                            std::string_view target, std::string_view message,
                            std::initializer_list<LogField> fields, bool color);

// Installs the process-wide collector writing to standard output. A second
// installation fails (the collector is process-wide and set exactly once).
Status install_logging(LogFilter filter, bool color);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

}  // namespace mivo::server
