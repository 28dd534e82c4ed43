// Log lines and the MV_LOG filter: the line layout (UTC stamp with
// microseconds and "Z", level right-aligned in five columns, target, message,
// name=value fields), bad directives skipped with one warning each, and the
// most specific directive deciding.
#include <gtest/gtest.h>

#include "base/logging.h"

namespace mivo::server {
namespace {

TEST(Logging, LineLayout) {
  // 1'765'551'109'000'042 µs is second 1765551109 plus 42 µs, printed as ".000042Z" in UTC.
  const auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1'765'551'109'000'042));
  // INFO is padded to five columns, hence two spaces after the stamp. Fields follow as name=value
  // separated by single spaces, and values are not quoted even when they hold a space ("disk
  // full").
  EXPECT_EQ(format_log_line(when, LogLevel::kInfo, "mivo_server", "starting mivo server",
                            {{"addr", "127.0.0.1:8080"}, {"job_workers", "2"}}, false),
            "2025-12-12T14:51:49.000042Z  INFO mivo_server: starting mivo server addr=127.0.0.1:8080 "
            "job_workers=2");
  EXPECT_EQ(format_log_line(when, LogLevel::kError, "mivo_server", "storage operation failed",
                            {{"error", "disk full"}}, false),
            "2025-12-12T14:51:49.000042Z ERROR mivo_server: storage operation failed error=disk full");
  // With colour on, the line gains ANSI escapes but still holds the right-aligned level.
  const std::string colored =
      format_log_line(when, LogLevel::kWarn, "http", "m", {}, true);
  EXPECT_NE(colored.find("\x1b["), std::string::npos);
  EXPECT_NE(colored.find(" WARN"), std::string::npos);
}

TEST(Logging, FilterParse) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> warnings;
    size_t directives;
  };
  // Empty pieces are dropped silently. A bad directive is skipped with one warning while its
  // neighbours are kept. A bare target and a capitalised level are each accepted as one directive.
  const Case cases[] = {
      {"default", "mivo_server=info,http=info", {}, 2},
      {"empty pieces skipped", ",info,,", {}, 1},
      {"set but empty", "", {}, 0},
      {"one bad level", "mivo_server=loud,http=warn",
       {"ignoring `mivo_server=loud`: error parsing level filter: expected one of \"off\", "
        "\"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 0-5"},
       1},
      {"bad target", "a b=info", {"ignoring `a b=info`: invalid filter directive"}, 0},
      {"bare target", "mivo_server", {}, 1},
      {"level in capitals", "DEBUG", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedLogFilter p = parse_log_filter(c.text);
    EXPECT_EQ(p.warnings, c.warnings);
    EXPECT_EQ(p.filter.directives().size(), c.directives);
  }
}

TEST(Logging, FilterDecides) {
  // The most specific target wins: mivo_server::jobs=off silences even errors there despite
  // mivo_server=info. A target named by no directive, such as http, falls back to the bare warn.
  const LogFilter f = parse_log_filter("warn,mivo_server=info,mivo_server::jobs=off").filter;
  EXPECT_TRUE(f.enabled(LogLevel::kInfo, "mivo_server"));
  EXPECT_FALSE(f.enabled(LogLevel::kDebug, "mivo_server"));
  EXPECT_FALSE(f.enabled(LogLevel::kError, "mivo_server::jobs"));
  EXPECT_FALSE(f.enabled(LogLevel::kInfo, "http"));
  EXPECT_TRUE(f.enabled(LogLevel::kWarn, "http"));
  // An empty filter writes nothing; the default writes info of both targets.
  EXPECT_FALSE(parse_log_filter("").filter.enabled(LogLevel::kError, "mivo_server"));
  const LogFilter d = parse_log_filter(kDefaultLogFilter).filter;
  EXPECT_TRUE(d.enabled(LogLevel::kInfo, "http"));
  // The default filter has no catch-all level, so targets other than the two it names log nothing.
  EXPECT_FALSE(d.enabled(LogLevel::kInfo, "other"));
}

}  // namespace
}  // namespace mivo::server
