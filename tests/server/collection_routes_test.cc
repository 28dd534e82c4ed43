// The collection and quota usage routes over loopback against the built
// server: create, list and delete with their texts, statuses and bodies,
// collection quotas (database and tenant entries), bits and dimensions the
// engine cannot serve refused before any directory is made, the usage answer,
// and a table of hostile names (traversal, encoded slashes, NUL, the reserved
// tenant "snapshots") after which the data root is byte for byte unchanged.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "common/file.h"
#include "server_process.h"
#include "stores/auth_store.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using test::HttpConn;
using test::ServerProcess;

// The key used for tenant dev requests. auth_store() never adds it, so the 201 answers it receives
// in the table depend on the entries that default_auth_store() supplies.
constexpr char kDev[] = "mivodev";
constexpr char kRoot[] = "rootkey";      // any tenant, every action
constexpr char kNarrow[] = "narrowkey";  // tenant dev, one collection only

// Builds the auth store text from the default entries plus two subjects. "root" has an unset
// tenant, and its admin binding leaves tenant, database and collection unset, which is how kRoot
// reaches tenant tq and the hostile-name rows. "narrow" is tied to tenant dev, and its only
// binding names collection c1.
std::string auth_store() {
  AuthStoreFile f = default_auth_store();
  f.api_keys.push_back({kRoot, "root"});
  f.principals.push_back(Principal{"root", std::nullopt, {}, {"read", "write", "admin"}});
  f.role_bindings.push_back(RoleBinding{"root", std::nullopt, std::nullopt, std::nullopt, {"admin"}});
  f.api_keys.push_back({kNarrow, "narrow"});
  f.principals.push_back(Principal{"narrow", std::string("dev"), {}, {"read", "write"}});
  // The binding is scoped down to collection c1. The table shows this is not enough for a
  // database-level request: creating in dev/db and reading dev/db quota_usage both answer 403.
  f.role_bindings.push_back(RoleBinding{"narrow", std::string("dev"), std::string("db"), std::string("c1"),
                                        {"read", "write"}});
  return auth_store_text(f);
}

// Tenant tq allows one collection per database, so both x and y in the table take one each.
// Database dev/limited allows two collections and carries a disk cap, which quota_usage reports.
// Database dev/zero allows none, so its first create is already over the limit (current=0,
// limit=0).
constexpr char kQuotaStore[] = R"({
  "tenant_quotas": [{"tenant": "tq", "max_collections": 1}],
  "database_quotas": [
    {"tenant": "dev", "database": "limited", "max_collections": 2, "max_disk_bytes": 5000000},
    {"tenant": "dev", "database": "zero", "max_collections": 0}
  ]
})";

class CollectionRoutes : public ::testing::Test {
 protected:
  // Both stores are written into the data root before the server starts. MV_LOCAL_ROOT is the
  // relative name "data", which lines up with root_ as dir_.file("data") under dir_.path(), the
  // directory handed to ServerProcess.
  void SetUp() override {
    root_ = dir_.file("data");
    ASSERT_TRUE(create_dir_all(root_).ok());
    ASSERT_TRUE(write_file(root_ + "/auth_store.json", auth_store()).ok());
    ASSERT_TRUE(write_file(root_ + "/quota_store.json", kQuotaStore).ok());
    port_ = test::free_port();
    server_ = std::make_unique<ServerProcess>(
        dir_.path(), ServerProcess::Env{{"MV_LOCAL_ROOT", "data"}, {"MV_SERVER_ADDR", test::addr_of(port_)}});
    // On a failed start, the server's error output is printed with the assertion.
    ASSERT_TRUE(server_->wait_ready(port_)) << server_->err();
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // Each call opens its own connection and asks the server to close it. Content-Type and
  // Content-Length are sent only with a non-empty body. If no response is read, the default Answer
  // comes back with status 0, which fails any status expectation.
  Answer call(const std::string& method, const std::string& target, const std::string& key,
              const std::string& body = "") {
    HttpConn c(port_);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey " + key + "\r\n";
    if (!body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "Connection: close\r\n\r\n" + body;
    EXPECT_TRUE(c.send(req));
    auto r = c.read_response(false, 20000);
    if (!r) return {};
    return {r->status, r->body};
  }
  // The name is pasted in unescaped, so create_body("c1") gives
  // {"name":"c1","dimension":4,"bits":4}. Callers must write any JSON escapes themselves.
  static std::string create_body(const std::string& name, const std::string& rest = R"("dimension":4,"bits":4)") {
    return R"({"name":")" + name + R"(",)" + rest + "}";
  }

  test::ScratchDir dir_;
  std::string root_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// Answers are compared whole and byte for byte, so field order and the null request_id must match
// exactly. The message is inserted unescaped.
std::string error_body(const char* code, const std::string& message) {
  return std::string(R"({"error":{"code":")") + code + R"(","message":")" + message + R"(","request_id":null}})";
}

// Steps run in order against one server and depend on earlier state. c1 exists before its
// conflicts and is deleted near the end. z is refused many times, then created. dotdir fails once
// and then succeeds.
TEST_F(CollectionRoutes, CreateListDeleteTable) {
  const std::string dev = "/v1/tenants/dev/databases/db/collections";
  const std::string invalid = "invalid_argument";
  // An empty answer means only the status is checked.
  struct Step {
    std::string method;
    std::string target;
    std::string key;
    std::string body;
    int status;
    std::string answer;
  };
  // Traces worth knowing: an omitted seed and metric come back as 42 and "ip". "COSINE" is stored
  // as "cosine". The list is in byte order, so "C2" sorts before "c1". For limited/c, bits 1 still
  // answers 429 rather than 400, so the quota check comes before the bits range check. narrow's
  // create is refused at database scope even though its binding names c1.
  const std::vector<Step> steps = {
      {"POST", dev, kDev, create_body("c1"), 201,
       R"({"tenant":"dev","database":"db","name":"c1","dimension":4,"bits":4,"seed":42,"metric":"ip"})"},
      {"POST", dev, kDev, create_body("c1"), 409,
       error_body("conflict", "collection 'c1' already exists in tenant 'dev' database 'db'")},
      // Sizes the engine cannot serve are refused where the directory would be
      // made: an existing name is still the conflict.
      {"POST", dev, kDev, create_body("c1", R"("dimension":70000,"bits":18)"), 409,
       error_body("conflict", "collection 'c1' already exists in tenant 'dev' database 'db'")},
      {"POST", dev, kDev, create_body("C2", R"("dimension":3,"bits":17,"seed":7,"metric":"COSINE")"), 201,
       R"({"tenant":"dev","database":"db","name":"C2","dimension":3,"bits":17,"seed":7,"metric":"cosine"})"},
      {"POST", dev, kDev, create_body("z", R"("dimension":0,"bits":4)"), 400,
       error_body(invalid.c_str(), "dimension and bits must be greater than 0")},
      {"POST", dev, kDev, create_body("z", R"("dimension":4,"bits":1)"), 400,
       error_body(invalid.c_str(), "bits must be from 2 to 17 (got 1)")},
      {"POST", dev, kDev, create_body("z", R"("dimension":4,"bits":18)"), 400,
       error_body(invalid.c_str(), "bits must be from 2 to 17 (got 18)")},
      {"POST", dev, kDev, create_body("z", R"("dimension":4,"bits":18446744073709551615)"), 400,
       error_body(invalid.c_str(), "bits must be from 2 to 17 (got 18446744073709551615)")},
      // 2^64 is no unsigned 64-bit number: the body reader refuses it first.
      {"POST", dev, kDev, create_body("z", R"("dimension":4,"bits":18446744073709551616)"), 422, ""},
      {"POST", dev, kDev, create_body("z", R"("dimension":65537,"bits":4)"), 400,
       error_body(invalid.c_str(), "dimension must be at most 65536 (got 65537)")},
      {"POST", dev, kDev, create_body("z", R"("dimension":9223372036854775808,"bits":4)"), 400,
       error_body(invalid.c_str(), "dimension must be at most 65536 (got 9223372036854775808)")},
      // The name is still free after every refusal above.
      {"POST", dev, kDev, create_body("z", R"("dimension":2,"bits":2)"), 201,
       R"({"tenant":"dev","database":"db","name":"z","dimension":2,"bits":2,"seed":42,"metric":"ip"})"},
      {"POST", dev, kDev, create_body("dotdir", R"("dimension":4,"bits":4,"metric":"Dot")"), 400,
       error_body(invalid.c_str(), "unsupported metric 'dot'; expected one of: ip, cosine, l2")},
      {"GET", dev, kDev, "", 200, R"({"collections":[{"name":"C2"},{"name":"c1"},{"name":"z"}]})"},
      {"POST", dev, kDev, create_body("dotdir"), 201,
       R"({"tenant":"dev","database":"db","name":"dotdir","dimension":4,"bits":4,"seed":42,"metric":"ip"})"},
      {"POST", dev, kNarrow, create_body("c1"), 403,
       error_body("forbidden", "subject 'narrow' has no write role binding for tenant='dev' database='db'")},
      {"DELETE", dev + "/c1", kDev, "", 200, R"({"deleted":true})"},
      {"DELETE", dev + "/c1", kDev, "", 404,
       error_body("not_found", "collection 'c1' does not exist in tenant 'dev' database 'db'")},
      {"GET", dev, kDev, "", 200, R"({"collections":[{"name":"C2"},{"name":"dotdir"},{"name":"z"}]})"},
      {"GET", "/v1/tenants/dev/databases/none/collections", kDev, "", 200, R"({"collections":[]})"},
      // Collection quotas: a database entry, a limit of 0, a tenant entry per database.
      {"POST", "/v1/tenants/dev/databases/limited/collections", kDev, create_body("a"), 201, ""},
      {"POST", "/v1/tenants/dev/databases/limited/collections", kDev, create_body("b"), 201, ""},
      {"POST", "/v1/tenants/dev/databases/limited/collections", kDev, create_body("c"), 429,
       error_body("quota_exceeded", "collection quota exceeded for tenant='dev' database='limited' (current=2, limit=2)")},
      {"POST", "/v1/tenants/dev/databases/limited/collections", kDev, create_body("c", R"("dimension":4,"bits":1)"),
       429,
       error_body("quota_exceeded", "collection quota exceeded for tenant='dev' database='limited' (current=2, limit=2)")},
      {"POST", "/v1/tenants/dev/databases/zero/collections", kDev, create_body("a"), 429,
       error_body("quota_exceeded", "collection quota exceeded for tenant='dev' database='zero' (current=0, limit=0)")},
      {"POST", "/v1/tenants/tq/databases/x/collections", kRoot, create_body("a"), 201, ""},
      {"POST", "/v1/tenants/tq/databases/x/collections", kRoot, create_body("b"), 429,
       error_body("quota_exceeded", "collection quota exceeded for tenant='tq' database='x' (current=1, limit=1)")},
      {"POST", "/v1/tenants/tq/databases/y/collections", kRoot, create_body("b"), 201, ""},
      // Usage: limits resolved per member, nulls where none applies.
      {"GET", "/v1/tenants/dev/databases/none/quota_usage", kDev, "", 200,
       R"({"tenant":"dev","database":"none","max_collections":null,"max_vectors":null,"max_disk_bytes":null,)"
       R"("max_concurrent_jobs":null,"current_collections":0,"current_vectors":0,"current_disk_bytes":0,)"
       R"("queued_jobs":0,"running_jobs":0})"},
      {"GET", "/v1/tenants/dev/databases/db/quota_usage", kNarrow, "", 403,
       error_body("forbidden", "subject 'narrow' has no read role binding for tenant='dev' database='db'")},
  };
  // The trace names the failing step, and the actual body is printed when the status differs.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.target + " " + s.body);
    const Answer a = call(s.method, s.target, s.key, s.body);
    EXPECT_EQ(a.status, s.status) << a.body;
    // The 422 body and the successful quota creates are checked by status alone.
    if (!s.answer.empty()) {
      EXPECT_EQ(a.body, s.answer);
    }
  }
  // Refused creates made no directory; the failed metric left its empty one,
  // which the later create used.
  EXPECT_FALSE(path_exists(root_ + "/dev/db/c1"));
  // The 429 on dev/zero left no database directory behind.
  EXPECT_FALSE(path_exists(root_ + "/dev/zero"));
  // Only a and b were made in limited; the refused third create made nothing.
  EXPECT_FALSE(path_exists(root_ + "/dev/limited/c"));
  // The refused "Dot" create left the dotdir directory, and the later create wrote its manifest
  // there.
  EXPECT_TRUE(path_exists(root_ + "/dev/db/dotdir/manifest.json"));

  // A missing collection is a 404 on every route that opens one, and the
  // request creates nothing, not even the database directory.
  for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"/add", R"({"ids":["x"],"embeddings":[[1,2,3,4]]})"},
           {"/upsert", R"({"ids":["x"],"embeddings":[[1,2,3,4]]})"},
           {"/delete", R"({"ids":["x"]})"},
           {"/get", R"({"ids":["x"]})"},
           {"/query", R"({"query_embeddings":[[1,2,3,4]]})"}}) {
    // None of the five routes may create the database nodb on the way to the 404.
    const Answer a = call("POST", "/v1/tenants/dev/databases/nodb/collections/nope" + route, kDev, body);
    EXPECT_EQ(a.status, 404) << route;
    EXPECT_EQ(a.body, error_body("not_found", "collection 'nope' does not exist in tenant 'dev' database 'nodb'"))
        << route;
  }
  // Checked once, after all five routes have run.
  EXPECT_FALSE(path_exists(root_ + "/dev/nodb"));

  // limited now holds a and b, so current_collections is 2 against max_collections 2.
  const Answer usage = call("GET", "/v1/tenants/dev/databases/limited/quota_usage", kDev);
  EXPECT_EQ(usage.status, 200);
  // rfind at position 0 can only match at the start, so this is a prefix check. It stops before
  // current_disk_bytes, whose value is not pinned here.
  EXPECT_EQ(usage.body.rfind(R"({"tenant":"dev","database":"limited","max_collections":2,"max_vectors":null,)"
                             R"("max_disk_bytes":5000000,"max_concurrent_jobs":null,"current_collections":2,)"
                             R"("current_vectors":0,"current_disk_bytes":)",
                             0),
            0u)
      << usage.body;
}

// Every regular file and directory below `dir`, with sizes and bytes.
void tree(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
  // A directory that cannot be listed adds nothing below its own entry.
  Result<std::vector<std::string>> names = list_dir(dir);
  if (!names.ok()) return;
  for (const std::string& name : names.value()) {
    const std::string path = join_path(dir, name);
    const std::string r = rel + "/" + name;
    struct stat st {};
    // lstat does not follow links, and an entry whose stat fails is left out of the map.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Directories are keyed with a trailing slash and an empty value, so an empty directory that
      // appears or disappears still changes the map.
      out[r + "/"] = "";
      tree(path, r, out);
    } else {
      Result<std::string> bytes = read_file(path);
      // A file that cannot be read is recorded with a fixed marker, so it can still be compared.
      out[r] = bytes.ok() ? *bytes : "<unreadable>";
    }
  }
}

// After every refused request, the recursive file and directory map of the data root must equal
// the one taken before.
TEST_F(CollectionRoutes, HostileNamesChangeNothing) {
  // A snapshot tree and a collection the requests must not touch.
  ASSERT_TRUE(create_dir_all(root_ + "/snapshots/dev/db/c1/s1").ok());
  ASSERT_TRUE(write_file(root_ + "/snapshots/dev/db/c1/s1/manifest.json", "{}").ok());
  // keep is made through the server so it carries real collection files that a traversal or a
  // delete could reach.
  ASSERT_EQ(call("POST", "/v1/tenants/dev/databases/db/collections", kRoot, create_body("keep")).status, 201);
  std::map<std::string, std::string> before;
  // The snapshot is taken after both fixtures exist, so any write, removal or new directory made
  // by a request shows up in the comparison.
  tree(root_, "", before);

  const std::string tenant_msg = error_body("invalid_argument", "tenant contains invalid characters or path traversal sequences");
  const std::string database_msg =
      error_body("invalid_argument", "database contains invalid characters or path traversal sequences");
  const std::string collection_msg =
      error_body("invalid_argument", "collection contains invalid characters or path traversal sequences");
  // Segments are sent raw, so the server percent-decodes them: %2E%2E becomes "..", %2F becomes
  // "/", %5C becomes "\", and %00 becomes NUL. The snapshots row asks for snapshots/dev/db, which
  // is where the snapshot tree lives.
  struct Case {
    std::string tenant;  // raw path segments
    std::string database;
    std::string collection;  // for delete; also the create body's name (decoded)
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"..", "db", "keep", tenant_msg},
      {"%2E%2E", "db", "keep", tenant_msg},
      {".", "db", "keep", tenant_msg},
      {"a%2Fb", "db", "keep", tenant_msg},
      {"a%5Cb", "db", "keep", tenant_msg},
      {"a%00b", "db", "keep", tenant_msg},
      {"snapshots", "dev", "db", tenant_msg},
      {"dev", "..", "keep", database_msg},
      {"dev", "%2F", "keep", database_msg},
      {"dev", "db", "..", collection_msg},
      {"dev", "db", "%2E", collection_msg},
      {"dev", "db", "a%2F..%2F..", collection_msg},
      {"dev", "db", "a%00", collection_msg},
  };
  for (const Case& c : cases) {
    const std::string base = "/v1/tenants/" + c.tenant + "/databases/" + c.database;
    SCOPED_TRACE(base + " " + c.collection);
    // Only tenant or database rows also test list, usage and create. With a bad collection alone,
    // dev/db is a valid place for those routes.
    const bool tenant_or_db_bad = c.expected != collection_msg;
    if (tenant_or_db_bad) {
      for (const char* route : {"/collections", "/quota_usage"}) {
        const Answer a = call("GET", base + route, kRoot);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body, c.expected);
      }
      // Even with a valid body name, the bad tenant or database must be reported.
      const Answer create = call("POST", base + "/collections", kRoot, create_body("x"));
      EXPECT_EQ(create.status, 400);
      EXPECT_EQ(create.body, c.expected);
    }
    // In the tenant and database rows the collection is "keep", a real collection under dev/db
    // that the delete must not reach.
    const Answer del = call("DELETE", base + "/collections/" + c.collection, kRoot);
    EXPECT_EQ(del.status, 400);
    EXPECT_EQ(del.body, c.expected);
    // The vector routes check the same names the same way.
    const std::vector<std::pair<std::string, std::string>> vector_routes = {
        {"/add", R"({"ids":["x"],"embeddings":[[1,2,3,4]]})"},
        {"/upsert", R"({"ids":["x"],"embeddings":[[1,2,3,4]]})"},
        {"/delete", R"({"ids":["x"]})"},
        {"/get", R"({"ids":["x"]})"},
        {"/query", R"({"query_embeddings":[[1,2,3,4]]})"},
    };
    for (const auto& [route, body] : vector_routes) {
      const Answer a = call("POST", base + "/collections/" + c.collection + route, kRoot, body);
      EXPECT_EQ(a.status, 400) << route;
      EXPECT_EQ(a.body, c.expected) << route;
    }
  }
  // Names in the create body.
  for (const std::string name : {"..", ".", "", "a/b", "a\\\\b", "a\\u0000b"}) {
    SCOPED_TRACE(name);
    const Answer a = call("POST", "/v1/tenants/dev/databases/db/collections", kRoot, create_body(name));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, collection_msg);
  }
  std::map<std::string, std::string> after;
  tree(root_, "", after);
  // Any created, removed or rewritten file or directory fails here.
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace mivo::server
