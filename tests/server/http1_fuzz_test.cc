// Mutated HTTP/1.1 requests through the real session code, in process (so the
// sanitizer build watches the parser, admission and the session loop): bit
// flips, truncations, splices and inflated lengths of valid requests, each on
// its own connection whose send side the client closes afterwards. Whatever
// comes back, the server must stay up and keep answering. Seeded; a failure
// prints its seed and round. Beside them, chunked bodies sent one byte per
// segment: Beast 1.74 asserts (aborting this build) on a body whose first
// chunk is the last one when that chunk arrives in pieces.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "app_test_util.h"
#include "base/app_state.h"
#include "collections/collection_registry.h"
#include "http/asio.h"
#include "http/blocking_pool.h"
#include "http/io_context_pool.h"
#include "http/listener.h"
#include "server/fuzz/fuzz_driver.h"
#include "server_process.h"
#include "test_support.h"

namespace mivo::server {
namespace {

const std::vector<std::string> kSeeds = {
    "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
    "HEAD /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\nX-Request-Id: r\r\n\r\n",
    "POST /v1/tenants/dev/databases/db/collections HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n"
    "Content-Type: application/json\r\nContent-Length: 38\r\n\r\n{\"name\":\"c\",\"dimension\":4,\"bits\":4}  ",
    "POST /v1/tenants/dev/databases/db/collections/c/query HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n"
    "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
    "5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n",
    "PUT /v1/jobs/j%2F1/cancel HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabcGET /healthz HTTP/1.1\r\n\r\n",
};

// The server's listener and sessions on a loopback port, in this process.
class InProcessServer {
 public:
  InProcessServer() : io_(2), acceptor_(io_.at(0)) {
    EXPECT_FALSE(open_listener(acceptor_, SocketAddress{false, "127.0.0.1", 0}));
    port_ = acceptor_.local_endpoint().port();
    // Collections the requests create land in root_.
    auto app = std::make_shared<AppState>(test_app::app_at(RegistryOptions{root_.path(), root_.path()}));
    app->blocking = std::make_shared<BlockingPool>(2);
    net::co_spawn(io_.at(0), accept_loop(acceptor_, app, io_), net::detached);
    io_.start();
  }
  ~InProcessServer() { io_.stop(); }
  int port() const { return port_; }

 private:
  test::ScratchDir root_;
  IoContextPool io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
};

TEST(Http1Fuzz, MutatedRequestsNeverStopTheServer) {
  InProcessServer server;
  const int port = server.port();

  const uint64_t seed = 20261212;
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 4000; ++round) {
    std::string bytes = kSeeds[rng() % kSeeds.size()];
    const int mutations = 1 + static_cast<int>(rng() % 3);
    for (int m = 0; m < mutations; ++m) test::mutate_input(bytes, kSeeds, rng);
    test::HttpConn c(port);
    ASSERT_TRUE(c.connected()) << "seed " << seed << " round " << round;
    c.send(bytes);
    c.shutdown_send();
    c.closed_by_peer(2000);  // whatever the answers, the server ends the connection
  }

  test::HttpConn check(port);
  ASSERT_TRUE(check.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = check.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST(Http1Fuzz, ChunkedBodiesByteByByteThroughTheSession) {
  InProcessServer server;
  const std::string head =
      "POST /v1/tenants/dev/databases/db/collections HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string empty_json = "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0";
  const std::string missing_name =
      "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2";
  struct Case {
    const char* name;
    std::string chunks;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"empty body", "0\r\n\r\n", 400, empty_json},
      {"empty body, two zeros and an extension", "00;a=b\r\n\r\n", 400, empty_json},
      {"empty body with a trailer", "0\r\nT: v\r\n\r\n", 400, empty_json},
      {"two chunks and a trailer", "1\r\n{\r\n1;a=\"b\"\r\n}\r\n0\r\nT: v\r\n\r\n", 422, missing_name},
      {"bad chunk", "1\r\n{}\r\n0\r\n\r\n", 400, "Failed to buffer the request body: bad chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpConn conn(server.port());
    ASSERT_TRUE(conn.connected());
    conn.no_delay();
    ASSERT_TRUE(conn.send(head));
    for (const char byte : c.chunks) {
      ASSERT_TRUE(conn.send(std::string_view(&byte, 1)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a read for each byte, mostly
    }
    auto r = conn.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (r->header("connection") == std::optional<std::string>("close")) continue;
    // The connection goes on after a body read whole.
    ASSERT_TRUE(conn.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = conn.read_response();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 200);
  }
}

}  // namespace
}  // namespace mivo::server
