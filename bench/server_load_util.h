// Pieces shared by bench_server_http and bench_server_http2: a server on its
// own I/O threads bound to a loopback port, an AppState with a realistic
// /metrics page, and a closed-loop load generator (each connection sends its
// next request when the answer is in) that sums a cell into requests/s and
// p50/p99 latency.
#pragma once

#include <utility>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>

#include "base/app_state.h"
#include "base/metrics.h"
#include "http/asio.h"
#include "http/blocking_pool.h"
#include "http/io_context_pool.h"
#include "http/listener.h"
#include "http/socket_address.h"
#include "stores/auth_store.h"
#include "stores/quota_store.h"

namespace server_load {

using namespace mivo::server;
using Clock = std::chrono::steady_clock;

constexpr int kServerThreads = 4;
constexpr int kClientThreads = 4;

// ---- one server on its own threads ----

// One I/O thread per context, as mivo_server runs; the acceptor on context 0.
struct ServerUnderTest {
  IoContextPool pool{kServerThreads};
  tcp::acceptor acceptor{pool.at(0)};
  int port = 0;

  void start() { pool.start(); }
  ~ServerUnderTest() { pool.stop(); }
};

inline void listen_on_loopback(ServerUnderTest& s) {
  SocketAddress addr{false, "127.0.0.1", 0};
  if (open_listener(s.acceptor, addr)) {
    std::fprintf(stderr, "bind failed\n");
    std::exit(1);
  }
  s.port = s.acceptor.local_endpoint().port();
}

inline std::shared_ptr<AppState> bench_app() {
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

// Requests sent before `measure_from` warm up and are not counted; none is
// sent after `until`.
struct Window {
  Clock::time_point measure_from;
  Clock::time_point until;
};

struct Cell {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t errors = 0;
};

// Reads one HTTP/1.1 response; false on error or a malformed answer.
inline net::awaitable<bool> read_h1_response(tcp::socket& s, std::string& buf, int& status) {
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

// One keep-alive HTTP/1.1 connection with one request in flight, sending
// the requests in turn from `first` on; an answer other than `status` ends it
// as an error.
inline net::awaitable<void> h1_conn_cycle(int port, std::shared_ptr<const std::vector<std::string>> requests,
                                          size_t first, int expected_status, Window w, ConnStats& stats) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  co_await s.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), into(ec));
  if (ec) {
    ++stats.errors;
    co_return;
  }
  s.set_option(tcp::no_delay(true));
  std::string buf;
  for (size_t i = first;; ++i) {
    const auto t0 = Clock::now();
    if (t0 >= w.until) break;
    co_await net::async_write(s, net::buffer((*requests)[i % requests->size()]), into(ec));
    int status = 0;
    if (ec || !co_await read_h1_response(s, buf, status) || status != expected_status) {
      ++stats.errors;
      break;
    }
    if (t0 >= w.measure_from) {
      ++stats.requests;
      stats.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  s.shutdown(tcp::socket::shutdown_both, ec);
}

// The same request over and over, answered 200.
inline net::awaitable<void> h1_conn(int port, std::string request, Window w, ConnStats& stats) {
  auto requests = std::make_shared<const std::vector<std::string>>(1, std::move(request));
  co_await h1_conn_cycle(port, std::move(requests), 0, 200, w, stats);
}

// Runs `conns` connections for 0.25 s of warm-up and then `seconds`, on
// kClientThreads threads. `connect(w, stats)` returns the coroutine of one
// connection.
template <class Connect>
Cell run_closed_loop(int conns, double seconds, Connect connect) {
  net::io_context ioc(kClientThreads);
  std::vector<ConnStats> stats(static_cast<size_t>(conns));
  Window w;
  w.measure_from = Clock::now() + std::chrono::milliseconds(250);
  w.until = w.measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (ConnStats& st : stats) {
    st.latencies_us.reserve(1 << 16);
    net::co_spawn(net::make_strand(ioc), connect(w, st), net::detached);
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

// ---- the report ----

inline std::string cpu_model() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

// Seconds per cell: MIVO_BENCH_SECONDS, default 1.5, at least 0.2.
inline double cell_seconds() {
  double seconds = 1.5;
  if (const char* s = std::getenv("MIVO_BENCH_SECONDS")) seconds = std::max(0.2, std::atof(s));
  return seconds;
}

inline void print_header(const char* name, double seconds) {
#ifdef NDEBUG
  const char* asserts = "off";
#else
  const char* asserts = "on";
#endif
  std::printf("%s  cpu=%s  asserts=%s  server_threads=%d  client_threads=%d  seconds=%.2f\n", name,
              cpu_model().c_str(), asserts, kServerThreads, kClientThreads, seconds);
#ifndef NDEBUG
  std::printf("WARNING: built with assertions on; figures are not representative\n");
#endif
}

}  // namespace server_load
