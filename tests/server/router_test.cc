// The router through dispatch(), without sockets: 404 before authentication,
// 401 before 405, the Allow header, HEAD served by GET, a trailing slash as a
// different path, segments split before percent-decoding, absolute-form
// targets routed by their path, and 501 naming the handlers that come later.
#include <gtest/gtest.h>

#include <memory>

#include "api/pipeline.h"
#include "api/router.h"
#include "base/app_state.h"
#include "collections/collection_registry.h"
#include "jobs/job_table.h"
#include "test_support.h"

namespace mivo::server {
namespace {

// Authorization value for every keyed request; test_app builds its auth state from
// default_auth_store(), and the keyed 200 rows show that this key is accepted there.
constexpr char kKey[] = "ApiKey mivodev";

// ScratchDir is static, so every AppState made by this function shares one directory that lives
// until the program ends; each call still builds a new registry, metrics registry and job table
// over it.
AppState test_app() {
  static test::ScratchDir root;
  AppState app;
  app.local_root = root.path();
  app.storage_uri = root.path();
  app.collections = std::make_shared<CollectionRegistry>(RegistryOptions{root.path(), root.path()});
  app.auth = std::make_shared<const AuthState>(build_auth_state(default_auth_store()));
  app.quotas = std::make_shared<const QuotaState>();
  app.metrics = std::make_shared<MetricsRegistry>(default_histogram_buckets());
  app.metrics_last_refresh = std::make_shared<MetricsRefresh>();
  app.jobs = std::make_shared<SharedJobTable>(JobTable{});
  app.job_store_path = root.file("job_store.json");
  return app;
}

// set_target takes the raw target, including absolute form and query string. A null auth adds no
// Authorization header at all, which is not the same as an empty one.
Request request(std::string method, std::string target, const char* auth = nullptr) {
  Request r;
  r.method = std::move(method);
  r.set_target(std::move(target));
  if (auth != nullptr) r.headers.add("Authorization", auth);
  return r;
}

// The rows fix the order of checks: an unknown path is 404 even without a key, a known path
// without a valid key is 401 even for a wrong method, and only with a key does a wrong method give
// 405 with Allow. HEAD appears in Allow wherever GET does. Paths are case-sensitive, an empty
// segment matches nothing, and a trailing slash is a different path. /healthz needs no key.
TEST(Router, Table) {
  struct Case {
    const char* method;
    const char* target;
    bool with_key;
    unsigned status;
    const char* allow;  // expected Allow header, or null when none
  };
  const std::string P = "/v1/tenants/dev/databases/db";
  const Case cases[] = {
      {"GET", "/healthz", false, 200, nullptr},
      {"HEAD", "/healthz", false, 200, nullptr},
      {"POST", "/healthz", false, 405, "GET,HEAD"},
      {"GET", "/healthz/", false, 404, nullptr},
      {"GET", "/metrics", false, 401, nullptr},
      {"GET", "/metrics", true, 200, nullptr},
      {"DELETE", "/metrics", false, 401, nullptr},
      {"DELETE", "/metrics", true, 405, "GET,HEAD"},
      {"GET", "/nowhere", false, 404, nullptr},
      {"GET", "/nowhere", true, 404, nullptr},
      {"GET", "/", false, 404, nullptr},
      {"GET", "/v1/jobs/job_1/", true, 404, nullptr},
      {"GET", "/v1/jobs/", true, 404, nullptr},
      {"GET", "/v1/jobs/job_1/cancel", true, 405, "POST"},
      {"PUT", "/v1/tenants/dev/databases/db/collections", false, 401, nullptr},
      {"PUT", "/v1/tenants/dev/databases/db/collections", true, 405, "GET,HEAD,POST"},
      {"GET", "/v1/tenants/dev/databases/db/collections/c", true, 405, "DELETE"},
      {"GET", "/v1/tenants/dev/databases/db/collections/c/query", true, 405, "POST"},
      {"GET", "/v1/tenants/dev/databases/db/collections/c/query/", true, 404, nullptr},
      {"GET", "/v1/tenants/dev/databases/db/collections/c/jobs", true, 200, nullptr},
      {"HEAD", "/v1/tenants/dev/databases/db/collections/c/jobs", true, 200, nullptr},
      {"GET", "/v1/tenants/dev/databases/db/quota_usage", true, 200, nullptr},
      {"GET", "/v1/tenants/dev/databases/db/quota_usage?x=1", true, 200, nullptr},
      {"GET", "/v1/tenants//databases/db/quota_usage", true, 404, nullptr},
      {"GET", "/v1/tenants/a%2Fb/databases/db/quota_usage", true, 403, nullptr},  // dev's key is bound to dev
      {"GET", "/v1/tenants/a/b/databases/db/quota_usage", true, 404, nullptr},
      {"GET", "/V1/jobs/x", true, 404, nullptr},
      {"GET", "/v1/jobs/x", false, 401, nullptr},
      // The absolute form routes by its path; a target without a leading "/"
      // or a scheme matches nothing.
      {"GET", "http://127.0.0.1:8080/healthz", false, 200, nullptr},
      {"POST", "HTTP://x/healthz?a=/b", false, 405, "GET,HEAD"},
      {"GET", "http://x/metrics", false, 401, nullptr},
      {"GET", "http://x", false, 404, nullptr},
      {"GET", "http://x?/healthz", false, 404, nullptr},
      {"GET", "healthz", false, 404, nullptr},
      {"GET", "x/http://y/healthz", false, 404, nullptr},
  };
  // One AppState serves every row, so all rows share its registry and job table.
  AppState app = test_app();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.with_key ? " (key)" : ""));
    const Response r = dispatch(request(c.method, c.target, c.with_key ? kKey : nullptr), app);
    EXPECT_EQ(r.status, c.status);
    // The header is looked up by its lower-case name; nullptr means the response has no Allow
    // header.
    const std::string* allow = r.headers.find("allow");
    if (c.allow == nullptr) {
      EXPECT_EQ(allow, nullptr);
    } else {
      ASSERT_NE(allow, nullptr);
      EXPECT_EQ(*allow, c.allow);
    }
    // The router's own 404 and 405 answers carry no body, unlike the JSON error body of a 401.
    if (c.status == 404 || c.status == 405) {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

// A body each JSON route's extraction accepts, so the handler itself runs.
std::string valid_body(std::string_view handler) {
  // Keyed on handler_name; any JSON handler not named here gets {}, which its extraction must
  // accept for the test below to reach the handler.
  if (handler == "create_collection_handler") return R"({"name":"c","dimension":4,"bits":4})";
  if (handler == "add_vectors_handler" || handler == "upsert_vectors_handler") {
    return R"({"ids":[],"embeddings":[]})";
  }
  if (handler == "query_vectors_handler") return R"({"query_embeddings":[]})";
  if (handler == "restore_job_handler") return R"({"snapshot_name":"s"})";
  return "{}";
}

TEST(Router, EveryRouteAnswers) {
  // All 19 routes are known: with a key each answers its handler (its own
  // answer, or 501 naming it), never the router's 404 or 405.
  AppState app = test_app();
  // Pinning the count makes adding or removing a route fail here, so this test and valid_body are
  // updated with the route table.
  ASSERT_EQ(routes().size(), 19u);
  for (const Route& route : routes()) {
    std::string target(route.pattern);
    // Only the first occurrence of each placeholder is replaced. Using dev as the tenant keeps the
    // request inside the key's tenant, so the test does not stop at a 403.
    for (const char* param : {":tenant", ":database", ":collection", ":job_id"}) {
      const size_t at = target.find(param);
      if (at != std::string::npos) target.replace(at, std::string_view(param).size(), "dev");
    }
    SCOPED_TRACE(std::string(route.method) + " " + target);
    Request req = request(std::string(route.method), target, kKey);
    // Without this Content-Type and an accepted body, a JSON route would stop at the 415 or body
    // rejection before its handler ran.
    if (route.body == BodyKind::kJson) {
      req.headers.add("Content-Type", "application/json");
      req.body = valid_body(route.handler_name);
    }
    const Response r = dispatch(std::move(req), app);
    // A route without a handler answers 501 with a body built from handler_name.
    if (route.handler == nullptr) {
      EXPECT_EQ(r.status, 501u);
      EXPECT_EQ(r.body, std::string(route.handler_name) + " is not implemented yet");
    } else {
      // A real handler may refuse the request, but it may not answer with the router's 405 or with
      // a server error.
      EXPECT_NE(r.status, 405u);
      EXPECT_LT(r.status, 500u) << r.body;
      // A handler's 404 (the delete of a collection that is not there) is an
      // API error, not the router's plain answer.
      if (r.status == 404u) {
        EXPECT_EQ(r.body.rfind(R"({"error":{"code":"not_found")", 0), 0u) << r.body;
      }
    }
  }
}

TEST(Router, PathIsSplitBeforeDecoding) {
  // Segments are split on raw "/" first, so %2F stays inside the tenant and only then decodes to
  // "/". %20 decodes to a space, and the malformed %zz is kept verbatim rather than rejected.
  const std::optional<PathMatch> m =
      match_path("/v1/tenants/a%2Fb/databases/d%20x/collections/c%zz/add");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->params.tenant, "a/b");
  EXPECT_EQ(m->params.database, "d x");
  EXPECT_EQ(m->params.collection, "c%zz");
  // front() is the first route registered for the matched path; on this path that is the add
  // handler.
  EXPECT_EQ(m->routes.front()->handler_name, "add_vectors_handler");
}

// /healthz needs no key and returns a fixed JSON body. /metrics renders counters in the Prometheus
// text format, and a counter bumped once with a tenant label shows as a labelled line with value
// 1.
TEST(Router, HealthAndMetricsBodies) {
  AppState app = test_app();
  const Response health = dispatch(request("GET", "/healthz"), app);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(*health.headers.find("content-type"), "application/json");
  app.metrics->increment_counter("mivo_search_requests_total", {{"tenant", "dev"}});
  const Response metrics = dispatch(request("GET", "/metrics", kKey), app);
  EXPECT_EQ(*metrics.headers.find("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("mivo_search_requests_total{tenant=\"dev\"} 1\n"), std::string::npos);
}

// A wrong key gives the same 401 as a missing one. The JSON error body echoes the x-request-id
// header value so a client can match the answer to its request.
TEST(Router, UnauthenticatedBodyEchoesRequestId) {
  AppState app = test_app();
  Request r = request("GET", "/metrics", "ApiKey wrong");
  r.headers.add("x-request-id", "abc-1");
  const Response res = dispatch(std::move(r), app);
  EXPECT_EQ(res.status, 401u);
  EXPECT_EQ(res.body,
            R"({"error":{"code":"unauthenticated","message":"missing or invalid authorization; expected 'Authorization: ApiKey <key>'","request_id":"abc-1"}})");
}

}  // namespace
}  // namespace mivo::server
