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
#include <fstream>
#include <utility>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "asio.h"
#include "auth_store.h"
#include "blocking_pool.h"
#include "listener.h"
#include "metrics.h"
#include "quota_store.h"
#include "socket_address.h"

namespace {

using namespace mivo::server;
using Clock = std::chrono::steady_clock;

constexpr int kServerThreads = 4;
constexpr int kClientThreads = 4;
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

net::awaitable<void> minimal_accept(tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(
        net::make_strand(static_cast<net::io_context&>(acceptor.get_executor().context())), into(ec));
    if (ec) co_return;
    auto ex = s.get_executor();
    net::co_spawn(ex, minimal_session(beast::tcp_stream(std::move(s))), net::detached);
  }
}

// ---- one server on its own threads ----

struct ServerUnderTest {
  net::io_context ioc{kServerThreads};
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  int port = 0;

  void start() {
    for (int i = 0; i < kServerThreads; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~ServerUnderTest() {
    ioc.stop();
    for (std::thread& t : threads) t.join();
  }
};

void listen_on_loopback(ServerUnderTest& s) {
  SocketAddress addr{false, "127.0.0.1", 0};
  if (open_listener(s.acceptor, addr)) {
    std::fprintf(stderr, "bind failed\n");
    std::exit(1);
  }
  s.port = s.acceptor.local_endpoint().port();
}

std::shared_ptr<AppState> bench_app() {
  auto app = std::make_shared<AppState>();
  app->auth = std::make_shared<const AuthState>(build_auth_state(default_auth_store()));
  app->quotas = std::make_shared<const QuotaState>();
  app->metrics = std::make_shared<MetricsRegistry>(default_histogram_buckets());
  // A few series, so /metrics renders a realistic page.
  for (int i = 0; i < 8; ++i) {
    const MetricLabels l = {{"tenant", "dev"}, {"database", "db"}, {"collection", "c" + std::to_string(i)}};
    app->metrics->increment_counter(kSearchRequestsTotal, l, 100 + i);
    app->metrics->record_histogram(kSearchLatencySeconds, l, 0.002 * i);
    app->metrics->set_gauge(kVectorsTotal, l, 1000.0 * i);
  }
  app->metrics_last_refresh = std::make_shared<MetricsRefresh>();
  app->blocking = std::make_shared<BlockingPool>(BlockingPool::default_threads());
  return app;
}

// ---- the load generator ----

struct ConnStats {
  uint64_t requests = 0;
  uint64_t errors = 0;
  std::vector<double> latencies_us;
};

// Reads one response; false on error or a malformed answer.
net::awaitable<bool> read_response(tcp::socket& s, std::string& buf, int& status) {
  boost::system::error_code ec;
  char chunk[8192];
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    const size_t n = co_await s.async_read_some(net::buffer(chunk), into(ec));
    if (ec) co_return false;
    buf.append(chunk, n);
  }
  status = std::atoi(buf.c_str() + 9);
  size_t length = 0;
  const size_t cl = buf.find("Content-Length: ");
  if (cl != std::string::npos && cl < head_end) length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
  const size_t total = head_end + 4 + length;
  while (buf.size() < total) {
    const size_t n = co_await s.async_read_some(net::buffer(chunk), into(ec));
    if (ec) co_return false;
    buf.append(chunk, n);
  }
  buf.erase(0, total);
  co_return true;
}

net::awaitable<void> client_conn(int port, std::string request, Clock::time_point measure_from,
                                 Clock::time_point until, ConnStats& stats) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  co_await s.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
                           into(ec));
  if (ec) {
    ++stats.errors;
    co_return;
  }
  s.set_option(tcp::no_delay(true));
  std::string buf;
  for (;;) {
    const auto t0 = Clock::now();
    if (t0 >= until) break;
    co_await net::async_write(s, net::buffer(request), into(ec));
    int status = 0;
    if (ec || !co_await read_response(s, buf, status) || status != 200) {
      ++stats.errors;
      break;
    }
    const auto t1 = Clock::now();
    if (t0 >= measure_from) {
      ++stats.requests;
      stats.latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  s.shutdown(tcp::socket::shutdown_both, ec);
}

struct Cell {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t errors = 0;
};

Cell run_load(int port, const std::string& request, int conns, double seconds) {
  net::io_context ioc(kClientThreads);
  std::vector<ConnStats> stats(static_cast<size_t>(conns));
  const auto start = Clock::now();
  const auto measure_from = start + std::chrono::milliseconds(250);
  const auto until = measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < conns; ++i) {
    stats[static_cast<size_t>(i)].latencies_us.reserve(1 << 16);
    net::co_spawn(net::make_strand(ioc), client_conn(port, request, measure_from, until, stats[static_cast<size_t>(i)]),
                  net::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  for (std::thread& t : threads) t.join();
  Cell c;
  std::vector<double> all;
  uint64_t total = 0;
  for (const ConnStats& s : stats) {
    total += s.requests;
    c.errors += s.errors;
    all.insert(all.end(), s.latencies_us.begin(), s.latencies_us.end());
  }
  c.rps = static_cast<double>(total) / seconds;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    c.p50_us = all[all.size() / 2];
    c.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return c;
}

std::string cpu_model() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

}  // namespace

int main() {
  double seconds = 1.5;
  if (const char* s = std::getenv("MIVO_BENCH_SECONDS")) seconds = std::max(0.2, std::atof(s));
#ifdef NDEBUG
  const char* asserts = "off";
#else
  const char* asserts = "on";
#endif
  std::printf("bench_server_http  cpu=%s  asserts=%s  server_threads=%d  client_threads=%d  seconds=%.2f\n",
              cpu_model().c_str(), asserts, kServerThreads, kClientThreads, seconds);
#ifndef NDEBUG
  std::printf("WARNING: built with assertions on; figures are not representative\n");
#endif

  auto app = bench_app();
  g_big_body.assign(app->metrics->render().size(), 'm');

  ServerUnderTest minimal;
  listen_on_loopback(minimal);
  net::co_spawn(minimal.ioc, minimal_accept(minimal.acceptor), net::detached);
  minimal.start();

  ServerUnderTest mivo;
  listen_on_loopback(mivo);
  net::co_spawn(mivo.ioc, accept_loop(mivo.acceptor, app), net::detached);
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
