// Mutated HTTP/1.1 requests through the real session code, in process (so the
// sanitizer build watches the parser, admission and the session loop): bit
// flips, truncations, splices and inflated lengths of valid requests, each on
// its own connection whose send side the client closes afterwards. Whatever
// comes back, the server must stay up and keep answering. Seeded; a failure
// prints its seed and round.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "app/app_state.h"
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

TEST(Http1Fuzz, MutatedRequestsNeverStopTheServer) {
  IoContextPool io(2);
  tcp::acceptor acceptor(io.at(0));
  ASSERT_FALSE(open_listener(acceptor, SocketAddress{false, "127.0.0.1", 0}));
  const int port = acceptor.local_endpoint().port();
  test::ScratchDir root;  // collections the mutated requests create land here
  auto app = std::make_shared<AppState>();
  app->local_root = root.path();
  app->storage_uri = root.path();
  app->collections = std::make_shared<CollectionRegistry>(RegistryOptions{root.path(), root.path()});
  app->auth = std::make_shared<const AuthState>(build_auth_state(default_auth_store()));
  app->quotas = std::make_shared<const QuotaState>();
  app->metrics = std::make_shared<MetricsRegistry>(default_histogram_buckets());
  app->metrics_last_refresh = std::make_shared<MetricsRefresh>();
  app->blocking = std::make_shared<BlockingPool>(2);
  net::co_spawn(io.at(0), accept_loop(acceptor, app, io), net::detached);
  io.start();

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

  io.stop();
}

}  // namespace
}  // namespace mivo::server
