// The watch an HTTP/1.1 session keeps on its socket while a request's handler
// runs. Faults caught: a client that closed or reset its connection not
// noticed (its work would still run); a client that is there (silent, or
// already sending its next request) taken for gone; bytes of a next request
// taken off the socket by the watch; a watch that touches the socket after it
// ended.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>

#include <boost/asio/read.hpp>

#include "http/asio.h"
#include "http/client_watch.h"

namespace mivo::server {
namespace {

using Clock = std::chrono::steady_clock;

// A connected pair on loopback: the server's end as an Asio socket, the
// client's as a plain descriptor.
struct Pair {
  net::io_context ioc{1};
  tcp::socket server{ioc};
  int client = -1;

  Pair() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(acceptor.local_endpoint().port());
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    acceptor.accept(server);
  }
  ~Pair() {
    if (client >= 0) ::close(client);
  }

  // Runs the context until `gone` stops or `limit` passes.
  void run_until(const std::stop_source& gone, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!gone.stop_requested() && Clock::now() < deadline) ioc.run_one_for(std::chrono::milliseconds(5));
  }
};

TEST(ClientWatch, TellsAClientThatLeftFromOneThatIsThere) {
  struct Case {
    const char* name;
    void (*act)(int& client);
    bool gone;
    std::string left_to_read;  // what the session must still find on the socket
  };
  const Case cases[] = {
      {"closes",
       [](int& c) {
         ::close(c);
         c = -1;
       },
       true, ""},
      {"resets",
       [](int& c) {
         const linger now{1, 0};  // a close with lingering off sends RST
         ::setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
         ::close(c);
         c = -1;
       },
       true, ""},
      {"shuts down its sending side", [](int& c) { ::shutdown(c, SHUT_WR); }, true, ""},
      {"sends its next request", [](int& c) { (void)::send(c, "GET / HTTP/1.1\r\n", 16, 0); }, false,
       "GET / HTTP/1.1\r\n"},
      {"stays silent", [](int&) {}, false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Pair p;
    std::stop_source gone;
    {
      const ClientWatch watch(p.server, gone);
      k.act(p.client);
      p.run_until(gone, std::chrono::milliseconds(k.gone ? 5000 : 100));
      EXPECT_EQ(gone.stop_requested(), k.gone);
    }
    // The ended watch's wait completes without touching anything.
    p.ioc.restart();
    p.ioc.poll();
    EXPECT_EQ(gone.stop_requested(), k.gone);
    if (!k.left_to_read.empty()) {
      std::string got(k.left_to_read.size(), '\0');
      boost::system::error_code ec;
      net::read(p.server, net::buffer(got), ec);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(got, k.left_to_read);
    }
  }
}

}  // namespace
}  // namespace mivo::server
