// Loopback test helpers: start the built mivo_server in a scratch directory
// with a chosen environment, wait until it accepts, talk raw HTTP/1.1 to it,
// and kill it at the end. Every wait is bounded; only 127.0.0.1 is used.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"

namespace mivo::test {

// A port on 127.0.0.1 for a server this test starts. The socket the kernel
// handed it to stays bound (SO_REUSEADDR, never listening) until the process
// ends: the server, which binds with SO_REUSEADDR too, still takes it, while
// no other bind(0) or outgoing connection on the machine is given it. Released
// at once, the same port could go to a test running beside this one, whose
// server would then answer this test's requests until that test ends.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);  // fd stays open: the process's end releases it
}

inline std::string addr_of(int port) { return "127.0.0.1:" + std::to_string(port); }

// A client connection with bounded reads.
class HttpConn {
 public:
  explicit HttpConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~HttpConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Tells the server nothing more will come.
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // Each send goes out at once, in a segment of its own, rather than being
  // held back to join the next (tests that deliver a request in pieces).
  void no_delay() {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }

  // Reads more bytes into the buffer; false on end of stream, error or timeout.
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  struct Response {
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    std::optional<std::string> header(std::string_view name) const {
      for (const auto& [n, v] : headers) {
        if (n == name) return v;
      }
      return std::nullopt;
    }
  };

  // One response; `head` for a HEAD request (no body whatever the length).
  std::optional<Response> read_response(bool head = false, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto left = [&] {
      return static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    };
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(left())) return std::nullopt;
    }
    Response r;
    const std::string head_text = in_.substr(0, end);
    in_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    r.status_line = head_text.substr(0, line_end);
    r.status = std::stoi(r.status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      const std::string line = head_text.substr(pos, e - pos);
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(name, value);
      pos = e + 2;
    }
    if (r.status == 100 || head) return r;
    size_t length = 0;
    if (auto cl = r.header("content-length")) length = std::stoul(*cl);
    while (in_.size() < length) {
      if (!fill(left())) return std::nullopt;
    }
    r.body = in_.substr(0, length);
    in_.erase(0, length);
    return r;
  }

  // True when the server closes the connection (or resets it) within the time.
  bool closed_by_peer(int timeout_ms = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      if (!fill(static_cast<int>(left)) && !closed_) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
      }
    }
    return true;
  }

  const std::string& pending() const { return in_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
};

// One run of the server binary.
class ServerProcess {
 public:
  using Env = std::map<std::string, std::string>;

  // Starts the binary in `cwd` with exactly `env` (plus PATH), standard output
  // and error going to files in `cwd`; `open_files`, when given, is the
  // process's soft and hard limit on open descriptors.
  ServerProcess(const std::string& cwd, const Env& env,
                std::optional<std::pair<rlim_t, rlim_t>> open_files = std::nullopt)
      : cwd_(cwd) {
    out_path_ = cwd + "/server.out." + std::to_string(counter()++);
    err_path_ = out_path_ + ".err";
    // Everything the child needs is built before fork: only async-signal-safe
    // calls run between fork and exec.
    std::vector<std::string> vars;
    vars.push_back("PATH=/usr/bin:/bin");
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& s : vars) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(MIVO_SERVER_BINARY), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      if (open_files) {
        const rlimit lim{open_files->first, open_files->second};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(127);
      }
      const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(MIVO_SERVER_BINARY, argv, envp.data());
      ::_exit(127);
    }
  }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until the port accepts connections; false if the process exited or
  // the time ran out first.
  bool wait_ready(int port, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) return false;
      // A connection is accepted into the backlog as soon as the socket
      // listens, before start-up has written its store files; an answer
      // comes only once the server serves.
      HttpConn c(port);
      if (c.connected() && c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n") &&
          c.read_response().has_value()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The exit status (128 + the signal for a killed process) when the process
  // has already ended; nothing while it runs.
  std::optional<int> exit_status() {
    if (!exited()) return std::nullopt;
    return exit_code_;
  }

  // The exit status once the process ends by itself; nothing on timeout.
  std::optional<int> wait_exit(int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) return exit_code_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ > 0 && !exited()) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      reaped_ = true;
    }
  }

  std::string out() const { return read_or_empty(out_path_); }
  std::string err() const { return read_or_empty(err_path_); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static std::string read_or_empty(const std::string& p) {
    Result<std::string> r = read_file(p);
    return r.ok() ? *r : std::string();
  }
  bool exited() {
    if (reaped_) return true;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return false;
  }

  std::string cwd_;
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
};

}  // namespace mivo::test
