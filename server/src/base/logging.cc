/*
 * Parses a comma-separated log filter, formats log lines and writes them through one process-wide
 * collector. parse_log_filter builds a LogFilter plus a warning for each piece it skips;
 * install_logging puts that filter, a colour flag and an spdlog stdout logger into g_collector,
 * and succeeds only once. log_event checks the filter for the event's target, formats the whole
 * line itself with a UTC microsecond timestamp and hands the finished text to spdlog. Events
 * logged before installation are dropped.
 */
#include "base/logging.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/ascii_text.h"
#include "base/server_messages.h"

namespace mivo::server {

namespace {

// None of its fields change after install_logging publishes it, so log_event reads them without a
// lock.
struct Collector {
  LogFilter filter;
  bool color = false;
  std::shared_ptr<spdlog::logger> out;
};

// Written once by install_logging before any other thread can log, read after.
std::atomic<Collector*> g_collector{nullptr};

// INFO and WARN carry a leading space so every level word is five characters wide and messages
// line up.
std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "TRACE";
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return " INFO";
    case LogLevel::kWarn: return " WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_color(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "\x1b[35m";
    case LogLevel::kDebug: return "\x1b[34m";
    case LogLevel::kInfo: return "\x1b[32m";
    case LogLevel::kWarn: return "\x1b[33m";
    case LogLevel::kError: return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// A level word or digit; false when it is neither.
bool parse_level(std::string_view s, LogDirective& d) {
  struct Name {
    std::string_view word;
    std::string_view digit;
    bool off;
    LogLevel level;
  };
  // Words match in any letter case, digits exactly, so "WARN" and "2" both give kWarn; "off" fills
  // max_level only because the field needs a value, since enabled() checks off first.
  static constexpr Name kNames[] = {
      {"off", "0", true, LogLevel::kError},     {"error", "1", false, LogLevel::kError},
      {"warn", "2", false, LogLevel::kWarn},    {"info", "3", false, LogLevel::kInfo},
      {"debug", "4", false, LogLevel::kDebug},  {"trace", "5", false, LogLevel::kTrace},
  };
  for (const Name& n : kNames) {
    if (ascii_iequals(s, n.word) || s == n.digit) {
      d.off = n.off;
      d.max_level = n.level;
      return true;
    }
  }
  return false;
}

// Letters, digits and _ : - . only; a piece with a space or any other byte is rejected.
bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.';
}

bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_target_char(c)) return false;
  }
  return true;
}

// One directive, or the reason it does not parse.
std::optional<std::string_view> parse_directive(std::string_view piece, LogDirective& d) {
  const size_t eq = piece.find('=');
  // Without '=', a level word makes a global directive and anything else names a target at every
  // level, so "info" is always read as a level, never as a target.
  if (eq == std::string_view::npos) {
    if (parse_level(piece, d)) return std::nullopt;
    if (!valid_target(piece)) return msg::log_directive_parse_error();
    d.target = std::string(piece);  // a bare target: every level of it
    d.max_level = LogLevel::kTrace;
    return std::nullopt;
  }
  const std::string_view target = piece.substr(0, eq);
  const std::string_view level = piece.substr(eq + 1);
  // The target is checked first, so a piece with both a bad target and a bad level reports the
  // directive error.
  if (!valid_target(target)) return msg::log_directive_parse_error();
  if (!parse_level(level, d)) return msg::log_level_parse_error();
  d.target = std::string(target);
  return std::nullopt;
}

}  // namespace

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const LogDirective* best = nullptr;
  size_t best_len = 0;
  const LogDirective* global = nullptr;
  for (const LogDirective& d : directives_) {
    if (!d.target) {
      global = &d;  // a later global directive overrides an earlier one
      continue;
    }
    // A prefix match, with the longest prefix winning and ties going to the later directive; with
    // "mivo=warn,mivo_server=debug", target "mivo_server" matches both and the 11-character prefix
    // wins.
    if (target.starts_with(*d.target) && (best == nullptr || d.target->size() >= best_len)) {
      best = &d;
      best_len = d.target->size();
    }
  }
  // A targeted match beats any global directive; with neither, nothing is logged.
  const LogDirective* d = best ? best : global;
  if (d == nullptr || d->off) return false;
  return level >= d->max_level;
}

ParsedLogFilter parse_log_filter(std::string_view text) {
  ParsedLogFilter out;
  std::vector<LogDirective> directives;
  size_t start = 0;
  // Using <= lets the piece after the last comma run; the empty pieces from ",," or a trailing
  // comma are skipped, so "info,,bad target" gives one directive and one warning.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;
    LogDirective d;
    if (auto reason = parse_directive(piece, d)) {
      out.warnings.push_back(msg::ignoring_log_directive(piece, *reason));
    } else {
      directives.push_back(std::move(d));
    }
  }
  // Rejected pieces are left out, so text where every piece fails yields a filter with no
  // directives, which enables nothing.
  out.filter = LogFilter(std::move(directives));
  return out;
}

std::string format_log_line(std::chrono::system_clock::time_point when, LogLevel level,
                            std::string_view target, std::string_view message,
                            std::initializer_list<LogField> fields, bool color) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  int64_t secs = micros / 1'000'000;
  int64_t frac = micros % 1'000'000;
  // Times before the epoch leave a negative remainder; borrowing a second keeps frac within 0 to
  // 999999, so -1500000 µs becomes secs -2 and frac 500000.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  std::string line;
  line.reserve(96 + message.size());
  if (color) {
    line += fmt::format("{}{}{} {}{}{} {}{}:{} {}", kDim, stamp, kReset, level_color(level),
                        level_text(level), kReset, kDim, target, kReset, message);
  } else {
    line += fmt::format("{} {} {}: {}", stamp, level_text(level), target, message);
  }
  // Each field follows the message as " name=value", in the order the caller gave.
  for (const LogField& f : fields) {
    if (color) {
      line += fmt::format(" {}{}{}{}={}{}", kItalic, f.name, kReset, kDim, kReset, f.value);
    } else {
      line += fmt::format(" {}={}", f.name, f.value);
    }
  }
  return line;
}

Status install_logging(LogFilter filter, bool color) {
  auto collector = std::make_unique<Collector>();
  collector->filter = std::move(filter);
  collector->color = color;
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  collector->out = std::make_shared<spdlog::logger>("mivo_server", std::move(sink));
  // Lines are formatted here; spdlog only serialises their writing.
  collector->out->set_pattern("%v");
  collector->out->set_level(spdlog::level::trace);
  // Flushing at the lowest level means every line is flushed as soon as it is written.
  collector->out->flush_on(spdlog::level::trace);
  Collector* expected = nullptr;
  Collector* raw = collector.get();
  // Only the first install succeeds; on a second call the new collector stays owned by the
  // unique_ptr and is freed on return.
  if (!g_collector.compare_exchange_strong(expected, raw)) {
    return Error(std::string(msg::subscriber_already_installed()));
  }
  collector.release();  // lives for the rest of the process
  return ok_status();
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  // The acquire load pairs with the compare-exchange in install_logging, so a non-null pointer
  // shows a fully built collector.
  const Collector* c = g_collector.load(std::memory_order_acquire);
  if (c == nullptr || !c->filter.enabled(level, target)) return;
  const std::string line =
      format_log_line(std::chrono::system_clock::now(), level, target, message, fields, c->color);
  // Filtering and level text are already done, so spdlog gets every line at info and its "%v"
  // pattern adds nothing.
  c->out->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace mivo::server
