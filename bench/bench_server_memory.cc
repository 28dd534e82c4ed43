// The server's resident memory after a large load through its /add route,
// against the same server restarted on the same data root: both answer the
// same queries before they are measured, so the restarted one holds what the
// queries need (the mapped codes, the id pool, the scan layout) and the
// difference is what the load left behind.
//
// The program starts the built mivo_server on 127.0.0.1 on a free port with a
// fresh data root, creates a d=128 collection, adds the vectors in requests
// of 1000 rows (each body under the 2 MiB limit), runs 20 top-10 queries and
// reads the server's VmRSS; then it kills the server, starts it again, runs
// the same queries (whose answers must be byte for byte the same) and reads
// VmRSS once more. It prints both figures and their ratio (after the load /
// after the restart) with the load average. Every wait is bounded.
//
// Usage: bench_server_memory [full] [--metadata]   (default 200000 vectors;
// full: 1000000, also via MIVO_BENCH_FULL=1; --metadata gives every row a
// 3-field metadata object). The server binary is MIVO_SERVER_BINARY as built
// beside this program, or $MIVO_SERVER. Variables named MALLOC_* or
// GLIBC_TUNABLES in the environment are passed on to the server. Files go to
// $TMPDIR (or /tmp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "loopback_util.h"

extern char** environ;

namespace {

using namespace bench_util;
using bench_loopback::free_port;
using bench_loopback::load_average;

constexpr int kDim = 128;
constexpr size_t kRowsPerRequest = 1000;
constexpr int kQueries = 20;
constexpr int kTimeoutMs = 120000;  // any one response

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_server_memory: %s\n", what.c_str());
  std::exit(1);
}

// One keep-alive HTTP/1.1 connection with bounded reads.
class Conn {
 public:
  explicit Conn(int port) : fd_(bench_loopback::connect_to(port)), ok_(fd_ >= 0) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return ok_; }

  // Status and body of one request; status 0 when the exchange failed.
  std::pair<int, std::string> request(const std::string& method, const std::string& target,
                                      const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ApiKey mivodev\r\n";
    if (!body.empty() || method == "POST") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    std::string_view rest = req;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return {0, ""};
      rest.remove_prefix(static_cast<size_t>(n));
    }
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {0, ""};
    }
    const std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    const int status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    for (const char* name : {"content-length:", "Content-Length:"}) {
      const size_t at = head.find(name);
      if (at != std::string::npos) length = std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
    }
    while (in_.size() < length) {
      if (!fill()) return {0, ""};
    }
    std::string out = in_.substr(0, length);
    in_.erase(0, length);
    return {status, out};
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kTimeoutMs) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

std::string server_binary() {
  const char* env = std::getenv("MIVO_SERVER");
  if (env != nullptr && *env != '\0') return env;
  return MIVO_SERVER_BINARY;
}

// One run of the server on `root` and `port`, killed at the end.
class Server {
 public:
  Server(const std::string& root, int port) : port_(port) {
    std::vector<std::string> vars = {"PATH=/usr/bin:/bin", "NO_COLOR=1", "MV_LOCAL_ROOT=" + root + "/data",
                                     "MV_SERVER_ADDR=127.0.0.1:" + std::to_string(port)};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.rfind("MALLOC_", 0) == 0 || v.rfind("GLIBC_TUNABLES=", 0) == 0) vars.push_back(v);
    }
    std::vector<char*> envp;
    for (std::string& s : vars) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string binary = server_binary();
    const std::string log = root + "/server.log";
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(root.c_str()) != 0) ::_exit(127);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(binary.c_str(), argv, envp.data());
      ::_exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      Conn c(port_);
      if (c.ok() && c.request("GET", "/healthz").first == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fail("the server did not answer /healthz within 30 s (log: " + log + ")");
  }
  ~Server() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // The server's VmRSS in bytes.
  uint64_t resident_bytes() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

const std::string kCollections = "/v1/tenants/dev/databases/db/collections";

void append_vector(std::string& out, std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  char num[32];
  out += '[';
  for (int j = 0; j < kDim; ++j) {
    if (j > 0) out += ',';
    std::snprintf(num, sizeof(num), "%.5f", static_cast<double>(normal(rng)));
    out += num;
  }
  out += ']';
}

std::string add_body(size_t first, size_t count, bool metadata, std::mt19937_64& rng) {
  std::string ids = "[", embeddings = "[", metadatas = "[";
  for (size_t i = first; i < first + count; ++i) {
    const char* sep = i == first ? "" : ",";
    ids += sep;
    ids += "\"v" + std::to_string(i) + "\"";
    embeddings += sep;
    append_vector(embeddings, rng);
    metadatas += sep;
    metadatas += "{\"group\":" + std::to_string(i % 16) + ",\"tag\":\"t" + std::to_string(i % 7) +
                 "\",\"n\":" + std::to_string(i) + "}";
  }
  std::string body = "{\"ids\":" + ids + "],\"embeddings\":" + embeddings + "]";
  if (metadata) body += ",\"metadatas\":" + metadatas + "]";
  return body + "}";
}

std::vector<std::string> query_bodies() {
  std::mt19937_64 rng(99);
  std::vector<std::string> out;
  for (int q = 0; q < kQueries; ++q) {
    std::string body = "{\"query_embeddings\":[";
    append_vector(body, rng);
    out.push_back(body + "],\"top_k\":10}");
  }
  return out;
}

std::vector<std::string> run_queries(const Server& s) {
  Conn c(s.port());
  std::vector<std::string> answers;
  for (const std::string& body : query_bodies()) {
    auto [status, answer] = c.request("POST", kCollections + "/m/query", body);
    if (status != 200) fail("query answered " + std::to_string(status) + ": " + answer);
    answers.push_back(std::move(answer));
  }
  return answers;
}

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  const size_t vectors = full_run(argc, argv) ? 1000000 : 200000;
  bool metadata = false;
  for (int i = 1; i < argc; ++i) metadata = metadata || std::string(argv[i]) == "--metadata";
  const std::string root = scratch_dir();
  const int port = free_port();
  std::printf("bench_server_memory: %zu x %d through /add in requests of %zu rows%s  %s\n", vectors, kDim,
              kRowsPerRequest, metadata ? ", 3-field metadata" : "", build_label().c_str());

  uint64_t loaded_rss = 0;
  std::vector<std::string> loaded_answers;
  double load_seconds = 0;
  {
    Server server(root, port);
    Conn c(port);
    auto [status, body] = c.request("POST", kCollections, R"({"name":"m","dimension":128,"bits":4,"metric":"cosine"})");
    if (status != 201) fail("create answered " + std::to_string(status) + ": " + body);
    std::mt19937_64 rng(7);
    const auto t0 = Clock::now();
    for (size_t first = 0; first < vectors; first += kRowsPerRequest) {
      const size_t count = std::min(kRowsPerRequest, vectors - first);
      auto [st, answer] = c.request("POST", kCollections + "/m/add", add_body(first, count, metadata, rng));
      if (st != 201) fail("add answered " + std::to_string(st) + ": " + answer);
    }
    load_seconds = seconds_since(t0);
    loaded_answers = run_queries(server);
    loaded_rss = server.resident_bytes();
  }
  uint64_t restarted_rss = 0;
  {
    Server server(root, port);
    if (run_queries(server) != loaded_answers) fail("the restarted server answered the queries differently");
    restarted_rss = server.resident_bytes();
  }
  const uint64_t files = [&] {
    uint64_t total = 0;
    for (const std::string& p : regular_files(root + "/data/dev/db/m")) total += mivo::file_size(p).value();
    return total;
  }();
  std::printf("  load: %.1f s (%.0f vectors/s); collection files %.1f MB\n", load_seconds,
              static_cast<double>(vectors) / load_seconds, mb(files));
  std::printf("  %-44s %9.1f MB\n", "resident after the load and the queries", mb(loaded_rss));
  std::printf("  %-44s %9.1f MB\n", "resident after a restart and the same queries", mb(restarted_rss));
  std::printf("  ratio (after load / after restart)            %9.2fx   (target <= 2)   load average %.2f\n",
              static_cast<double>(loaded_rss) / static_cast<double>(std::max<uint64_t>(restarted_rss, 1)),
              load_average());
  (void)mivo::remove_tree_if_exists(root);
  return 0;
}
