// Start-up of the real binary: the start line, each fatal step ending with
// exit status 101 and its one line on standard error, the stores a fresh data
// root gets byte for byte, and a second server refused before it touches any
// file (busy port or locked data root); and the port a test gets for its
// server, which no test running beside it is given.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>

#include <utility>
#include <vector>

#include "common/file.h"
#include "server_process.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using test::ServerProcess;

const char kDevStore[] =
    "{\n  \"api_keys\": [\n    {\n      \"key\": \"mivodev\",\n      \"subject\": \"dev-user\"\n    }\n  ],\n"
    "  \"principals\": [\n    {\n      \"subject\": \"dev-user\",\n      \"tenant_id\": \"dev\",\n"
    "      \"roles\": [\n        \"tenant_admin\"\n      ],\n      \"scopes\": [\n        \"admin\",\n"
    "        \"read\",\n        \"write\"\n      ]\n    }\n  ],\n  \"role_bindings\": [\n    {\n"
    "      \"subject\": \"dev-user\",\n      \"tenant\": \"dev\",\n      \"database\": null,\n"
    "      \"collection\": null,\n      \"actions\": [\n        \"admin\",\n        \"read\",\n"
    "        \"write\"\n      ]\n    }\n  ]\n}";
const char kEmptyQuotaStore[] = "{\n  \"tenant_quotas\": [],\n  \"database_quotas\": []\n}";

ServerProcess::Env base_env(const std::string& root, int port) {
  return {{"MV_LOCAL_ROOT", root}, {"MV_SERVER_ADDR", test::addr_of(port)}, {"NO_COLOR", "1"}};
}

TEST(ServerStartup, StartLineAndFreshStores) {
  test::ScratchDir dir;
  const int port = test::free_port();
  ServerProcess::Env env = base_env("data", port);
  env["MV_JOB_WORKERS"] = "+4";
  ServerProcess server(dir.path(), env);
  ASSERT_TRUE(server.wait_ready(port)) << server.err();

  // "<UTC stamp with microseconds>Z  INFO mivo_server: starting mivo server <fields>\n"
  const std::string out = server.out();
  const std::string rest =
      "Z  INFO mivo_server: starting mivo server addr=127.0.0.1:" + std::to_string(port) +
      " auth_store=data/auth_store.json quota_store=data/quota_store.json "
      "job_store=data/job_store.json job_workers=4\n";
  const std::string stamp_shape = "dddd-dd-ddTdd:dd:dd.dddddd";
  ASSERT_EQ(out.size(), stamp_shape.size() + rest.size()) << out;
  for (size_t i = 0; i < stamp_shape.size(); ++i) {
    if (stamp_shape[i] == 'd') {
      EXPECT_TRUE(out[i] >= '0' && out[i] <= '9') << out;
    } else {
      EXPECT_EQ(out[i], stamp_shape[i]) << out;
    }
  }
  EXPECT_EQ(out.substr(stamp_shape.size()), rest);
  EXPECT_EQ(server.err(), "");

  // The development key works against the store just written.
  test::HttpConn c(port);
  ASSERT_TRUE(c.send("GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  // Answering means start-up is over: the stores exist by now (the port
  // accepts connections before they are written).
  Result<std::string> auth = read_file(dir.path() + "/data/auth_store.json");
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(*auth, kDevStore);
  Result<std::string> quota = read_file(dir.path() + "/data/quota_store.json");
  ASSERT_TRUE(quota.ok());
  EXPECT_EQ(*quota, kEmptyQuotaStore);
  Result<std::string> jobs = read_file(dir.path() + "/data/job_store.json");
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ(*jobs, "{\n  \"jobs\": []\n}");
}

TEST(ServerStartup, LogFilterFromEnvironment) {
  struct Case {
    const char* name;
    const char* filter;
    bool start_line;
    const char* stderr_text;
  };
  const Case cases[] = {
      {"bad directive skipped, good one kept", "mivo_server=loud,mivo_server=info", true,
       "ignoring `mivo_server=loud`: error parsing level filter: expected one of \"off\", \"error\", "
       "\"warn\", \"info\", \"debug\", \"trace\", or a number 0-5\n"},
      {"set but empty replaces the default", "", false, ""},
      {"warn hides the info line", "warn", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    const int port = test::free_port();
    ServerProcess::Env env = base_env("data", port);
    env["MV_LOG"] = c.filter;
    ServerProcess server(dir.path(), env);
    ASSERT_TRUE(server.wait_ready(port)) << server.err();
    EXPECT_EQ(server.out().find("starting mivo server") != std::string::npos, c.start_line) << server.out();
    EXPECT_EQ(server.err(), c.stderr_text);
  }
}

TEST(ServerStartup, FatalStepsExit101) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, ServerProcess::Env& env)> setup;
    std::string want_err;  // the whole of standard error, or its beginning when ending in "..."
    bool stores_created;
  };
  const Case cases[] = {
      {"host name as address",
       [](const std::string&, ServerProcess::Env& env) { env["MV_SERVER_ADDR"] = "localhost:8080"; },
       "invalid MV_SERVER_ADDR: invalid socket address syntax\n", false},
      {"address without port",
       [](const std::string&, ServerProcess::Env& env) { env["MV_SERVER_ADDR"] = "127.0.0.1"; },
       "invalid MV_SERVER_ADDR: invalid socket address syntax\n", false},
      {"address not on this machine",
       [](const std::string&, ServerProcess::Env& env) { env["MV_SERVER_ADDR"] = "192.0.2.1:80"; },
       "bind failed: Os { code: 99, kind: AddrNotAvailable, message: \"Cannot assign requested "
       "address\" }\n",
       false},
      {"empty auth store",
       [](const std::string& dir, ServerProcess::Env&) {
         ASSERT_TRUE(create_dir_all(dir + "/data").ok());
         ASSERT_TRUE(write_file(dir + "/data/auth_store.json", "").ok());
       },
       "failed to load auth store: EOF while parsing a value at line 1 column 0\n", false},
      {"auth store without role_bindings",
       [](const std::string& dir, ServerProcess::Env&) {
         ASSERT_TRUE(create_dir_all(dir + "/data").ok());
         ASSERT_TRUE(write_file(dir + "/data/auth_store.json", R"({"api_keys": [], "principals": []})").ok());
       },
       "failed to load auth store: missing field `role_bindings` at line 1 column 34\n", false},
      {"auth store under a file",
       [](const std::string& dir, ServerProcess::Env& env) {
         ASSERT_TRUE(write_file(dir + "/plain", "x").ok());
         env["MV_AUTH_STORE_PATH"] = dir + "/plain/auth_store.json";
       },
       "failed to load auth store: Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }\n",
       false},
      {"negative quota",
       [](const std::string& dir, ServerProcess::Env&) {
         ASSERT_TRUE(create_dir_all(dir + "/data").ok());
         ASSERT_TRUE(write_file(dir + "/data/quota_store.json",
                                R"({"tenant_quotas": [{"tenant": "a", "max_vectors": -1}], "database_quotas": []})")
                         .ok());
       },
       "failed to load quota store: invalid value: integer `-1`, expected u64 at line 1 column 52\n", true},
      {"job record of ten members",
       [](const std::string& dir, ServerProcess::Env&) {
         ASSERT_TRUE(create_dir_all(dir + "/data").ok());
         ASSERT_TRUE(write_file(dir + "/data/job_store.json",
                                R"({"jobs": [["job_1", "compact", "queued", "t", "d", "c", null, "5", null, null]]})")
                         .ok());
       },
       "failed to load job store: invalid length 10, expected struct JobRecord with 13 elements at line 1 "
       "column 78\n",
       true},
      {"job status in capitals",
       [](const std::string& dir, ServerProcess::Env&) {
         ASSERT_TRUE(create_dir_all(dir + "/data").ok());
         ASSERT_TRUE(write_file(dir + "/data/job_store.json",
                                R"({"jobs": [{"job_id": "job_1", "job_type": "compact", "status": "QUEUED"}]})")
                         .ok());
       },
       "failed to load job store: unknown variant `QUEUED`, expected one of `queued`, `running`, `succeeded`, "
       "`failed`, `canceled` at line 1 column 71\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    ServerProcess::Env env = base_env("data", test::free_port());
    c.setup(dir.path(), env);
    ServerProcess server(dir.path(), env);
    EXPECT_EQ(server.wait_exit(), std::optional<int>(101));
    EXPECT_EQ(server.err(), c.want_err);
    EXPECT_EQ(path_exists(dir.path() + "/data/quota_store.json"), c.stores_created);
  }
}

TEST(ServerStartup, LockFileSitsInTheDataRootDirectory) {
  // The data root is a directory, so an empty one is the working directory
  // (where collections go), not the file-system root that the default store
  // paths fall back to. The stores are placed explicitly here.
  struct Case {
    const char* name;
    const char* root;
    const char* lock;  // relative to the working directory
  };
  const Case cases[] = {
      {"plain root", "data", "data/mivo_server.lock"},
      {"empty root", "", "mivo_server.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    const int port = test::free_port();
    ServerProcess::Env env = base_env(c.root, port);
    env["MV_AUTH_STORE_PATH"] = "auth_store.json";
    env["MV_QUOTA_STORE_PATH"] = "quota_store.json";
    ServerProcess server(dir.path(), env);
    ASSERT_TRUE(server.wait_ready(port)) << server.err();
    EXPECT_TRUE(path_exists(dir.path() + "/" + c.lock));
  }
}

// True when this machine can listen on the IPv6 loopback at `port`.
bool ipv6_loopback_usable(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

TEST(ServerStartup, BracketedIpv6LoopbackBinds) {
  const int port = test::free_port();
  if (!ipv6_loopback_usable(port)) GTEST_SKIP() << "no IPv6 loopback here";
  test::ScratchDir dir;
  ServerProcess::Env env = base_env("data", port);
  env["MV_SERVER_ADDR"] = "[::1]:" + std::to_string(port);
  ServerProcess server(dir.path(), env);
  // Connect over IPv6 until it answers.
  bool answered = false;
  for (int i = 0; i < 500 && !answered; ++i) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    answered = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(answered) << server.err();
  EXPECT_NE(server.out().find("addr=[::1]:" + std::to_string(port) + " "), std::string::npos) << server.out();
}

// The port a test gets from free_port() while that test runs: its server
// (binding with SO_REUSEADDR, as mivo_server does) takes it, and no other
// socket is given it, so a test running beside this one never starts its
// server there and never talks to this one's.
TEST(ServerStartup, FreePortIsKeptForItsServer) {
  const int port = test::free_port();
  // The port another socket on 127.0.0.1 ends up bound to; 0 when refused.
  auto bound_port = [](int asked) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(asked));
    int got = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      socklen_t len = sizeof(a);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      got = ntohs(a.sin_port);
    }
    return std::make_pair(fd, got);
  };
  struct Case {
    const char* name;
    int asked;
    int tries;
  };
  const Case cases[] = {
      {"a bind of that port", port, 1},
      // What free_port() in another test does: the kernel picks among the
      // free ports at random, so it is asked many times.
      {"ports the kernel picks", 0, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> fds;
    for (int i = 0; i < c.tries; ++i) {
      const auto [fd, got] = bound_port(c.asked);
      fds.push_back(fd);
      EXPECT_NE(got, port);
    }
    for (int fd : fds) ::close(fd);
  }
  test::ScratchDir dir;
  ServerProcess server(dir.path(), base_env("data", port));
  EXPECT_TRUE(server.wait_ready(port)) << server.err();
}

TEST(ServerStartup, SecondServerIsRefusedBeforeTouchingFiles) {
  test::ScratchDir dir;
  const int port = test::free_port();
  ServerProcess first(dir.path(), base_env("data", port));
  ASSERT_TRUE(first.wait_ready(port)) << first.err();
  // With the store gone, a second server that got past its checks would
  // write it again.
  ASSERT_TRUE(remove_file_if_exists(dir.path() + "/data/quota_store.json").ok());

  {
    // Same data root, same port: the bind fails first.
    ServerProcess second(dir.path(), base_env("data", port));
    EXPECT_EQ(second.wait_exit(), std::optional<int>(101));
    EXPECT_EQ(second.err(),
              "bind failed: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }\n");
  }
  {
    // Same data root, another port: the data root lock refuses it.
    ServerProcess second(dir.path(), base_env("data", test::free_port()));
    EXPECT_EQ(second.wait_exit(), std::optional<int>(101));
    EXPECT_EQ(second.err(),
              "failed to lock data root: data/mivo_server.lock is locked by another running "
              "mivo_server; only one server may use a data root at a time (stop the other one or "
              "set MV_LOCAL_ROOT to another directory)\n");
  }
  EXPECT_FALSE(path_exists(dir.path() + "/data/quota_store.json"));

  // The first one still serves.
  test::HttpConn c(port);
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, R"({"status":"ok"})");

  // Once it is gone the lock is free again.
  first.stop();
  const int port2 = test::free_port();
  ServerProcess third(dir.path(), base_env("data", port2));
  EXPECT_TRUE(third.wait_ready(port2)) << third.err();
}

}  // namespace
}  // namespace mivo::server
