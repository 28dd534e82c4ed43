// Memory that HTTP/2 answers hold in mivo_server while clients never open
// their flow-control window, against the idle server's memory in the same run.
//  - The built program runs as a child on a fresh data root; one collection
//    holds one row whose document is ~0.5 MB, so each get answers ~0.5 MB.
//  - Idle: after one get over HTTP/1.1 and one over HTTP/2, the server's RSS
//    (VmRSS) is the baseline.
//  - Stalled: 1, then 8 connections each send SETTINGS_INITIAL_WINDOW_SIZE 0
//    and 128 gets on 128 streams. No answer byte can be sent; each stream
//    gets its HEADERS (or a RST_STREAM), then the RSS is read again.
//  - Each scenario runs with the default answer budget and with the limits
//    raised out of reach (what the server did before it had them), each on a
//    server of its own, so the rows compare in one run.
// Printed: idle RSS, stalled RSS, growth, growth / idle RSS and / the
// unbounded row's growth, streams whose answer is held, streams refused
// (REFUSED_STREAM), and the load average.
// Only 127.0.0.1 is used; every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_loopback::connect_to;
using bench_loopback::free_port;
using bench_loopback::send_all;
constexpr int kStreams = 128;
constexpr size_t kDocumentBytes = 500'000;
const std::string kBase = "/v1/tenants/dev/databases/db/collections";

// Appends what arrives within `ms`; false on timeout, close or error.
bool recv_some(int fd, std::string& out, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

// One HTTP/1.1 request; the status, or 0.
int h1_call(int port, const std::string& method, const std::string& target, const std::string& body) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  const std::string req = method + " " + target +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: ApiKey mivodev\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string in;
  if (send_all(fd, req)) {
    while (recv_some(fd, in, 10'000)) {
    }
  }
  ::close(fd);
  return in.size() >= 12 ? std::atoi(in.substr(9, 3).c_str()) : 0;
}

// ---- a raw HTTP/2 client: hand-built frames, only frame headers read back ----

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  f += static_cast<char>((n >> 16) & 0xFF);
  f += static_cast<char>((n >> 8) & 0xFF);
  f += static_cast<char>(n & 0xFF);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xFF);
  return f + std::string(payload);
}

void hpack_int(std::string& out, int prefix_bits, size_t v) {
  const size_t max = (size_t{1} << prefix_bits) - 1;
  if (v < max) {
    out += static_cast<char>(v);
    return;
  }
  out += static_cast<char>(max);
  for (v -= max; v >= 128; v >>= 7) out += static_cast<char>((v & 0x7F) | 0x80);
  out += static_cast<char>(v);
}

// A literal field without indexing, new name, no Huffman coding.
std::string field(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  hpack_int(out, 7, name.size());
  out += name;
  hpack_int(out, 7, value.size());
  return out + std::string(value);
}

std::string settings_entry(uint16_t id, uint32_t value) {
  std::string e;
  e += static_cast<char>(id >> 8);
  e += static_cast<char>(id & 0xFF);
  for (int shift = 24; shift >= 0; shift -= 8) e += static_cast<char>((value >> shift) & 0xFF);
  return e;
}

struct Outcome {
  int held = 0;     // HEADERS arrived; the body waits for the window
  int refused = 0;  // RST_STREAM REFUSED_STREAM
  int other = 0;    // any other reset, or no word at all
};

// A client that never opens its window: SETTINGS_INITIAL_WINDOW_SIZE 0, then
// `kStreams` POSTs of `body` to `path`.
class StalledClient {
 public:
  bool open(int port, const std::string& path, const std::string& body, int streams = kStreams) {
    streams_ = streams;
    fd_ = connect_to(port);
    if (fd_ < 0) return false;
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    out += frame(4, 0, 0, settings_entry(0x4, 0));
    const std::string head = field(":method", "POST") + field(":scheme", "http") + field(":path", path) +
                             field(":authority", "127.0.0.1") + field("authorization", "ApiKey mivodev") +
                             field("content-type", "application/json");
    for (int i = 0; i < streams; ++i) {
      const uint32_t id = 1 + 2 * static_cast<uint32_t>(i);
      out += frame(1, 4, id, head);       // END_HEADERS
      out += frame(0, 1, id, body);       // END_STREAM
    }
    return send_all(fd_, out);
  }
  ~StalledClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads frames until every stream has its HEADERS or a reset; false when
  // the time runs out first.
  bool settle(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (static_cast<int>(done_.size()) < streams_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !recv_some(fd_, in_, static_cast<int>(left))) return false;
      parse();
    }
    return true;
  }

  Outcome outcome() const {
    Outcome o;
    for (const auto& [id, code] : done_) {
      if (code < 0) ++o.held;
      else if (code == 7) ++o.refused;
      else ++o.other;
    }
    o.other += streams_ - static_cast<int>(done_.size());
    return o;
  }

 private:
  void parse() {
    while (in_.size() >= 9) {
      const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
      const size_t len = (size_t{p[0]} << 16) | (size_t{p[1]} << 8) | p[2];
      if (in_.size() < 9 + len) return;
      const uint8_t type = p[3], flags = p[4];
      const uint32_t stream = ((uint32_t{p[5]} << 24) | (uint32_t{p[6]} << 16) | (uint32_t{p[7]} << 8) | p[8]) & 0x7FFFFFFF;
      if (type == 1 && stream != 0) done_.emplace(stream, -1);
      if (type == 3 && len == 4) {
        const int code = (p[9] << 24) | (p[10] << 16) | (p[11] << 8) | p[12];
        done_[stream] = code;
      }
      if (type == 4 && (flags & 1) == 0) (void)send_all(fd_, frame(4, 1, 0, ""));  // ACK the server's SETTINGS
      in_.erase(0, 9 + len);
    }
  }

  int fd_ = -1;
  int streams_ = 0;
  std::string in_;
  std::map<uint32_t, int> done_;  // stream -> -1 (HEADERS) or the reset's error code
};

// ---- the server under test ----

class Server {
 public:
  Server(const std::filesystem::path& root, const std::vector<std::string>& extra_env) {
    port_ = free_port();
    std::vector<std::string> vars = {"MV_LOCAL_ROOT=" + root.string(), "MV_SERVER_ADDR=127.0.0.1:" + std::to_string(port_),
                                     "NO_COLOR=1", "MV_LOG=warn"};
    vars.insert(vars.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(MIVO_SERVER_BINARY), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execve(MIVO_SERVER_BINARY, argv, envp.data());
      ::_exit(127);
    }
  }
  ~Server() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool wait_ready() {
    for (int i = 0; i < 400; ++i) {
      if (h1_call(port_, "GET", "/healthz", "") == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  int port() const { return port_; }
  // Resident memory in KiB, from /proc.
  long rss_kib() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

struct Row {
  const char* limits;
  int connections;
  long idle_kib = 0;
  long stalled_kib = 0;
  Outcome outcome;
  bool settled = false;
};

bool run(Row& row, const std::vector<std::string>& env, const std::filesystem::path& root) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  Server server(root, env);
  if (!server.wait_ready()) return false;
  const std::string collection = kBase + "/big";
  if (h1_call(server.port(), "POST", kBase, R"({"name":"big","dimension":2,"bits":4})") != 201) return false;
  const std::string add = R"({"ids":["big"],"embeddings":[[1,0]],"documents":[")" + std::string(kDocumentBytes, 'a') + "\"]}";
  if (h1_call(server.port(), "POST", collection + "/add", add) != 201) return false;
  const std::string get = R"({"ids":["big"]})";
  if (h1_call(server.port(), "POST", collection + "/get", get) != 200) return false;
  {
    // One stalled stream on a connection that is then closed: the HTTP/2
    // paths are warm before the baseline is read.
    StalledClient warm;
    if (!warm.open(server.port(), collection + "/get", get, 1) || !warm.settle(10'000)) return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  row.idle_kib = server.rss_kib();
  std::vector<std::unique_ptr<StalledClient>> clients;
  for (int i = 0; i < row.connections; ++i) {
    clients.push_back(std::make_unique<StalledClient>());
    if (!clients.back()->open(server.port(), collection + "/get", get)) return false;
  }
  row.settled = true;
  for (auto& c : clients) row.settled = c->settle(30'000) && row.settled;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  row.stalled_kib = server.rss_kib();
  for (auto& c : clients) {
    const Outcome o = c->outcome();
    row.outcome.held += o.held;
    row.outcome.refused += o.refused;
    row.outcome.other += o.other;
  }
  return true;
}

}  // namespace

int main() {
  double load[3] = {0, 0, 0};
  std::printf("bench_server_http2_held  server=%s  answers~%zu bytes  streams/connection=%d\n", MIVO_SERVER_BINARY,
              kDocumentBytes, kStreams);
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("mivo_bench_h2held_" + std::to_string(::getpid()));
  const std::vector<std::string> unbounded = {"MV_HTTP2_HELD_BYTES=1000000000000", "MV_HTTP2_HELD_BYTES_TOTAL=1000000000000"};
  Row rows[] = {{"unbounded", 1, 0, 0, {}, false}, {"default", 1, 0, 0, {}, false},
                {"unbounded", 8, 0, 0, {}, false}, {"default", 8, 0, 0, {}, false}};
  std::printf("%-10s %5s %10s %12s %11s %9s %13s %6s %8s %6s\n", "limits", "conns", "idle_MiB", "stalled_MiB",
              "growth_MiB", "x idle", "x unbounded", "held", "refused", "other");
  int failures = 0;
  double unbounded_growth = 0;  // of the row before, with as many connections
  for (Row& row : rows) {
    const bool is_unbounded = std::string_view(row.limits) == "unbounded";
    const bool ok = run(row, is_unbounded ? unbounded : std::vector<std::string>{}, root);
    if (!ok || !row.settled) ++failures;
    const double idle = row.idle_kib / 1024.0, stalled = row.stalled_kib / 1024.0, growth = stalled - idle;
    if (is_unbounded) unbounded_growth = growth;
    std::printf("%-10s %5d %10.1f %12.1f %11.1f %9.2f %13.2f %6d %8d %6d%s\n", row.limits, row.connections, idle,
                stalled, growth, idle > 0 ? growth / idle : 0.0, unbounded_growth > 0 ? growth / unbounded_growth : 0.0,
                row.outcome.held, row.outcome.refused, row.outcome.other, ok && row.settled ? "" : "  (did not settle)");
  }
  std::filesystem::remove_all(root);
  if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return failures == 0 ? 0 : 1;
}
