// Test helpers for HTTP/2: a small client over nghttp2 (requests in, frames
// out; frames in, answers out, resets and GOAWAY recorded), the server's
// Http2Connection in memory with a switch for what handlers do, hand-built frames
// for what a well-behaved client never sends, and blocking loopback sockets
// with an HTTP/1.1 exchange, for the tests that talk to the real program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/pipeline.h"
#include "base/app_state.h"
#include "http/http2_session.h"
#include "jobs/job_table.h"
#include "stores/auth_store.h"
#include "stores/quota_store.h"
#include "test_support.h"

namespace mivo::server::testing {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr uint32_t kNoReset = 0xFFFFFFFFu;

struct H2Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;          // END_STREAM received
  uint32_t reset_by_server = kNoReset;  // error code of a RST_STREAM from the server
  bool closed = false;

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
};

class H2Client {
 public:
  // `initial_window`: the stream window the server may fill; 0 for a client
  // that never takes an answer's body until open_window().
  explicit H2Client(uint32_t initial_window = NGHTTP2_INITIAL_WINDOW_SIZE) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (initial_window == NGHTTP2_INITIAL_WINDOW_SIZE) {
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    } else {
      open_window(initial_window);
    }
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // Sets the stream window the server may fill (SETTINGS_INITIAL_WINDOW_SIZE).
  void open_window(uint32_t initial_window) {
    const nghttp2_settings_entry e{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &e, 1);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // A request; a body of nullopt ends the stream with the header block, and
  // `hold_body` keeps the stream open with nothing sent after the headers.
  int32_t submit(const std::string& method, const std::string& path, const Headers& headers,
                 std::optional<std::string> body, bool hold_body = false) {
    std::vector<std::string> keep;
    std::vector<nghttp2_nv> nva;
    auto add = [&](const std::string& n, const std::string& v) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    };
    const std::string m = ":method", p = ":path", s = ":scheme", a = ":authority", http = "http",
                      host = "127.0.0.1";
    add(m, method);
    add(p, path);
    add(s, http);
    add(a, host);
    for (const auto& [n, v] : headers) add(n, v);
    nghttp2_data_provider prd{};
    prd.read_callback = &read_body;
    const bool with_provider = body.has_value() || hold_body;
    const int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), with_provider ? &prd : nullptr, this);
    if (id > 0) {
      Outgoing& o = outgoing_[id];
      o.body = body.value_or("");
      o.hold = hold_body;
      answers[id];
    }
    return id;
  }

  // Sends the rest of a held body (the stream then ends).
  void release_body(int32_t id, std::string body) {
    Outgoing& o = outgoing_[id];
    o.body = std::move(body);
    o.hold = false;
    nghttp2_session_resume_data(session_, id);
  }

  void reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // The frames to send (the preface first, on the first call).
  std::string take_output() {
    std::string out;
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    return out;
  }

  // False when the bytes are not valid HTTP/2 from a server.
  bool receive(std::string_view bytes) {
    const ssize_t rv =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return rv >= 0;
  }

  bool done(int32_t id) const {
    const auto it = answers.find(id);
    return it != answers.end() && (it->second.closed || it->second.reset_by_server != kNoReset);
  }

  std::map<int32_t, H2Answer> answers;
  bool goaway = false;
  uint32_t goaway_error = 0;
  std::map<int32_t, uint32_t> server_settings;

 private:
  struct Outgoing {
    std::string body;
    size_t sent = 0;
    bool hold = false;
  };

  static H2Client& self(void* ud) { return *static_cast<H2Client*>(ud); }

  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* ud) {
    Outgoing& o = self(ud).outgoing_[id];
    const size_t n = std::min(length, o.body.size() - o.sent);
    std::memcpy(buf, o.body.data() + o.sent, n);
    o.sent += n;
    if (o.sent == o.body.size()) {
      if (o.hold) {
        if (n == 0) return NGHTTP2_ERR_DEFERRED;
        return static_cast<ssize_t>(n);
      }
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    H2Answer& a = self(ud).answers[frame->hd.stream_id];
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      a.status = std::stoi(v);
    } else {
      a.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    self(ud).answers[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    H2Client& c = self(ud);
    switch (frame->hd.type) {
      case NGHTTP2_RST_STREAM:
        c.answers[frame->hd.stream_id].reset_by_server = frame->rst_stream.error_code;
        break;
      case NGHTTP2_GOAWAY:
        c.goaway = true;
        c.goaway_error = frame->goaway.error_code;
        break;
      case NGHTTP2_SETTINGS:
        for (size_t i = 0; i < frame->settings.niv; ++i) {
          c.server_settings[frame->settings.iv[i].settings_id] = frame->settings.iv[i].value;
        }
        break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) c.answers[frame->hd.stream_id].complete = true;
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    self(ud).answers[id].closed = true;
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Outgoing> outgoing_;
};

// ---- the server side in memory ----

// The server side with a switch for what handlers do.
class Harness {
 public:
  enum class Handlers { kRun, kHold, kFail };

  // `answers`: the answer budget the connection counts against; a budget of
  // its own with the default limits when null.
  explicit Harness(Handlers mode = Handlers::kRun, std::shared_ptr<AnswerBudget> answers = nullptr)
      : mode_(mode),
        app_(make_app(std::move(answers))),
        conn_(app_, [this](std::shared_ptr<Http2Connection::Job> job) { jobs_.push_back(std::move(job)); }) {}

  // Moves bytes both ways and runs the handlers until nothing moves.
  void pump(H2Client& c) {
    for (int round = 0; round < 10'000; ++round) {
      bool moved = false;
      const std::string out = c.take_output();
      if (!out.empty()) {
        open_ = conn_.receive(out) && open_;
        moved = true;
      }
      if (mode_ != Handlers::kHold) moved = run_jobs() || moved;
      std::string back;
      conn_.take_output(back, SIZE_MAX);
      if (!back.empty()) {
        c.receive(back);
        moved = true;
      }
      if (!moved) return;
    }
    ADD_FAILURE() << "the exchange did not settle";
  }

  // Raw bytes from a client that is not an nghttp2 session.
  std::string feed_raw(std::string_view bytes) {
    open_ = conn_.receive(bytes) && open_;
    if (mode_ != Handlers::kHold) run_jobs();
    std::string back;
    conn_.take_output(back, SIZE_MAX);
    return back;
  }

  bool run_jobs() {
    if (jobs_.empty()) return false;
    auto jobs = std::move(jobs_);
    jobs_.clear();
    for (auto& job : jobs) {
      if (mode_ == Handlers::kFail) {
        conn_.finish(job->stream_id, std::nullopt);
      } else {
        conn_.finish(job->stream_id, handle(*job->admission, job->request, app_));
      }
    }
    return true;
  }

  Http2Connection& conn() { return conn_; }
  std::vector<std::shared_ptr<Http2Connection::Job>>& jobs() { return jobs_; }
  bool open() const { return open_; }

 private:
  static AppState make_app(std::shared_ptr<AnswerBudget> answers) {
    static test::ScratchDir root;
    AppState app;
    app.http2_answers = std::move(answers);
    app.auth = std::make_shared<const AuthState>(build_auth_state(default_auth_store()));
    app.quotas = std::make_shared<const QuotaState>();
    app.jobs = std::make_shared<SharedJobTable>(JobTable{});
    app.job_store_path = root.file("job_store.json");
    return app;
  }

  Handlers mode_;
  AppState app_;
  Http2Connection conn_;
  std::vector<std::shared_ptr<Http2Connection::Job>> jobs_;
  bool open_ = true;
};

// ---- hand-built frames ----

inline std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  f.push_back(static_cast<char>((n >> 16) & 0xFF));
  f.push_back(static_cast<char>((n >> 8) & 0xFF));
  f.push_back(static_cast<char>(n & 0xFF));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((stream >> shift) & 0xFF));
  f.append(payload);
  return f;
}

// An HPACK integer with an N-bit prefix whose first byte carries `first`.
inline void hpack_int(std::string& out, uint8_t first, int prefix_bits, size_t v) {
  const size_t max = (size_t{1} << prefix_bits) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A header field as an HPACK literal without indexing, new name, no Huffman.
inline std::string hpack_literal(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  hpack_int(out, 0, 7, name.size());
  out.append(name);
  hpack_int(out, 0, 7, value.size());
  out.append(value);
  return out;
}

// The header block of a GET of `path`.
inline std::string hpack_get(std::string_view path) {
  return hpack_literal(":method", "GET") + hpack_literal(":scheme", "http") + hpack_literal(":path", path) +
         hpack_literal(":authority", "127.0.0.1");
}

inline constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7, kWindowUpdate = 8,
                         kContinuation = 9;
inline constexpr uint8_t kEndStream = 1, kEndHeaders = 4;

// ---- loopback sockets ----

inline int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends what arrives within `timeout_ms`; returns 0 at end of stream, -1 on
// timeout or error, else the byte count.
inline ssize_t recv_some(int fd, std::string& out, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return -1;
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
  return n;
}

// Runs the client against a server socket until `until()` holds, the server
// closes, or nothing arrives for `timeout_ms`. False on timeout.
template <class Until>
bool h2_exchange(int fd, H2Client& c, Until until, int timeout_ms = 10'000) {
  for (;;) {
    const std::string out = c.take_output();
    if (!out.empty() && !send_all(fd, out)) return until();
    if (until()) return true;
    std::string in;
    const ssize_t n = recv_some(fd, in, timeout_ms);
    if (n < 0) return false;
    if (n == 0) return until();
    c.receive(in);
  }
}

struct H1Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
};

// Reads one HTTP/1.1 answer with a Content-Length body from `pending` and the
// socket; what follows it stays in `pending`. Nothing on timeout or close.
inline std::optional<H1Answer> read_h1_answer(int fd, std::string& pending, bool head = false,
                                              int timeout_ms = 10'000) {
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (recv_some(fd, pending, timeout_ms) <= 0) return std::nullopt;
  }
  H1Answer a;
  const std::string head_text = pending.substr(0, end);
  pending.erase(0, end + 4);
  size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  if (status_line.size() < 12) return std::nullopt;
  a.status = std::stoi(status_line.substr(9, 3));
  size_t length = 0;
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    const std::string line = head_text.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-length") length = std::stoul(value);
    a.headers.emplace_back(std::move(name), std::move(value));
  }
  if (head || a.status == 100) return a;
  while (pending.size() < length) {
    if (recv_some(fd, pending, timeout_ms) <= 0) return std::nullopt;
  }
  a.body = pending.substr(0, length);
  pending.erase(0, length);
  return a;
}

}  // namespace mivo::server::testing
