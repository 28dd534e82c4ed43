// The two pipeline steps around a handler: a broken invariant inside a
// handler becomes one 500 with the JSON error body (request id echoed) and a
// closed connection instead of a dropped request; the first failing check
// answers, in the order route, key, method, path parameters, media type,
// length, body; a buffered body over the limit is refused with 413 before any
// handler; and an engine error that maps to 500 is logged exactly once as
// "storage operation failed"; a request whose client left is not started.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "api/api_error.h"
#include "api/pipeline.h"
#include "base/app_state.h"
#include "base/logging.h"
#include "common/error.h"
#include "common/file.h"
#include "jobs/job_table.h"
#include "test_support.h"

namespace mivo::server {
namespace {

AppState test_app() {
  static test::ScratchDir root;
  AppState app;
  app.jobs = std::make_shared<SharedJobTable>(JobTable{});
  app.job_store_path = root.file("job_store.json");
  app.auth = std::make_shared<const AuthState>(build_auth_state(default_auth_store()));
  app.quotas = std::make_shared<const QuotaState>();
  app.metrics = std::make_shared<MetricsRegistry>(default_histogram_buckets());
  app.metrics_last_refresh = std::make_shared<MetricsRefresh>();
  return app;
}

TEST(Pipeline, FirstFailingCheckAnswers) {
  // Each row breaks two or more checks; the earliest in the order route (404),
  // key (401), method (405), path parameters (400), media type (415), length
  // (413), body (400/422), handler must answer.
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    unsigned status;
    std::string text;  // the body, when it is fixed
  };
  const std::string p = "/v1/tenants/dev/databases/db/collections";
  const std::pair<std::string, std::string> key = {"Authorization", "ApiKey mivodev"};
  const std::pair<std::string, std::string> json = {"Content-Type", "application/json"};
  const std::pair<std::string, std::string> text = {"Content-Type", "text/plain"};
  const std::pair<std::string, std::string> huge = {"Content-Length", "2097153"};
  const std::string media = "Expected request with `Content-Type: application/json`";
  const Case cases[] = {
      {"unknown path beats a missing key", "POST", p + "/c/nowhere", {text}, "x", 404, ""},
      {"missing key beats method, media type and body", "PUT", p, {text}, "{", 401, ""},
      {"method beats path parameter and media type", "PUT", "/v1/tenants/%FF/databases/db/collections",
       {key, text}, "{", 405, ""},
      {"path parameter beats media type", "POST", "/v1/tenants/%FF/databases/db/collections", {key, text},
       "{", 400, "Invalid URL: Invalid UTF-8 in `tenant`"},
      {"first bad parameter is named", "POST", "/v1/tenants/t/databases/%C3/collections/%FF/add",
       {key, json}, "{}", 400, "Invalid URL: Invalid UTF-8 in `database`"},
      {"media type beats declared length", "POST", p + "/c/index", {key, text, huge}, "{}", 415, media},
      {"missing media type beats a malformed body", "POST", p + "/c/index", {key}, "{", 415, media},
      {"declared length beats a malformed body", "POST", p + "/c/index", {key, json, huge}, "{", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"body beats the handler", "POST", p + "/c/index", {key, json}, "{", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"a route without a body ignores the media type", "GET", p + "/c/jobs", {key, text}, "", 200,
       R"({"jobs":[]})"},
  };
  AppState app = test_app();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.set_target(c.target);
    for (const auto& [n, v] : c.headers) req.headers.add(n, v);
    req.body = c.body;
    const Response r = dispatch(std::move(req), app);
    EXPECT_EQ(r.status, c.status);
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text);
    }
  }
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

int calls = 0;
Response counting_handler(HandlerInput&) {
  ++calls;
  return Response::empty(204);
}

// Work that waited in the blocking pool's queue while its client left is
// not started; the answer is marked so that no transport sends it. A body
// the route refuses is still answered (a client that shut down only its
// sending side reads it).
TEST(Pipeline, RequestWhoseClientLeftIsNotStarted) {
  AppState app = test_app();
  const Route route{"POST", "/count", "counting_handler", "", true, BodyKind::kNone, true, &counting_handler};
  Admission a;
  a.route = &route;
  a.caller = RequestContext{"dev-user", std::string("dev"), {"read"}, std::nullopt};
  Request req;
  req.method = "POST";
  req.set_target("/count");
  std::stop_source gone;
  calls = 0;
  // A body the route refuses is answered whatever the client's state.
  Request bad_body = req;
  bad_body.body = "{";
  const Route create{"POST", "/c", "create_collection_handler", "", true, BodyKind::kJson, true, &counting_handler};
  Admission to_create = a;
  to_create.route = &create;
  std::stop_source left;
  left.request_stop();
  EXPECT_EQ(handle(to_create, bad_body, app, left.get_token()).status, 400u);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(handle(a, req, app, gone.get_token()).status, 204u);
  EXPECT_EQ(calls, 1);
  gone.request_stop();
  const Response r = handle(a, req, app, gone.get_token());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(r.abandoned);
  EXPECT_TRUE(r.close_connection);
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
  req.body.pop_back();  // exactly the limit: read, then answered by the handler
  EXPECT_EQ(dispatch(req, app).status, 202u);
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
