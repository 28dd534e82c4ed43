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
// The servers run in this process on their own I/O threads; the load
// generator is a closed loop (each connection sends its next request when the
// answer is in) on threads of its own. Only 127.0.0.1 is used; every cell
// runs for a fixed time (MIVO_BENCH_SECONDS, default 1.5 s, after 0.25 s of
// warm-up).
#include <cstdio>
#include <string>

#include "server_load_util.h"

namespace {

using namespace server_load;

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
  std::fflush(stdout);
  return errors == 0 ? 0 : 1;
}
