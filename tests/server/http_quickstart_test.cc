// examples/http_quickstart.py against a started server: the example a new
// user runs first must keep working as the routes change. It runs with the
// standard library only, so a plain python3 is enough.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "server_process.h"
#include "test_support.h"

namespace mivo::server {
namespace {

// Runs `command` through the shell; its output (stdout and whatever the
// command sends there) in `out`, true when it exited with 0.
bool run_shell(const std::string& command, std::string& out) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(HttpQuickstart, RunsToTheEndAgainstTheServer) {
  test::ScratchDir dir;
  const int port = test::free_port();
  test::ServerProcess server(dir.path(), {{"MV_LOCAL_ROOT", "data"}, {"MV_SERVER_ADDR", test::addr_of(port)}});
  ASSERT_TRUE(server.wait_ready(port)) << server.err();

  const std::string command = "MIVO_URL=http://127.0.0.1:" + std::to_string(port) + " python3 " +
                              MIVO_HTTP_QUICKSTART + " 2>&1";
  std::string out;
  ASSERT_TRUE(run_shell(command, out)) << out;
  for (const char* expected : {"added 3000 vectors", "among the red ones", ": succeeded",
                               "through the graph index",
                               "mivo_vectors_total{tenant=\"dev\",database=\"demo\",collection=\"quickstart\"} 3000"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
}

// The server is found by the example's own MIVO_URL first, else by the
// server's MV_SERVER_ADDR, so one environment starts both.
TEST(HttpQuickstart, FindsTheServerByEitherVariable) {
  struct Case {
    const char* name;
    const char* env;  // assignments before python3; both variables are unset first
    const char* url;
  };
  const Case cases[] = {
      {"neither", "", "http://127.0.0.1:8080"},
      {"url", "MIVO_URL=http://10.0.0.1:9000", "http://10.0.0.1:9000"},
      {"server_addr", "MV_SERVER_ADDR=10.0.0.2:9001", "http://10.0.0.2:9001"},
      {"url_first", "MIVO_URL=http://10.0.0.1:9000 MV_SERVER_ADDR=10.0.0.2:9001", "http://10.0.0.1:9000"},
      {"empty_url", "MIVO_URL= MV_SERVER_ADDR=10.0.0.2:9001", "http://10.0.0.2:9001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loads the example as a module (its main does not run) and prints URL.
    const std::string command = std::string("env -u MIVO_URL -u MV_SERVER_ADDR ") + c.env +
                                " python3 -c 'import importlib.util as u, sys; s = u.spec_from_file_location(\"q\", "
                                "sys.argv[1]); m = u.module_from_spec(s); s.loader.exec_module(m); print(m.URL)' " +
                                MIVO_HTTP_QUICKSTART + " 2>&1";
    std::string out;
    ASSERT_TRUE(run_shell(command, out)) << out;
    EXPECT_EQ(out, std::string(c.url) + "\n");
  }
}

}  // namespace
}  // namespace mivo::server
