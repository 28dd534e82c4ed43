// Traversal attempts on the job routes, which reach the snapshot tree: path
// segments (`..`, `%2E%2E`, `%2F`, `%00`, backslashes, the reserved tenant
// "snapshots") on compact, index, snapshot, restore and the job list, and
// snapshot names in the bodies of snapshot and restore ("..", "../../x",
// "a/b", backslashes, NUL). Each is refused with 400 and leaves every file
// under the data root as it was (job_store.json included: no job is
// recorded), so no request can write or replace anything outside its own
// collection's snapshots.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "server_process.h"
#include "stores/auth_store.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using test::HttpConn;
using test::ServerProcess;

// Every path under `dir` with the bytes of its files ("<dir>" for directories).
void tree(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[rel + name] = "<dir>";
      tree(path, rel + name + "/", out);
    } else {
      Result<std::string> bytes = read_file(path);
      out[rel + name] = bytes.ok() ? *bytes : "<unreadable>";
    }
  }
  ::closedir(d);
}

// A key for every tenant, so that the name checks answer rather than the
// tenant binding's 403.
std::string root_key_auth_store() {
  AuthStoreFile f = default_auth_store();
  f.api_keys.push_back({"rootkey", "root"});
  f.principals.push_back(Principal{"root", std::nullopt, {}, {"read", "write", "admin"}});
  f.role_bindings.push_back(RoleBinding{"root", std::nullopt, std::nullopt, std::nullopt, {"admin"}});
  return auth_store_text(f);
}

TEST(HostilePaths, JobRoutesRefuseTraversalAndChangeNothing) {
  test::ScratchDir dir;
  const std::string root = dir.file("data");
  ASSERT_TRUE(create_dir_all(root).ok());
  ASSERT_TRUE(write_file(root + "/auth_store.json", root_key_auth_store()).ok());
  const int port = test::free_port();
  ServerProcess server(dir.path(), {{"MV_LOCAL_ROOT", "data"}, {"MV_SERVER_ADDR", test::addr_of(port)}});
  ASSERT_TRUE(server.wait_ready(port)) << server.err();
  auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
    HttpConn c(port);
    const std::string req = method + " " + target +
                            " HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey rootkey\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    EXPECT_TRUE(c.send(req));
    auto r = c.read_response(false, 20000);
    return r ? r->status : 0;
  };
  const std::string base = "/v1/tenants/dev/databases/db/collections";
  ASSERT_EQ(call("POST", base, R"({"name":"keep","dimension":2,"bits":4})"), 201);
  ASSERT_EQ(call("POST", base + "/keep/add", R"({"ids":["a"],"embeddings":[[1,2]]})"), 201);
  // A snapshot the requests must not touch, taken and finished before the tree is recorded.
  ASSERT_EQ(call("POST", base + "/keep/snapshot", R"({"snapshot_name":"s1"})"), 202);
  for (int i = 0; i < 500; ++i) {
    HttpConn c(port);
    c.send("GET /v1/jobs/job_1 HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey rootkey\r\n\r\n");
    auto r = c.read_response();
    if (r && r->body.find("\"status\":\"succeeded\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::map<std::string, std::string> before;
  tree(root, "", before);
  ASSERT_TRUE(before.count("snapshots/dev/db/keep/s1/manifest.json")) << ::testing::PrintToString(before);

  struct PathCase {
    std::string tenant, database, collection;
  };
  const std::vector<PathCase> paths = {
      {"..", "db", "keep"},        {"%2E%2E", "db", "keep"},   {"snapshots", "dev", "db"},
      {"a%2Fb", "db", "keep"},     {"a%5Cb", "db", "keep"},    {"a%00b", "db", "keep"},
      {"dev", "..", "keep"},       {"dev", "%2F", "keep"},     {"dev", "db", ".."},
      {"dev", "db", "%2E"},        {"dev", "db", "a%2F..%2F..%2Fkeep"}, {"dev", "db", "k%5Ceep"},
  };
  for (const PathCase& p : paths) {
    const std::string target = "/v1/tenants/" + p.tenant + "/databases/" + p.database + "/collections/" + p.collection;
    SCOPED_TRACE(target);
    for (const char* route : {"/compact", "/index", "/snapshot", "/restore"}) {
      EXPECT_EQ(call("POST", target + route, R"({"snapshot_name":"s1"})"), 400) << route;
    }
    EXPECT_EQ(call("GET", target + "/jobs", ""), 400);
  }
  for (const std::string name : {"..", ".", "", "../../x", "a/b", "..\\\\..", "a\\u0000b", "s1/../../keep"}) {
    SCOPED_TRACE(name);
    const std::string body = "{\"snapshot_name\":\"" + name + "\"}";
    EXPECT_EQ(call("POST", base + "/keep/snapshot", body), 400);
    EXPECT_EQ(call("POST", base + "/keep/restore", body), 400);
  }
  std::map<std::string, std::string> after;
  tree(root, "", after);
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace mivo::server
