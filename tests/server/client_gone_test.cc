// Requests whose client leaves before their turn, through the real sessions in
// process (so the test can hold a collection's lock and watch its queue, and
// the sanitizer build watches the sessions). Faults caught: a request whose
// client closed or reset its HTTP/1.1 connection, reset its HTTP/2 stream or
// closed its HTTP/2 connection that keeps its place in the lock's queue, or
// whose write is still made once the lock comes free; work queued on the
// blocking pool that starts although its client left; and a client that stays
// (beside one that left, on the same HTTP/2 connection) not getting its
// answer.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "app_test_util.h"
#include "collections/collection_registry.h"
#include "http/blocking_pool.h"
#include "http/io_context_pool.h"
#include "http/listener.h"
#include "server/http2_client_test.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using testing::connect_loopback;
using testing::H2Client;
using testing::read_h1_answer;
using testing::send_all;
using Clock = std::chrono::steady_clock;

const std::string kCollection = "/v1/tenants/dev/databases/db/collections/c";
const H2Client::Headers kJson = {{"authorization", "ApiKey mivodev"}, {"content-type", "application/json"}};

std::string add_body(const std::string& id) {
  return R"({"ids":[")" + id + R"("],"embeddings":[[1,0,0,0]]})";
}
const std::string kQueryBody = R"({"query_embeddings":[[1,0,0,0]],"top_k":1})";

std::string h1_post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n"
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// True once `pred` holds, checked every millisecond for at most five seconds.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs an HTTP/2 client until `until()` holds (or five seconds pass).
bool h2_until(int fd, H2Client& c, const std::function<bool()>& until) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!until()) {
    if (Clock::now() >= deadline) return false;
    (void)testing::h2_exchange(fd, c, until, 5);
  }
  return true;
}

struct Sock {
  explicit Sock(int f) : fd(f) {}
  ~Sock() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Closed with lingering off: the peer gets RST instead of an end of stream.
  void reset() {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    close();
  }
  int fd;
};

class ClientGone : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<AppState>(test_app::app_at(RegistryOptions{root_.path(), root_.path()}));
    // Threads enough for three requests waiting on one lock.
    app_->blocking = std::make_shared<BlockingPool>(4);
    ASSERT_FALSE(open_listener(acceptor_, SocketAddress{false, "127.0.0.1", 0}));
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(io_.at(0), accept_loop(acceptor_, app_, io_), net::detached);
    io_.start();
    const Response created = test_app::send(*app_, "POST", "/v1/tenants/dev/databases/db/collections",
                                            R"({"name":"c","dimension":4,"bits":4})");
    ASSERT_EQ(created.status, 201u) << created.body;
  }
  void TearDown() override {
    app_->blocking->pool().join();  // handlers still running answer while the I/O threads run
    io_.stop();
  }

  CollectionRegistry& registry() { return *app_->collections; }
  uint64_t waiters() { return registry().counters().waiters; }
  // The get answer for `ids` (a JSON array), over HTTP/1.1 and so through
  // the blocking pool: only the ids the collection holds.
  std::string stored(const std::string& ids) {
    Sock s(connect_loopback(port_));
    if (!send_all(s.fd, h1_post(kCollection + "/get", R"({"ids":)" + ids + R"(,"include":["ids"]})"))) return "";
    std::string pending;
    const auto a = read_h1_answer(s.fd, pending);
    return a ? a->body : "";
  }

  test::ScratchDir root_;
  std::shared_ptr<AppState> app_;
  IoContextPool io_{2};
  tcp::acceptor acceptor_{io_.at(0)};
  uint16_t port_ = 0;
};

// The request waits behind a held lock; its client leaves; its place in the
// queue must go while the lock is still held, and its write never happens.
TEST_F(ClientGone, WaiterForTheCollectionLockGivesUpWhenItsClientLeaves) {
  enum class Leave { kClose, kReset, kResetStream, kCloseConnection };
  struct Case {
    const char* name;
    bool http2;
    std::string route;  // "add" or "query"
    Leave leave;
  };
  const Case cases[] = {
      {"HTTP/1.1 add, connection closed", false, "add", Leave::kClose},
      {"HTTP/1.1 add, connection reset", false, "add", Leave::kReset},
      {"HTTP/1.1 query, connection closed", false, "query", Leave::kClose},
      {"HTTP/2 add, stream reset", true, "add", Leave::kResetStream},
      {"HTTP/2 query, stream reset", true, "query", Leave::kResetStream},
      {"HTTP/2 add, connection closed", true, "add", Leave::kCloseConnection},
  };
  std::string ids = "[";
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string id = "gone" + std::to_string(n++);
    ids += (ids.size() > 1 ? ",\"" : "\"") + id + "\"";
    const std::string body = k.route == "add" ? add_body(id) : kQueryBody;
    std::optional<CollectionRegistry::Lease> held =
        registry().acquire({"dev", "db", "c"}, LockMode::kExclusive);
    Sock s(connect_loopback(port_));
    H2Client c;
    if (k.http2) {
      const int32_t stream = c.submit("POST", kCollection + "/" + k.route, kJson, body);
      ASSERT_TRUE(h2_until(s.fd, c, [&] { return waiters() == 1; }));
      if (k.leave == Leave::kResetStream) {
        c.reset(stream);
        ASSERT_TRUE(send_all(s.fd, c.take_output()));
      } else {
        s.close();
      }
    } else {
      ASSERT_TRUE(send_all(s.fd, h1_post(kCollection + "/" + k.route, body)));
      ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
      if (k.leave == Leave::kReset) {
        s.reset();
      } else {
        s.close();
      }
    }
    EXPECT_TRUE(eventually([&] { return waiters() == 0; }));  // while the lock is still held
    held.reset();
  }
  ids += "]";
  // Nothing that waited was written once the lock came free.
  EXPECT_EQ(stored(ids), R"({"ids":[],"metadatas":null,"documents":null})");
}

// Beside a client that leaves, clients that stay get their answers: over
// HTTP/1.1, and over HTTP/2 on the very connection where another stream was
// reset.
TEST_F(ClientGone, ClientsThatStayAreAnswered) {
  std::optional<CollectionRegistry::Lease> held = registry().acquire({"dev", "db", "c"}, LockMode::kExclusive);
  Sock h1(connect_loopback(port_));
  ASSERT_TRUE(send_all(h1.fd, h1_post(kCollection + "/add", add_body("stays1"))));
  ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
  Sock h2(connect_loopback(port_));
  H2Client c;
  const int32_t gone = c.submit("POST", kCollection + "/add", kJson, add_body("gone"));
  const int32_t stays = c.submit("POST", kCollection + "/add", kJson, add_body("stays2"));
  ASSERT_TRUE(h2_until(h2.fd, c, [&] { return waiters() == 3; }));
  c.reset(gone);
  ASSERT_TRUE(send_all(h2.fd, c.take_output()));
  ASSERT_TRUE(eventually([&] { return waiters() == 2; }));
  held.reset();
  std::string pending;
  const auto a = read_h1_answer(h1.fd, pending);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->body, R"({"count":1,"applied":1,"failed":[]})");
  ASSERT_TRUE(h2_until(h2.fd, c, [&] { return c.done(stays); }));
  EXPECT_EQ(c.answers[stays].status, 201);
  EXPECT_EQ(c.answers[stays].body, R"({"count":1,"applied":1,"failed":[]})");
  EXPECT_EQ(c.answers[gone].status, 0);
  EXPECT_EQ(stored(R"(["stays1","gone","stays2"])"),
            R"({"ids":["stays1","stays2"],"metadatas":null,"documents":null})");
}

// Work queued on a busy blocking pool whose client leaves never starts, over
// either protocol; the pool then serves a new client at once.
TEST_F(ClientGone, QueuedWorkOfAClientThatLeftIsNotStarted) {
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    const std::string id = http2 ? "queued2" : "queued1";
    // Every pool thread is taken until the client has left.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> blocked{0};
    for (int i = 0; i < 4; ++i) {
      net::post(app_->blocking->pool(), [released, &blocked] {
        ++blocked;
        released.wait();
      });
    }
    ASSERT_TRUE(eventually([&] { return blocked == 4; }));
    {
      Sock s(connect_loopback(port_));
      if (http2) {
        H2Client c;
        c.submit("POST", kCollection + "/add", kJson, add_body(id));
        ASSERT_TRUE(send_all(s.fd, c.take_output()));
      } else {
        ASSERT_TRUE(send_all(s.fd, h1_post(kCollection + "/add", add_body(id))));
      }
      // Long enough for the request to reach the pool's queue; were it not
      // there yet, it would find its client gone on arrival all the same.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the session sees the end
    release.set_value();
    // The pool serves a new client, and the write was never made.
    EXPECT_EQ(stored(R"([")" + id + R"("])"), R"({"ids":[],"metadatas":null,"documents":null})");
  }
}

}  // namespace
}  // namespace mivo::server
