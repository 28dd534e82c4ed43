// What mivo_server spends on requests whose clients have gone, against the
// built program in a child process, in one run:
//  - a collection of 200k x 128 unit vectors (4 bits), written before the
//    server starts (MIVO_ABANDON_ROWS sets another size);
//  - baselines on the idle server: the wait of a one-vector query (median of
//    nine), and the server's CPU for one query of 64 vectors, times the burst
//    size: what the burst's requests cost when their clients stay;
//  - bursts of 128 such queries whose clients leave at once: over HTTP/1.1,
//    128 connections that each send their query and close once all are sent;
//    over HTTP/2, one connection with 128 streams that are then reset (the
//    connection stays open), and the same with the connection closed. Right
//    after the clients leave, a new client sends the one-vector query.
// Per burst: the server's CPU from the clients' leaving until it is idle again
// (CPU time of the process from /proc, idle when it grows by less than a
// tenth of a CPU over 250 ms), as a fraction of what the burst's requests
// cost; and the new client's wait, against the idle wait and the idle time of
// one 64-vector query. Only 127.0.0.1 is used; files go to $TMPDIR (or /tmp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collections/collection_directories.h"
#include "common/file.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "storage/engine/write_mode.h"

#include "bench_util.h"
#include "loopback_util.h"

namespace {

using bench_util::check;
using bench_util::Clock;
using bench_util::seconds_since;
using bench_util::value_or_exit;
using bench_util::vector_text;
using bench_loopback::free_port;
using bench_loopback::load_average;
using bench_loopback::send_all;

constexpr uint64_t kD = 128;
constexpr size_t kBurst = 128;
constexpr size_t kBatch = 64;  // query vectors per abandoned request
constexpr int kTopK = 10;
const char* const kCollection = "abandon";

// ---- the collection and the request bodies ----

void build_collection(const std::string& root, size_t n) {
  mivo::server::CollectionSettings s;
  s.d = kD;
  s.bits = 4;
  auto engine = value_or_exit(
      mivo::Engine::open(mivo::server::collection_open_options(root, root, "dev", "db", kCollection, s)), "open");
  mivo::ChaChaRng rng(7);
  const size_t chunk = 20000;
  for (size_t first = 0; first < n; first += chunk) {
    std::vector<mivo::BatchRow> rows(std::min(chunk, n - first));
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].id = "v" + std::to_string(first + i);
      rows[i].vector = bench_util::unit_vector(rng, kD);
    }
    check(engine->insert_batch(std::move(rows), mivo::WriteMode::insert), "insert_batch");
  }
  check(engine->close(), "close");
}

std::string query_body(size_t vectors, uint64_t seed) {
  mivo::ChaChaRng rng(seed);
  std::string body = R"({"query_embeddings":[)";
  for (size_t i = 0; i < vectors; ++i) {
    if (i > 0) body.push_back(',');
    body += vector_text(bench_util::unit_vector(rng, kD));
  }
  return body + R"(],"top_k":)" + std::to_string(kTopK) + "}";
}

const std::string kQueryPath = std::string("/v1/tenants/dev/databases/db/collections/") + kCollection + "/query";

std::string post_text(const std::string& body) {
  return "POST " + kQueryPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ApiKey mivodev\r\n"
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- the server process ----

class Server {
 public:
  Server(const std::string& cwd, int port) {
    const std::string addr = "MV_SERVER_ADDR=127.0.0.1:" + std::to_string(port);
    std::vector<std::string> vars = {"PATH=/usr/bin:/bin", "MV_LOCAL_ROOT=data", addr, "MV_LOG=warn"};
    std::vector<char*> envp;
    for (std::string& s : vars) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(MIVO_SERVER_BINARY), nullptr};
    const std::string log = cwd + "/server.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(MIVO_SERVER_BINARY, argv, envp.data());
      ::_exit(127);
    }
  }
  ~Server() {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // CPU seconds the process has used (user and system, every thread).
  double cpu_seconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: count fields after its closing ')'.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Waits until the process's CPU use grows by less than a tenth of a CPU
  // over 250 ms (at most `limit_s`); the CPU seconds used then.
  double wait_idle(double limit_s = 600) const {
    const auto t0 = Clock::now();
    double last = cpu_seconds();
    while (seconds_since(t0) < limit_s) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const double now = cpu_seconds();
      if (now - last < 0.025) return now;
      last = now;
    }
    std::fprintf(stderr, "server still busy after %.0f s\n", limit_s);
    return last;
  }

 private:
  pid_t pid_ = -1;
};

// ---- blocking loopback clients ----

int connect_loopback(int port) {
  const int fd = bench_loopback::connect_to(port);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// The status of one HTTP/1.1 answer (its body read and dropped); 0 when none
// came within `timeout_ms`.
int read_status(int fd, int timeout_ms = 600'000) {
  std::string in;
  char buf[65536];
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t head_end = std::string::npos, total = 0;
  for (;;) {
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      size_t length = 0;
      const size_t cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
      total = head_end + 4 + length;
    }
    if (head_end != std::string::npos && in.size() >= total) return std::atoi(in.c_str() + 9);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return 0;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<size_t>(n));
  }
}

// One request on a fresh connection: its time in seconds (negative when it
// failed).
double timed_query(int port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  const auto t0 = Clock::now();
  const int status = send_all(fd, request) ? read_status(fd) : -1;
  if (status != 200) std::fprintf(stderr, "query answered %d\n", status);
  const bool ok = status == 200;
  const double s = seconds_since(t0);
  ::close(fd);
  return ok ? s : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// An HTTP/2 client on a blocking socket: requests submitted, then written out.
class H2Burst {
 public:
  explicit H2Burst(int fd) : fd_(fd) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Burst() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }
  H2Burst(const H2Burst&) = delete;
  H2Burst& operator=(const H2Burst&) = delete;

  int32_t submit(const std::string& body) {
    bodies_.push_back(body);
    const std::string& b = bodies_.back();
    const std::string length = std::to_string(b.size());
    const std::pair<std::string, std::string> fields[] = {
        {":method", "POST"}, {":path", kQueryPath}, {":scheme", "http"}, {":authority", "127.0.0.1"},
        {"authorization", "ApiKey mivodev"}, {"content-type", "application/json"}, {"content-length", length}};
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = const_cast<std::string*>(&b);
    provider.read_callback = &read_body;
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    sent_[id] = 0;
    ids_.push_back(id);
    return id;
  }

  void reset_all() {
    for (int32_t id : ids_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  // Writes what the session has to send, reading (and feeding back) the
  // server's frames while the send window is shut.
  bool pump() {
    char buf[65536];
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n > 0) {
        if (!send_all(fd_, {reinterpret_cast<const char*>(data), static_cast<size_t>(n)})) return false;
        continue;
      }
      // Nothing to send: done unless a body waits for window.
      bool waiting = false;
      for (int32_t id : ids_) {
        if (nghttp2_session_get_stream_remote_close(session_, id) == 0 &&
            nghttp2_session_find_stream(session_, id) != nullptr && !body_done(id)) {
          waiting = true;
        }
      }
      if (!waiting) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return false;
      const ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
      if (r <= 0) return false;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(r)) < 0) {
        return false;
      }
    }
  }

  void close_connection() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool body_done(int32_t id) const {
    const auto it = sent_.find(id);
    return it != sent_.end() && it->second == SIZE_MAX;
  }

  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* user_data) {
    auto& self = *static_cast<H2Burst*>(user_data);
    const std::string& body = *static_cast<const std::string*>(source->ptr);
    size_t& at = self.sent_[id];
    const size_t n = std::min(length, body.size() - at);
    std::memcpy(buf, body.data() + at, n);
    at += n;
    if (at == body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      at = SIZE_MAX;
    }
    return static_cast<ssize_t>(n);
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::deque<std::string> bodies_;  // stable addresses for the data providers
  std::map<int32_t, size_t> sent_;  // body bytes handed out; SIZE_MAX once all
  std::vector<int32_t> ids_;
};

struct BurstFigures {
  double cpu_after = 0;  // server CPU seconds from the clients' leaving until idle
  double drain = 0;      // seconds from the leaving until the server is idle
  double new_wait = 0;   // the new client's one-vector query, seconds
};

enum class Burst { kHttp1Close, kHttp2Reset, kHttp2Close };

BurstFigures run_burst(Burst kind, int port, const Server& server, const std::vector<std::string>& bodies,
                       const std::string& one_query) {
  std::vector<int> fds;
  std::optional<H2Burst> h2;
  if (kind == Burst::kHttp1Close) {
    for (const std::string& b : bodies) {
      const int fd = connect_loopback(port);
      if (fd < 0 || !send_all(fd, post_text(b))) {
        std::fprintf(stderr, "burst connection failed\n");
        std::exit(1);
      }
      fds.push_back(fd);
    }
  } else {
    h2.emplace(connect_loopback(port));
    for (const std::string& b : bodies) h2->submit(b);
    if (!h2->pump()) {
      std::fprintf(stderr, "HTTP/2 burst failed\n");
      std::exit(1);
    }
  }
  // The clients leave.
  if (kind == Burst::kHttp1Close) {
    for (int fd : fds) ::close(fd);
  } else if (kind == Burst::kHttp2Reset) {
    h2->reset_all();
    (void)h2->pump();
  } else {
    h2->close_connection();
  }
  const auto left = Clock::now();
  const double cpu0 = server.cpu_seconds();
  BurstFigures f;
  f.new_wait = timed_query(port, one_query);
  const double cpu1 = server.wait_idle();
  // wait_idle returns after a quarter second without work: not part of the drain.
  f.drain = std::max(0.0, seconds_since(left) - 0.25);
  f.cpu_after = cpu1 - cpu0;
  h2.reset();  // a reset burst's connection stays open until the server is idle
  return f;
}

}  // namespace

int main() {
  size_t rows = 200'000;
  if (const char* s = std::getenv("MIVO_ABANDON_ROWS")) rows = std::max<size_t>(1000, std::strtoull(s, nullptr, 10));
  std::printf("bench_server_abandon  %s  cpus=%u  load average %.2f\n", bench_util::build_label().c_str(),
              std::thread::hardware_concurrency(), load_average());
  const std::string root = bench_util::scratch_dir();
  const auto t_build = Clock::now();
  build_collection(mivo::join_path(root, "data"), rows);
  std::printf("collection %zu x %llu, 4 bits, built in %.1f s; bursts of %zu queries of %zu vectors, top_k %d\n",
              rows, static_cast<unsigned long long>(kD), seconds_since(t_build), kBurst, kBatch, kTopK);

  const int port = free_port();
  {
    Server server(root, port);
    bool ready = false;
    const std::string health = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 500 && !ready; ++i) {
      const int fd = connect_loopback(port);
      if (fd >= 0) {
        ready = send_all(fd, health) && read_status(fd, 2000) == 200;
        ::close(fd);
      }
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ready) {
      std::fprintf(stderr, "the server did not start (see %s/server.log)\n", root.c_str());
      return 1;
    }
    const std::string one = post_text(query_body(1, 99));
    std::vector<std::string> bodies;
    for (size_t i = 0; i < kBurst; ++i) bodies.push_back(query_body(kBatch, 1000 + i));

    // Baselines on the idle server. The first query opens the collection.
    for (int i = 0; i < 2; ++i) (void)timed_query(port, one);
    std::vector<double> waits;
    for (int i = 0; i < 9; ++i) waits.push_back(timed_query(port, one));
    const double idle_wait = median(waits);
    std::vector<double> batch_cpu, batch_time;
    for (int i = 0; i < 3; ++i) {
      const double c0 = server.cpu_seconds();
      batch_time.push_back(timed_query(port, post_text(bodies[static_cast<size_t>(i)])));
      batch_cpu.push_back(server.cpu_seconds() - c0);
    }
    const double full_cost = median(batch_cpu) * kBurst;
    const double batch_wait = median(batch_time);
    if (idle_wait < 0 || batch_wait < 0) {
      std::fprintf(stderr, "a baseline query failed\n");
      return 1;
    }
    std::printf("idle server: one-vector query %.1f ms; one %zu-vector query %.1f ms and %.2f CPU-s, "
                "so the burst's requests cost %.1f CPU-s\n",
                idle_wait * 1e3, kBatch, batch_wait * 1e3, median(batch_cpu), full_cost);
    (void)server.wait_idle();

    std::printf("%-22s %12s %13s %9s %12s %12s %14s\n", "clients leave", "CPU-s after", "x burst cost", "drain_s",
                "new wait ms", "x idle wait", "x idle 64-vec");
    std::printf("%-22s %12s %13s %9s %12.1f %12.2f %14.2f\n", "(none: idle server)", "-", "-", "-", idle_wait * 1e3,
                1.0, idle_wait / batch_wait);
    const std::pair<const char*, Burst> kinds[] = {{"HTTP/1.1 close", Burst::kHttp1Close},
                                                  {"HTTP/2 RST_STREAM", Burst::kHttp2Reset},
                                                  {"HTTP/2 close", Burst::kHttp2Close}};
    for (const auto& [name, kind] : kinds) {
      const BurstFigures f = run_burst(kind, port, server, bodies, one);
      if (f.new_wait < 0) std::printf("%s: the new client's query failed\n", name);
      std::printf("%-22s %12.2f %13.3f %9.2f %12.1f %12.2f %14.2f\n", name, f.cpu_after, f.cpu_after / full_cost,
                  f.drain, f.new_wait * 1e3, f.new_wait / idle_wait, f.new_wait / batch_wait);
      std::fflush(stdout);
    }
  }
  std::printf("load average at the end %.2f\n", load_average());
  check(mivo::remove_tree_if_exists(root), "remove scratch");
  return 0;
}
