// HTTP/2 serving cost of mivo_server against its own HTTP/1.1 in the same run:
//  - the same two requests as bench_server_http (GET /healthz without a key,
//    GET /metrics with one, which goes through the blocking pool);
//  - HTTP/1.1 keep-alive at 1, 8 and 64 connections (the baseline);
//  - HTTP/2 (prior knowledge, cleartext) with 1 or 64 concurrent streams on
//    1 connection and on 8 connections;
//  - requests/s and p50/p99 latency per cell, and requests/s as a fraction of
//    HTTP/1.1 at the same number of requests in flight (capped at 64, the
//    largest HTTP/1.1 cell). Target: >= 0.80.
// The server runs in this process on its own I/O threads; the load generator
// is a closed loop (each connection or stream sends its next request when the
// answer is in) on threads of its own. Only 127.0.0.1 is used; every cell runs
// for MIVO_BENCH_SECONDS (default 1.5 s) after 0.25 s of warm-up.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "server_load_util.h"

namespace {

using namespace server_load;

struct Target {
  const char* name;
  const char* path;
  bool with_key;
};

// ---- HTTP/2 client: `streams` requests in flight on one connection ----

class H2Load {
 public:
  H2Load(const Target& t, Window w, ConnStats& stats) : target_(t), window_(w), stats_(stats) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Load() { nghttp2_session_del(session_); }
  H2Load(const H2Load&) = delete;
  H2Load& operator=(const H2Load&) = delete;

  net::awaitable<void> run(int port, int streams) {
    auto ex = co_await net::this_coro::executor;
    tcp::socket s(ex);
    boost::system::error_code ec;
    co_await s.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
                             into(ec));
    if (ec) {
      ++stats_.errors;
      co_return;
    }
    s.set_option(tcp::no_delay(true));
    for (int i = 0; i < streams; ++i) submit();
    std::string out;
    char chunk[65536];
    while (in_flight_ > 0 && !failed_) {
      out.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (!out.empty()) {
        co_await net::async_write(s, net::buffer(out), into(ec));
        if (ec) break;
      }
      const size_t n = co_await s.async_read_some(net::buffer(chunk), into(ec));
      if (ec) break;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(chunk), n) < 0) break;
    }
    if (in_flight_ > 0) ++stats_.errors;
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  struct Pending {
    Clock::time_point start;
    int status = 0;
  };

  void submit() {
    const auto now = Clock::now();
    if (now >= window_.until) return;
    static const std::string m = ":method", get = "GET", p = ":path", sch = ":scheme", http = "http",
                             a = ":authority", host = "127.0.0.1", auth = "authorization", key = "ApiKey mivodev";
    const std::string path = target_.path;
    std::vector<nghttp2_nv> nva;
    auto add = [&nva](const std::string& n, const std::string& v) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    add(m, get);
    add(p, path);
    add(sch, http);
    add(a, host);
    if (target_.with_key) add(auth, key);
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    if (id < 0) {
      failed_ = true;
      return;
    }
    pending_[id] = Pending{now, 0};
    ++in_flight_;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto& self = *static_cast<H2Load*>(ud);
    if (namelen == 7 && std::memcmp(name, ":status", 7) == 0) {
      self.pending_[frame->hd.stream_id].status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* ud) {
    auto& self = *static_cast<H2Load*>(ud);
    const auto it = self.pending_.find(id);
    if (it == self.pending_.end()) return 0;
    --self.in_flight_;
    if (error_code != NGHTTP2_NO_ERROR || it->second.status != 200) {
      ++self.stats_.errors;
      self.failed_ = true;
    } else if (it->second.start >= self.window_.measure_from) {
      ++self.stats_.requests;
      self.stats_.latencies_us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - it->second.start).count());
    }
    self.pending_.erase(it);
    if (!self.failed_) self.submit();
    return 0;
  }

  Target target_;
  Window window_;
  ConnStats& stats_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Pending> pending_;
  int in_flight_ = 0;
  bool failed_ = false;
};

net::awaitable<void> h2_conn(int port, Target t, int streams, Window w, ConnStats& stats) {
  auto load = std::make_unique<H2Load>(t, w, stats);
  co_await load->run(port, streams);
}

// ---- cells ----

// `streams` == 0: HTTP/1.1.
Cell run_load(int port, const Target& t, int conns, int streams, double seconds) {
  std::string request = std::string("GET ") + t.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (t.with_key) request += "Authorization: ApiKey mivodev\r\n";
  request += "\r\n";
  return run_closed_loop(conns, seconds, [&](Window w, ConnStats& st) {
    return streams == 0 ? h1_conn(port, request, w, st) : h2_conn(port, t, streams, w, st);
  });
}

}  // namespace

int main() {
  const double seconds = cell_seconds();
  print_header("bench_server_http2", seconds);

  ServerUnderTest mivo;
  listen_on_loopback(mivo);
  net::co_spawn(mivo.pool.at(0), accept_loop(mivo.acceptor, bench_app(), mivo.pool), net::detached);
  mivo.start();

  const Target targets[] = {{"/healthz", "/healthz", false}, {"/metrics (key)", "/metrics", true}};
  std::printf("%-16s %-6s %6s %8s %10s %9s %9s %7s %10s\n", "target", "proto", "conns", "streams", "req/s",
              "p50_us", "p99_us", "errors", "x http1.1");
  uint64_t errors = 0;
  double worst = 1e9;
  for (const Target& t : targets) {
    std::map<int, Cell> h1;
    for (const int conns : {1, 8, 64}) {
      h1[conns] = run_load(mivo.port, t, conns, 0, seconds);
      const Cell& c = h1[conns];
      std::printf("%-16s %-6s %6d %8s %10.0f %9.1f %9.1f %7llu %10.2f\n", t.name, "h1.1", conns, "-", c.rps,
                  c.p50_us, c.p99_us, static_cast<unsigned long long>(c.errors), 1.0);
      errors += c.errors;
    }
    for (const int conns : {1, 8}) {
      for (const int streams : {1, 64}) {
        const Cell c = run_load(mivo.port, t, conns, streams, seconds);
        // Against HTTP/1.1 with as many requests in flight (at most 64).
        const Cell& base = h1[std::min(64, conns * streams)];
        const double ratio = base.rps > 0 ? c.rps / base.rps : 0.0;
        worst = std::min(worst, ratio);
        std::printf("%-16s %-6s %6d %8d %10.0f %9.1f %9.1f %7llu %10.2f\n", t.name, "h2", conns, streams, c.rps,
                    c.p50_us, c.p99_us, static_cast<unsigned long long>(c.errors), ratio);
        errors += c.errors;
      }
    }
  }
  std::printf("lowest HTTP/2 ratio: %.2f (target >= 0.80)\n", worst);
  std::fflush(stdout);
  return errors == 0 ? 0 : 1;
}
