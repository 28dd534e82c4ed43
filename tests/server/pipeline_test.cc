// The two pipeline steps around a handler: a broken invariant inside a
// handler becomes one 500 with the JSON error body (request id echoed) and a
// closed connection instead of a dropped request; a buffered body over the
// limit is refused with 413 before any handler; and an engine error that
// maps to 500 is logged exactly once as "storage operation failed".
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "api_error.h"
#include "app_state.h"
#include "common/error.h"
#include "common/file.h"
#include "logging.h"
#include "pipeline.h"
#include "test_support.h"

namespace mivo::server {
namespace {

AppState test_app() {
  AppState app;
  app.auth = std::make_shared<const AuthState>(build_auth_state(default_auth_store()));
  app.quotas = std::make_shared<const QuotaState>();
  app.metrics = std::make_shared<MetricsRegistry>(default_histogram_buckets());
  app.metrics_last_refresh = std::make_shared<MetricsRefresh>();
  return app;
}

Response broken_handler(HandlerInput&) { fatal("slot 7 is past the end of live_codes.bin"); }

TEST(Pipeline, BrokenInvariantIsA500AndAClose) {
  AppState app = test_app();
  const Route route{"GET", "/broken", "broken_handler", "", true, BodyKind::kNone, false, &broken_handler};
  Admission a;
  a.route = &route;
  a.caller = RequestContext{"dev-user", std::string("dev"), {"read"}, std::string("rid-9")};
  Request req;
  req.method = "GET";
  req.set_target("/broken");
  req.headers.add("x-request-id", "rid-9");
  const Response r = handle(a, req, app);
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.close_connection);
  EXPECT_EQ(r.body,
            R"({"error":{"code":"internal","message":"internal error while handling the request","request_id":"rid-9"}})");
}

TEST(Pipeline, BufferedBodyOverTheLimit) {
  AppState app = test_app();
  Request req;
  req.method = "POST";
  req.set_target("/v1/tenants/dev/databases/db/collections/c/compact");
  req.headers.add("Authorization", "ApiKey mivodev");
  req.headers.add("Content-Type", "application/json");
  req.body = "{}" + std::string(kMaxJsonBodyBytes - 1, ' ');  // one byte over
  const Response over = dispatch(req, app);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  req.body.pop_back();  // exactly the limit: read, then answered by the handler's step
  EXPECT_EQ(dispatch(req, app).status, 501u);
}

TEST(Pipeline, InternalEngineErrorsAreLoggedOnce) {
  // Route standard output to a file while the collector writes.
  test::ScratchDir dir;
  const std::string path = dir.file("stdout");
  std::fflush(stdout);
  const int saved = ::dup(1);
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::dup2(::fileno(f), 1);
  ASSERT_TRUE(install_logging(parse_log_filter(kDefaultLogFilter).filter, false).ok());
  (void)map_engine_error(Error("ID 'a' already exists"), std::nullopt);
  (void)map_engine_error(Error("No such file or directory (os error 2)"), std::nullopt);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);
  Result<std::string> text = read_file(path);
  ASSERT_TRUE(text.ok());
  const std::string want =
      " ERROR mivo_server: storage operation failed error=No such file or directory (os error 2)\n";
  ASSERT_GE(text->size(), want.size());
  EXPECT_EQ(text->substr(text->size() - want.size()), want);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1);
  // The collector is process-wide: a second installation is refused.
  EXPECT_FALSE(install_logging(LogFilter(), false).ok());
}

}  // namespace
}  // namespace mivo::server
