// HTTP/1.1 serving cost of mivo_server, measured in one run against a minimal
// Beast server (the baseline: read a request, answer a fixed 15-byte JSON
// body) on the same machine, thread counts and load generator:
//  - GET /healthz (no authentication) and GET /metrics with an API key (the
//    authenticated road, through the blocking pool), keep-alive HTTP/1.1 on
//    loopback at 1, 8 and 64 connections;
//  - requests/s and p50/p99 latency per cell, and requests/s as a fraction of
//    the baseline at the same connection count (target: >= 0.70). The
//    /metrics page is a few KiB, so it is compared with the baseline serving
//    a body of the same length (target "/big"), not the 15-byte one.
// Then the memory a connection makes the server hold when it streams a chunked
// body's metadata without end: a chunk-size line that never gets its CRLF, and
// a trailer section that never gets its empty line (--- 64 MiB each, in 1 MiB
// sends, on one connection). Per server: the bytes the server took before it
// stopped reading, and its process's RSS growth with the connection still
// open, mivo's beside the baseline's (which buffers it all).
// The servers run in this process on their own I/O threads; the load
// generator is a closed loop (each connection sends its next request when the
// answer is in) on threads of its own. Only 127.0.0.1 is used; every cell
// runs for a fixed time (MIVO_BENCH_SECONDS, default 1.5 s, after 0.25 s of
// warm-up).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "loopback_util.h"
#include "server_load_util.h"

namespace {

using namespace server_load;
using bench_loopback::load_average;

constexpr char kHealthBody[] = R"({"status":"ok"})";

// ---- the baseline: a minimal Beast keep-alive server ----

// The body the baseline answers for "/big": as long as the /metrics page.
std::string g_big_body;

net::awaitable<void> minimal_session(beast::tcp_stream stream) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request<http::string_body> req;
    co_await http::async_read(stream, buffer, req, into(ec));
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = req.target() == "/big" ? g_big_body : std::string(kHealthBody);
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    co_await http::async_write(stream, res, into(ec));
    if (ec || !req.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

net::awaitable<void> minimal_accept(tcp::acceptor& acceptor, IoContextPool& pool) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(pool.next(), into(ec));
    if (ec) co_return;
    auto ex = s.get_executor();
    net::co_spawn(ex, minimal_session(beast::tcp_stream(std::move(s))), net::detached);
  }
}

Cell run_load(int port, const std::string& request, int conns, double seconds) {
  return run_closed_loop(conns, seconds, [&](Window w, ConnStats& st) { return h1_conn(port, request, w, st); });
}

// The process's resident set, in bytes.
size_t rss_bytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

struct Held {
  size_t accepted = 0;  // bytes of the stream the server took before it stopped reading
  long long rss_growth = 0;
};

// Sends `head` and then `stream_bytes` of filler after `lead` on one
// connection, and measures the RSS growth while the connection is still open.
Held stream_metadata(int port, const std::string& head, const std::string& lead, size_t stream_bytes) {
  Held h;
  const int fd = bench_loopback::connect_to(port);
  if (fd < 0) return h;
  const timeval timeout{2, 0};  // a server that stops reading without closing ends the stream too
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  const size_t before = rss_bytes();
  const std::string start = head + lead;
  ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  const std::string piece(1 << 20, 'y');
  while (h.accepted < stream_bytes) {
    const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    h.accepted += static_cast<size_t>(n);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the server parse what it took
  h.rss_growth = static_cast<long long>(rss_bytes()) - static_cast<long long>(before);
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the session ends and frees what it held
  return h;
}

}  // namespace

int main() {
  const double seconds = cell_seconds();
  print_header("bench_server_http", seconds);

  auto app = bench_app();
  g_big_body.assign(app->metrics->render().size(), 'm');

  ServerUnderTest minimal;
  listen_on_loopback(minimal);
  net::co_spawn(minimal.pool.at(0), minimal_accept(minimal.acceptor, minimal.pool), net::detached);
  minimal.start();

  ServerUnderTest mivo;
  listen_on_loopback(mivo);
  net::co_spawn(mivo.pool.at(0), accept_loop(mivo.acceptor, app, mivo.pool), net::detached);
  mivo.start();

  const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string big = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string metrics =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ApiKey mivodev\r\n\r\n";

  std::printf("metrics page: %zu bytes\n", g_big_body.size());
  std::printf("%-22s %6s %10s %9s %9s %8s %14s\n", "target", "conns", "req/s", "p50_us", "p99_us",
              "errors", "x baseline");
  uint64_t errors = 0;
  for (int conns : {1, 8, 64}) {
    const Cell base = run_load(minimal.port, health, conns, seconds);
    const Cell base_big = run_load(minimal.port, big, conns, seconds);
    const Cell h = run_load(mivo.port, health, conns, seconds);
    const Cell m = run_load(mivo.port, metrics, conns, seconds);
    auto row = [&](const char* name, const Cell& c, const Cell& baseline) {
      std::printf("%-22s %6d %10.0f %9.1f %9.1f %8llu %14.2f\n", name, conns, c.rps, c.p50_us, c.p99_us,
                  static_cast<unsigned long long>(c.errors), baseline.rps > 0 ? c.rps / baseline.rps : 0.0);
      errors += c.errors;
    };
    row("beast-minimal 15 B", base, base);
    row("beast-minimal page", base_big, base_big);
    row("mivo /healthz", h, base);
    row("mivo /metrics (key)", m, base_big);
  }

  constexpr size_t kStream = 64 << 20;
  const std::string chunked_head =
      "POST /v1/tenants/dev/databases/db/collections HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: ApiKey mivodev\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::printf("\nendless chunk metadata, %zu MiB streamed on one connection  load average %.1f\n", kStream >> 20,
              load_average());
  std::printf("%-22s %-16s %14s %16s %12s\n", "server", "stream", "taken_MiB", "rss_growth_MiB", "x baseline");
  for (const auto& [mode, lead] : {std::pair<const char*, std::string>{"chunk-size line", "1;x="},
                                   {"trailer section", "0\r\nX-Trailer: "}}) {
    const Held base = stream_metadata(minimal.port, chunked_head, lead, kStream);
    const Held ours = stream_metadata(mivo.port, chunked_head, lead, kStream);
    auto row = [&](const char* name, const Held& held) {
      std::printf("%-22s %-16s %14.1f %16.1f %12.3f\n", name, mode, held.accepted / 1048576.0,
                  held.rss_growth / 1048576.0,
                  base.rss_growth > 0 ? static_cast<double>(held.rss_growth) / static_cast<double>(base.rss_growth)
                                      : 0.0);
    };
    row("beast-minimal", base);
    row("mivo", ours);
  }
  std::fflush(stdout);
  return errors == 0 ? 0 : 1;
}
