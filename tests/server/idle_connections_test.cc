// A client that opens 1,000 connections and leaves them idle must not lock
// other clients out, neither from /healthz nor from a query (which needs
// descriptors for its collection's files). The server sets no timeouts, so before its descriptor
// handling a server under the usual 1,024 limit stopped accepting for good
// once idle sockets took every descriptor. Two faults are caught:
//   - the soft limit is not raised to the hard one at start (with room in the
//     hard limit, the idle connections would be closed or refused);
//   - out of descriptors, the acceptor stops or spins instead of closing the
//     longest idle connections to make room (/healthz never answers).
// The idle connections are of four kinds: silent, a head that never ends,
// keep-alive after an answered request, and HTTP/2 after the preface.
// Every wait is bounded: connects are non-blocking with a deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using test::ServerProcess;

constexpr int kIdleConnections = 1000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Starts a non-blocking connect; the descriptor, or -1.
int start_connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & events) != 0;
}

bool send_all(int fd, std::string_view bytes, int timeout_ms) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, timeout_ms)) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A request on a new connection: the status line, or "" when the server
// does not answer within the time.
std::string status_line(int port, const std::string& request, int timeout_ms) {
  Fd fd(start_connect(port));
  if (fd.get() < 0 || !wait_for(fd.get(), POLLOUT, timeout_ms)) return "";
  if (!send_all(fd.get(), request, timeout_ms)) return "";
  std::string in;
  char buf[4096];
  while (in.find("\r\n") == std::string::npos) {
    if (!wait_for(fd.get(), POLLIN, timeout_ms)) return "";
    const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n <= 0) return "";
    in.append(buf, static_cast<size_t>(n));
  }
  return in.substr(0, in.find("\r\n"));
}

// True when the server closed the connection (after any answer it sent).
bool closed_by_server(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

const std::string kHealthz = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

// A POST to the collections of tenant dev, database db, followed by `path`.
std::string post(const std::string& path, const std::string& body) {
  return "POST /v1/tenants/dev/databases/db/collections" + path +
         " HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(IdleConnections, ThousandIdleClientsDoNotLockOthersOut) {
  // This process holds the client ends.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2 * kIdleConnections) GTEST_SKIP() << "hard descriptor limit " << own.rlim_max;
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  struct Case {
    const char* name;
    rlim_t soft;
    rlim_t hard;
    bool idle_stay_open;  // room for all: the server closes none of them
  };
  const Case cases[] = {
      {"soft limit below the hard one", 256, 4096, true},
      {"hard limit far below the idle clients", 256, 256, false},
  };
  const std::string idle_bytes[] = {
      "",                                                    // silent
      "GET /healthz HTTP/1.1\r\nHost: x\r\n",                // a head that never ends
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",            // keep-alive, answer left unread
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +      // HTTP/2, empty SETTINGS
          std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    const int port = test::free_port();
    ServerProcess server(dir.path(),
                         {{"MV_LOCAL_ROOT", "data"}, {"MV_SERVER_ADDR", test::addr_of(port)}, {"NO_COLOR", "1"}},
                         std::make_pair(c.soft, c.hard));
    ASSERT_TRUE(server.wait_ready(port)) << server.err();
    ASSERT_EQ(status_line(port, post("", R"({"name":"c","dimension":4,"bits":4})"), 5000), "HTTP/1.1 201 Created");
    ASSERT_EQ(status_line(port, post("/c/add", R"({"ids":["a"],"embeddings":[[1,0,0,0]]})"), 5000),
              "HTTP/1.1 201 Created");

    // A server that stops accepting leaves connects hanging: the whole phase
    // has one deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto left_ms = [&] {
      return static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       deadline - std::chrono::steady_clock::now()).count()));
    };
    std::vector<Fd> idle;
    for (int i = 0; i < kIdleConnections && left_ms() > 0; ++i) {
      // In batches the listen backlog (128) holds: past it the kernel drops
      // the SYN, and the client retries a second later.
      if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Fd fd(start_connect(port));
      if (fd.get() < 0) continue;
      const std::string& bytes = idle_bytes[i % 4];
      if (!wait_for(fd.get(), POLLOUT, left_ms())) continue;
      if (!bytes.empty() && !send_all(fd.get(), bytes, left_ms())) continue;
      idle.push_back(std::move(fd));
    }

    // Other clients are still served, more than once, and a query still finds
    // descriptors to open its collection with.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status_line(port, kHealthz, 5000), "HTTP/1.1 200 OK") << "try " << i;
    EXPECT_EQ(status_line(port, post("/c/query", R"({"query_embeddings":[[1,0,0,0]],"top_k":1})"), 5000),
              "HTTP/1.1 200 OK");

    size_t closed = 0;
    for (const Fd& fd : idle) closed += closed_by_server(fd.get()) ? 1 : 0;
    if (c.idle_stay_open) {
      EXPECT_EQ(idle.size(), static_cast<size_t>(kIdleConnections));
      EXPECT_EQ(closed, 0u);
    }
  }
}

}  // namespace
}  // namespace mivo::server
