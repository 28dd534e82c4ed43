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

TEST(HttpQuickstart, RunsToTheEndAgainstTheServer) {
  test::ScratchDir dir;
  const int port = test::free_port();
  test::ServerProcess server(dir.path(), {{"MV_LOCAL_ROOT", "data"}, {"MV_SERVER_ADDR", test::addr_of(port)}});
  ASSERT_TRUE(server.wait_ready(port)) << server.err();

  const std::string command = "MIVO_URL=http://127.0.0.1:" + std::to_string(port) + " python3 " +
                              MIVO_HTTP_QUICKSTART + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* expected : {"added 3000 vectors", "among the red ones", ": succeeded",
                               "through the graph index",
                               "mivo_vectors_total{tenant=\"dev\",database=\"demo\",collection=\"quickstart\"} 3000"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
}

}  // namespace
}  // namespace mivo::server
