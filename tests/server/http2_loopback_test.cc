// The program over loopback, HTTP/1.1 and HTTP/2 side by side. Faults caught:
// the two protocols answering a request differently (status, content type or
// body bytes); a body of exactly the limit refused or one byte more accepted;
// a connection that goes on reading a refused body as the next request; a
// client waiting for "100 Continue" that never comes; streams of one
// connection that lose or mix answers; random bytes after the preface that
// stop the server or other connections; answers held for clients that never
// open their window growing past the server's limits, refused streams that
// are not REFUSED_STREAM, well-behaved clients losing answers meanwhile, and
// a stalled connection kept past the stall bound (or one that moves, closed),
// also when its client shut down its sending side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "http/blocking_pool.h"
#include "server/http2_client_test.h"
#include "server/request_body_cases.h"
#include "server/server_process.h"

namespace mivo::server {
namespace {

using namespace testing;

// The body limit, spelled out so that a change to it shows here.
constexpr size_t kLimit = 2'097'152;

uint16_t free_port() { return static_cast<uint16_t>(test::free_port()); }

// One mivo_server on a fresh data root and a free port, with `env` added to
// its environment.
class Server {
 public:
  explicit Server(std::vector<std::string> env = {}) : env_(std::move(env)) {
    static int count = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("mivo_h2_loopback_" + std::to_string(::getpid()) + "_" + std::to_string(count++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = free_port();
      start();
    }
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }
  uint16_t port() const { return port_; }
  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  void start() {
    const std::string addr = "MV_SERVER_ADDR=127.0.0.1:" + std::to_string(port_);
    const std::string root = "MV_LOCAL_ROOT=" + root_.string();
    // Built before fork: the child only calls what is safe after it.
    std::vector<char*> envp = {const_cast<char*>(addr.c_str()), const_cast<char*>(root.c_str()),
                               const_cast<char*>("NO_COLOR=1")};
    for (std::string& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test run that was killed
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (std::getenv("MIVO_TEST_SERVER_LOG") == nullptr) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      char* const argv[] = {const_cast<char*>(MIVO_SERVER_BINARY), nullptr};
      ::execve(MIVO_SERVER_BINARY, argv, envp.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      const pid_t exited = ::waitpid(pid, nullptr, WNOHANG);
      if (exited == pid) return;  // exited: the port was taken, say
      if (exited < 0) break;
      const int fd = connect_loopback(port_);
      if (fd >= 0) {
        ::close(fd);
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  std::vector<std::string> env_;
  std::filesystem::path root_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

Server* server = nullptr;

class Http2Loopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Server(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server->running()) << "mivo_server did not start"; }
  void TearDown() override { EXPECT_TRUE(server->running()) << "mivo_server stopped"; }
};

struct Sock {
  explicit Sock(int f) : fd(f) {}
  ~Sock() { reset(-1); }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int fd;
};

const H2Client::Headers kJson = {{"authorization", "ApiKey mivodev"}, {"content-type", "application/json"}};

std::string h1_request(const std::string& method, const std::string& path, const H2Client::Headers& headers,
                       const std::string& body, bool with_length = true) {
  std::string r = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (const auto& [n, v] : headers) r += n + ": " + v + "\r\n";
  if (with_length) r += "content-length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  return r + body;
}

struct Exchange {
  const char* name;
  std::string method;
  std::string path;
  H2Client::Headers headers;
  std::string body;
};

// Sends every exchange over one keep-alive HTTP/1.1 connection and over one
// HTTP/2 connection (all streams at once); both must give the same answers.
void expect_same_over_both(const std::vector<Exchange>& exchanges,
                           const std::function<void(const Exchange&, int, const std::string&)>& check) {
  Sock h1(connect_loopback(server->port()));
  ASSERT_GE(h1.fd, 0);
  std::string pending;
  std::vector<H1Answer> h1_answers;
  for (const Exchange& e : exchanges) {
    ASSERT_TRUE(send_all(h1.fd, h1_request(e.method, e.path, e.headers, e.body)));
    auto a = read_h1_answer(h1.fd, pending);
    ASSERT_TRUE(a.has_value()) << e.name;
    h1_answers.push_back(*a);
    if (a->header("connection") == "close") {
      h1.reset(connect_loopback(server->port()));
      pending.clear();
    }
  }

  Sock h2(connect_loopback(server->port()));
  ASSERT_GE(h2.fd, 0);
  H2Client c;
  std::vector<int32_t> ids;
  for (const Exchange& e : exchanges) ids.push_back(c.submit(e.method, e.path, e.headers, e.body));
  ASSERT_TRUE(h2_exchange(h2.fd, c, [&] {
    for (const int32_t id : ids) {
      if (!c.done(id)) return false;
    }
    return true;
  }));

  for (size_t i = 0; i < exchanges.size(); ++i) {
    SCOPED_TRACE(exchanges[i].name);
    const H1Answer& one = h1_answers[i];
    const H2Answer& two = c.answers[ids[i]];
    EXPECT_EQ(one.status, two.status);
    EXPECT_EQ(one.body, two.body);
    EXPECT_EQ(one.header("content-type"), two.header("content-type"));
    // An answer given before the whole body arrived resets the stream with
    // NO_ERROR once it is out; no other reset is expected.
    EXPECT_TRUE(two.reset_by_server == kNoReset || two.reset_by_server == NGHTTP2_NO_ERROR);
    EXPECT_TRUE(two.complete);
    check(exchanges[i], two.status, two.body);
  }
}

TEST_F(Http2Loopback, BodyRejectionTableIsTheSameOverBothProtocols) {
  const auto cases = body_cases();
  std::vector<Exchange> exchanges;
  for (const BodyCase& bc : cases) exchanges.push_back({bc.name, "POST", body_route_path(bc.route), kJson, bc.body});
  size_t row = 0;
  expect_same_over_both(exchanges, [&](const Exchange&, int status, const std::string& body) {
    EXPECT_EQ(status, static_cast<int>(cases[row].status));
    EXPECT_EQ(body, cases[row].text);
    ++row;
  });
}

TEST_F(Http2Loopback, MediaTypesAndPathParametersAreTheSameOverBothProtocols) {
  struct Row {
    const char* name;
    std::optional<std::string> content_type;
    std::string path;
    bool refused;
  };
  const std::string index = "/v1/tenants/t/databases/d/collections/c/index";
  const Row rows[] = {
      {"no content type", std::nullopt, index, true},
      {"text/json", "text/json", index, true},
      {"application/jsonp", "application/jsonp", index, true},
      {"blank before ;", "application/json ;charset=utf-8", index, true},
      {"charset", "application/json; charset=utf-8", index, false},
      {"mixed case", "Application/JSON", index, false},
      {"+json", "application/vnd.mivo+json", index, false},
  };
  std::vector<Exchange> exchanges;
  for (const Row& r : rows) {
    H2Client::Headers h = {{"authorization", "ApiKey mivodev"}};
    if (r.content_type) h.emplace_back("content-type", *r.content_type);
    exchanges.push_back({r.name, "POST", r.path, h, "{}"});
  }
  // A too long body with a wrong type is a 415, not a 413.
  exchanges.push_back({"long body, wrong type", "POST", index,
                       {{"authorization", "ApiKey mivodev"}, {"content-type", "text/plain"}},
                       std::string(kLimit + 1, ' ')});
  exchanges.push_back({"percent-decoded tenant not UTF-8", "POST",
                       "/v1/tenants/%FF/databases/d/collections/c/index", kJson, "{}"});
  exchanges.push_back({"percent-decoded collection not UTF-8", "GET",
                       "/v1/tenants/t/databases/d/collections/%C3%28/jobs", kJson, ""});
  size_t i = 0;
  expect_same_over_both(exchanges, [&](const Exchange& e, int status, const std::string& body) {
    if (i < std::size(rows)) {
      if (rows[i].refused) {
        EXPECT_EQ(status, 415);
        EXPECT_EQ(body, "Expected request with `Content-Type: application/json`");
      } else {
        EXPECT_NE(status, 415);
      }
    } else if (std::string_view(e.name).find("long body") != std::string_view::npos) {
      EXPECT_EQ(status, 415);
    } else if (std::string_view(e.name).find("tenant") != std::string_view::npos) {
      EXPECT_EQ(status, 400);
      EXPECT_EQ(body, "Invalid URL: Invalid UTF-8 in `tenant`");
    } else {
      EXPECT_EQ(status, 400);
      EXPECT_EQ(body, "Invalid URL: Invalid UTF-8 in `collection`");
    }
    ++i;
  });
}

TEST_F(Http2Loopback, BodyLimitBoundaryOverBothProtocols) {
  const std::string index = "/v1/tenants/t/databases/d/collections/c/index";
  for (const size_t size : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    const std::string body = "{}" + std::string(size - 2, ' ');
    const bool over = size > kLimit;
    // HTTP/1.1 with Content-Length, then chunked (the length unknown up front).
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(chunked ? "chunked" : "content-length");
      Sock s(connect_loopback(server->port()));
      std::string req;
      if (chunked) {
        H2Client::Headers h = kJson;
        h.emplace_back("transfer-encoding", "chunked");
        req = h1_request("POST", index, h, "", false);
        for (size_t at = 0; at < body.size(); at += 65536) {
          const size_t n = std::min<size_t>(65536, body.size() - at);
          char len[32];
          std::snprintf(len, sizeof len, "%zx\r\n", n);
          req += len + body.substr(at, n) + "\r\n";
        }
        req += "0\r\n\r\n";
      } else {
        req = h1_request("POST", index, kJson, body);
      }
      // The server may close as soon as it has answered 413: a failed send is fine.
      std::thread writer([&] { (void)send_all(s.fd, req); });
      std::string pending;
      auto a = read_h1_answer(s.fd, pending);
      ::shutdown(s.fd, SHUT_RD);
      writer.join();
      ASSERT_TRUE(a.has_value());
      if (over) {
        EXPECT_EQ(a->status, 413);
        EXPECT_EQ(a->body, "Failed to buffer the request body: length limit exceeded");
      } else {
        EXPECT_NE(a->status, 413);
        EXPECT_NE(a->status, 400);
      }
    }
    // HTTP/2 with and without content-length.
    for (const bool declared : {true, false}) {
      SCOPED_TRACE(declared ? "h2 content-length" : "h2 streamed");
      Sock s(connect_loopback(server->port()));
      H2Client c;
      H2Client::Headers h = kJson;
      if (declared) h.emplace_back("content-length", std::to_string(size));
      const int32_t id = c.submit("POST", index, h, body);
      ASSERT_TRUE(h2_exchange(s.fd, c, [&] { return c.done(id); }));
      if (over) {
        EXPECT_EQ(c.answers[id].status, 413);
        EXPECT_EQ(c.answers[id].body, "Failed to buffer the request body: length limit exceeded");
      } else {
        EXPECT_NE(c.answers[id].status, 413);
        EXPECT_NE(c.answers[id].status, 400);
      }
    }
  }
}

// After a 413 the HTTP/1.1 connection either closes or answers the next
// request correctly: the refused body is never parsed as a request. Over
// HTTP/2 the connection goes on.
TEST_F(Http2Loopback, KeepAliveAfter413) {
  const std::string index = "/v1/tenants/t/databases/d/collections/c/index";
  const std::string big = std::string(kLimit + 1, ' ');
  {
    Sock s(connect_loopback(server->port()));
    // The refused body holds what looks like a request, and a real one follows it.
    std::string body = "GET /nowhere HTTP/1.1\r\nhost: x\r\n\r\n";
    body.resize(kLimit + 1, ' ');
    const std::string req = h1_request("POST", index, kJson, body) + h1_request("GET", "/healthz", {}, "");
    std::thread writer([&] { (void)send_all(s.fd, req); });
    std::string pending;
    auto first = read_h1_answer(s.fd, pending);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 413);
    auto second = read_h1_answer(s.fd, pending, false, 3000);
    if (second) {
      EXPECT_EQ(second->status, 200);
      EXPECT_EQ(second->body, R"({"status":"ok"})");
    } else {
      EXPECT_EQ(first->header("connection"), "close");
    }
    ::shutdown(s.fd, SHUT_RDWR);
    writer.join();
  }
  {
    Sock s(connect_loopback(server->port()));
    H2Client c;
    const int32_t refused = c.submit("POST", index, kJson, big);
    ASSERT_TRUE(h2_exchange(s.fd, c, [&] { return c.done(refused); }));
    EXPECT_EQ(c.answers[refused].status, 413);
    const int32_t next = c.submit("GET", "/healthz", {}, std::nullopt);
    ASSERT_TRUE(h2_exchange(s.fd, c, [&] { return c.done(next); }));
    EXPECT_EQ(c.answers[next].status, 200);
    EXPECT_EQ(c.answers[next].body, R"({"status":"ok"})");
  }
}

// A client that sends "Expect: 100-continue" waits for the interim answer
// before its body (curl waits a second for it); the 1.5 MB body then gets its
// answer on the same connection. Over HTTP/2 the same body arrives within the
// advertised windows.
TEST_F(Http2Loopback, LargeBodyIsAnsweredWithoutWaiting) {
  const std::string create = "/v1/tenants/t/databases/d/collections";
  const std::string body = "{}" + std::string(1'500'000, ' ');
  {
    Sock s(connect_loopback(server->port()));
    H2Client::Headers h = kJson;
    h.emplace_back("expect", "100-continue");
    const std::string req = h1_request("POST", create, h, body);
    const size_t head_end = req.find("\r\n\r\n") + 4;
    ASSERT_TRUE(send_all(s.fd, std::string_view(req).substr(0, head_end)));
    std::string pending;
    auto interim = read_h1_answer(s.fd, pending, true, 5000);
    ASSERT_TRUE(interim.has_value()) << "no 100 Continue";
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(send_all(s.fd, std::string_view(req).substr(head_end)));
    auto a = read_h1_answer(s.fd, pending);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 422);  // a body of the right size, read whole: its missing name is reported
  }
  {
    Sock s(connect_loopback(server->port()));
    H2Client c;
    const int32_t id = c.submit("POST", create, kJson, body);
    ASSERT_TRUE(h2_exchange(s.fd, c, [&] { return c.done(id); }, 5000));
    EXPECT_EQ(c.answers[id].status, 422);
  }
}

TEST_F(Http2Loopback, FiftyParallelStreamsOnOneConnection) {
  Sock s(connect_loopback(server->port()));
  H2Client c;
  const auto cases = body_cases();
  std::vector<std::pair<int32_t, int>> ids;  // stream, index into cases or -1 for /healthz
  for (int i = 0; i < 50; ++i) {
    if (i % 2 == 0) {
      ids.emplace_back(c.submit("GET", "/healthz", {}, std::nullopt), -1);
    } else {
      const int k = i % static_cast<int>(cases.size());
      ids.emplace_back(c.submit("POST", body_route_path(cases[k].route), kJson, cases[k].body), k);
    }
  }
  ASSERT_TRUE(h2_exchange(s.fd, c, [&] {
    for (const auto& [id, k] : ids) {
      if (!c.done(id)) return false;
    }
    return true;
  }));
  for (const auto& [id, k] : ids) {
    SCOPED_TRACE(id);
    if (k < 0) {
      EXPECT_EQ(c.answers[id].status, 200);
      EXPECT_EQ(c.answers[id].body, R"({"status":"ok"})");
    } else {
      EXPECT_EQ(c.answers[id].status, static_cast<int>(cases[k].status));
      EXPECT_EQ(c.answers[id].body, cases[k].text);
    }
  }
}

// curl is what users reach for; when it is installed, its prior-knowledge
// HTTP/2 gets the same bytes as HTTP/1.1.
TEST_F(Http2Loopback, CurlPriorKnowledgeGetsTheSameBody) {
  if (std::system("curl --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) +
                          "/v1/tenants/t/databases/d/collections/c/add";
  const std::string base = "curl -s -X POST -H 'Authorization: ApiKey mivodev' -H 'Content-Type: application/json' "
                           "--data-binary '{\"ids\":[\"a\",null],\"embeddings\":[[1]]}' ";
  auto run = [](const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  const std::string one = run(base + "--http1.1 -w ' %{http_version} %{http_code}' " + url);
  const std::string two = run(base + "--http2-prior-knowledge -w ' %{http_version} %{http_code}' " + url);
  const std::string text =
      "Failed to deserialize the JSON body into the target type: ids[1]: invalid type: null, expected a string "
      "at line 1 column 16";
  EXPECT_EQ(one, text + " 1.1 422");
  EXPECT_EQ(two, text + " 2 422");
}

// Random bytes after a valid preface end that connection only.
TEST_F(Http2Loopback, RandomBytesAfterThePrefaceNeverStopTheServer) {
  std::mt19937_64 rng(20261212);
  for (int round = 0; round < 200; ++round) {
    Sock s(connect_loopback(server->port()));
    std::string bytes(kPreface);
    if (round % 2 == 0) bytes += h2_frame(kSettings, 0, 0, "");
    const size_t n = rng() % 512;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(rng()));
    (void)send_all(s.fd, bytes);
    ::shutdown(s.fd, SHUT_WR);  // the server sees the end instead of waiting for more
    std::string ignored;
    while (recv_some(s.fd, ignored, 2000) > 0) {
    }
  }
  Sock s(connect_loopback(server->port()));
  H2Client c;
  const int32_t id = c.submit("GET", "/healthz", {}, std::nullopt);
  ASSERT_TRUE(h2_exchange(s.fd, c, [&] { return c.done(id); }));
  EXPECT_EQ(c.answers[id].status, 200);
}

// ---- answers held for clients that never open their window ----------------------

const std::string kHeldCollection = "/v1/tenants/dev/databases/db/collections/big";
const std::string kGetBig = R"({"ids":["big"]})";

std::optional<H1Answer> h1_call(uint16_t port, const std::string& method, const std::string& path,
                                const std::string& body) {
  Sock s(connect_loopback(port));
  if (s.fd < 0 || !send_all(s.fd, h1_request(method, path, kJson, body))) return std::nullopt;
  std::string pending;
  return read_h1_answer(s.fd, pending);
}

// Creates the collection of the held-answer tests with one row whose
// document has `document_bytes` bytes; the answer to kGetBig, or "" when a
// step fails.
std::string held_row_answer(uint16_t port, size_t document_bytes) {
  auto created = h1_call(port, "POST", "/v1/tenants/dev/databases/db/collections", R"({"name":"big","dimension":2,"bits":4})");
  if (!created || created->status != 201) return "";
  const std::string add =
      R"({"ids":["big"],"embeddings":[[1,0]],"documents":[")" + std::string(document_bytes, 'd') + "\"]}";
  auto added = h1_call(port, "POST", kHeldCollection + "/add", add);
  if (!added || added->status != 201) return "";
  auto got = h1_call(port, "POST", kHeldCollection + "/get", kGetBig);
  return got && got->status == 200 ? got->body : "";
}

struct Held {
  int held = 0;     // answer headers in, the body kept back by the closed window
  int refused = 0;  // REFUSED_STREAM
  int other = 0;    // anything else: no word, another reset, a whole answer
};

// A client that never opens its window, on a connection of its own.
class StalledConnection {
 public:
  explicit StalledConnection(uint16_t port) : sock_(connect_loopback(port)), client_(0) {}

  // `n` gets, each sent once the one before has its headers or its reset.
  Held one_at_a_time(int n) {
    Held h;
    for (int i = 0; i < n; ++i) {
      const int32_t id = client_.submit("POST", kHeldCollection + "/get", kJson, kGetBig);
      count(id, h2_exchange(sock_.fd, client_, [&] { return settled(id); }), h);
    }
    return h;
  }
  // `n` gets sent at once.
  Held burst(int n) {
    std::vector<int32_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(client_.submit("POST", kHeldCollection + "/get", kJson, kGetBig));
    const bool all = h2_exchange(sock_.fd, client_, [&] {
      return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return settled(id); });
    });
    Held h;
    for (const int32_t id : ids) count(id, all, h);
    return h;
  }

 private:
  bool settled(int32_t id) { return client_.answers[id].status != 0 || client_.answers[id].reset_by_server != kNoReset; }
  void count(int32_t id, bool settled, Held& h) {
    const H2Answer& a = client_.answers[id];
    if (settled && a.status == 200 && !a.complete) {
      ++h.held;
    } else if (settled && a.reset_by_server == NGHTTP2_REFUSED_STREAM) {
      ++h.refused;
    } else {
      ++h.other;
    }
  }

  Sock sock_;
  H2Client client_;
};

// Gets of the row on one connection with an open window, `concurrent` at a
// time; a refused stream is sent again once the others are in, as a client
// would. Each answer must be the whole row; the refusals are counted.
int well_behaved_gets(uint16_t port, int total, int concurrent, const std::string& want) {
  Sock s(connect_loopback(port));
  H2Client c;
  int refused = 0;
  for (int done = 0; done < total;) {
    std::vector<int32_t> ids;
    for (int i = 0; i < std::min(concurrent, total - done); ++i) {
      ids.push_back(c.submit("POST", kHeldCollection + "/get", kJson, kGetBig));
    }
    EXPECT_TRUE(h2_exchange(s.fd, c, [&] {
      return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return c.done(id); });
    }));
    for (const int32_t id : ids) {
      const H2Answer& a = c.answers[id];
      if (a.reset_by_server == NGHTTP2_REFUSED_STREAM) {
        ++refused;
        EXPECT_LT(refused, 100 * total) << "refused without end";
        if (refused >= 100 * total) return refused;
        continue;
      }
      EXPECT_EQ(a.status, 200);
      EXPECT_TRUE(a.complete);
      EXPECT_EQ(a.body, want);
      ++done;
    }
  }
  return refused;
}

// A server whose answer budget is 1 MiB a connection and 2 MiB in all, and
// one row whose get answers about 100 KB.
TEST(Http2HeldAnswers, StayWithinTheLimitsWhileWellBehavedClientsGetEveryAnswer) {
  constexpr size_t kConnectionLimit = 1 << 20;
  constexpr size_t kServerLimit = 2 << 20;
  Server server({"MV_HTTP2_HELD_BYTES=" + std::to_string(kConnectionLimit),
                 "MV_HTTP2_HELD_BYTES_TOTAL=" + std::to_string(kServerLimit), "MV_HTTP2_STALL_SECONDS=600"});
  ASSERT_TRUE(server.running());
  const uint16_t port = server.port();
  const std::string answer = held_row_answer(port, 100'000);
  ASSERT_FALSE(answer.empty());
  const size_t a = answer.size();

  {
    // Three stalled connections, one after the other, each asking 16 times
    // (1.6 MB) one stream at a time: each stops at its own limit, the third
    // at the server's; a stream is refused only once a limit is reached, and
    // a connection holding nothing is never refused.
    std::vector<std::unique_ptr<StalledConnection>> stalled;
    size_t total = 0;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      stalled.push_back(std::make_unique<StalledConnection>(port));
      const Held h = stalled.back()->one_at_a_time(16);
      EXPECT_EQ(h.other, 0);
      EXPECT_GT(h.refused, 0);
      EXPECT_GE(h.held, 1);
      EXPECT_LT((h.held - 1) * a, kConnectionLimit);
      EXPECT_TRUE(h.held * a >= kConnectionLimit || total + h.held * a >= kServerLimit);
      total += h.held * a;
    }
    EXPECT_LT(total, kServerLimit + 3 * a);
    EXPECT_GE(total, kServerLimit);

    // Meanwhile: one get at a time is never refused; eight at a time may be
    // (the connection holds answers while the server is over its limit), and
    // sent again each gets its whole answer.
    EXPECT_EQ(well_behaved_gets(port, 8, 1, answer), 0);
    well_behaved_gets(port, 16, 8, answer);
  }
  // The stalled connections are gone and what they held with them: a burst
  // of 64 on a fresh connection stops at its own limit again, give or take
  // the handlers that were running when it was reached.
  {
    const size_t running = BlockingPool::default_threads();
    StalledConnection burst(port);
    const Held h = burst.burst(64);
    EXPECT_EQ(h.other, 0);
    EXPECT_GT(h.refused, 0);
    EXPECT_LE(h.held * a, kConnectionLimit + running * a);
  }
  // Once the server has seen those connections close, nothing is held: eight
  // at a time are served without a refusal. A count that leaked would keep
  // the server over its limit for good.
  bool unrefused = false;
  for (int round = 0; round < 50 && !unrefused; ++round) {
    unrefused = well_behaved_gets(port, 16, 8, answer) == 0;
    if (!unrefused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(unrefused);
  EXPECT_TRUE(server.running());
}

// The stall bound (1 s here): a connection whose held answer sees no byte go
// out for a whole bound is ended with GOAWAY (ENHANCE_YOUR_CALM); one whose
// client opens its window a byte at a time, slower than the bound for the
// whole answer, keeps it and gets its answer whole.
TEST(Http2HeldAnswers, StalledConnectionIsEndedAfterTheBound) {
  Server server({"MV_HTTP2_STALL_SECONDS=1"});
  ASSERT_TRUE(server.running());
  struct Row {
    const char* name;
    bool drip;
  };
  for (const Row row : {Row{"never opens its window", false}, Row{"opens it a byte at a time", true}}) {
    SCOPED_TRACE(row.name);
    Sock s(connect_loopback(server.port()));
    std::string setup(kPreface);
    setup += h2_frame(kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));  // INITIAL_WINDOW_SIZE 0
    setup += h2_frame(kHeaders, kEndHeaders | kEndStream, 1, hpack_get("/healthz"));
    ASSERT_TRUE(send_all(s.fd, setup));
    std::string in, body;
    bool end_stream = false, closed = false;
    std::optional<uint32_t> goaway;
    const auto start = std::chrono::steady_clock::now();
    auto next_byte = start;
    while (!closed && !end_stream && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      if (row.drip && std::chrono::steady_clock::now() >= next_byte) {
        ASSERT_TRUE(send_all(s.fd, h2_frame(kWindowUpdate, 0, 1, std::string("\x00\x00\x00\x01", 4))));
        next_byte += std::chrono::milliseconds(250);  // 15 bytes: about 4 s, four bounds
      }
      const ssize_t n = recv_some(s.fd, in, 50);
      closed = n == 0;
      while (in.size() >= 9) {
        const size_t len = (size_t{static_cast<uint8_t>(in[0])} << 16) | (size_t{static_cast<uint8_t>(in[1])} << 8) |
                           static_cast<uint8_t>(in[2]);
        if (in.size() < 9 + len) break;
        const uint8_t type = static_cast<uint8_t>(in[3]), flags = static_cast<uint8_t>(in[4]);
        if (type == kData) {
          body += in.substr(9, len);
          end_stream = end_stream || (flags & kEndStream) != 0;
        }
        if (type == kGoaway && len >= 8) {
          uint32_t code = 0;
          for (int i = 0; i < 4; ++i) code = (code << 8) | static_cast<uint8_t>(in[9 + 4 + i]);
          goaway = code;
        }
        in.erase(0, 9 + len);
      }
    }
    if (row.drip) {
      EXPECT_TRUE(end_stream);
      EXPECT_EQ(body, R"({"status":"ok"})");
      EXPECT_FALSE(goaway.has_value());
      EXPECT_FALSE(closed);
    } else {
      EXPECT_EQ(goaway, std::optional<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
      EXPECT_TRUE(closed);
      EXPECT_EQ(body, "");
    }
  }
  EXPECT_TRUE(server.running());
}

// The preface of a client that opens every window as wide as it goes, then
// `n` gets of the row at once.
std::string wide_open_gets(int n) {
  std::string out(kPreface);
  out += h2_frame(kSettings, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6));  // INITIAL_WINDOW_SIZE 2^31-1
  out += h2_frame(kWindowUpdate, 0, 0, std::string("\x7f\xff\x00\x00", 4));       // and the connection's
  std::string head = hpack_literal(":method", "POST") + hpack_literal(":scheme", "http") +
                     hpack_literal(":path", kHeldCollection + "/get") + hpack_literal(":authority", "127.0.0.1");
  for (const auto& [name, value] : kJson) head += hpack_literal(name, value);
  for (int i = 0; i < n; ++i) {
    const auto id = static_cast<uint32_t>(2 * i + 1);
    out += h2_frame(kHeaders, kEndHeaders, id, head);
    out += h2_frame(kData, kEndStream, id, kGetBig);
  }
  return out;
}

// A client that asks for more than the socket can take, reads none of it and
// then shuts down its sending side: the write stays stuck behind it and the
// unsent answers stay held. The stall bound ends it all the same; kept, the
// connection would hold its answers (and its share of the server's budget)
// for as long as the client keeps the socket open. Seen from the client:
// what it reads once the bound has passed ends well short of every answer.
TEST(Http2HeldAnswers, HalfClosedConnectionThatReadsNothingIsEndedAfterTheBound) {
  Server server({"MV_HTTP2_STALL_SECONDS=1"});
  ASSERT_TRUE(server.running());
  const uint16_t port = server.port();
  const size_t a = held_row_answer(port, 1'000'000).size();
  ASSERT_NE(a, 0u);

  constexpr int kGets = 16;  // about 16 MB, well past the socket's buffers
  Sock s(connect_loopback(port));
  ASSERT_GE(s.fd, 0);
  ASSERT_TRUE(send_all(s.fd, wide_open_gets(kGets)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the answers fill the socket
  ::shutdown(s.fd, SHUT_WR);
  std::this_thread::sleep_for(std::chrono::seconds(4));  // past the bound, twice over and more

  size_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::string in;
    if (recv_some(s.fd, in, 3000) <= 0) break;
    received += in.size();
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  }
  EXPECT_LT(received, kGets * a / 2) << "every answer was kept for the client";
  EXPECT_TRUE(server.running());
}

// A client that opens its window wide and then reads slowly but steadily,
// so that the socket, not the window, holds the answers back: each bound sees
// bytes go out, so the connection stays for the many bounds the answers take
// and every byte arrives. (A bound on the whole write, or one that counts only
// window updates, would cut it off.)
TEST(Http2HeldAnswers, SlowSteadyReaderKeepsItsConnectionPastTheBound) {
  Server server({"MV_HTTP2_STALL_SECONDS=1"});
  ASSERT_TRUE(server.running());
  const uint16_t port = server.port();
  const size_t a = held_row_answer(port, 1'000'000).size();
  ASSERT_NE(a, 0u);

  constexpr int kGets = 3;  // about 3 MB, past the socket's buffers
  Sock s(connect_loopback(port));
  ASSERT_GE(s.fd, 0);
  ASSERT_TRUE(send_all(s.fd, wide_open_gets(kGets)));

  // 128 KB every 250 ms: about 512 KB/s, so the answers take some 6 s, six bounds.
  size_t received = 0;
  bool closed = false;
  std::vector<char> buf(128 * 1024);
  const auto start = std::chrono::steady_clock::now();
  while (received < kGets * a && !closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    size_t tick = 0;
    while (tick < buf.size()) {
      const ssize_t n = ::recv(s.fd, buf.data(), buf.size() - tick, MSG_DONTWAIT);
      if (n == 0) closed = true;
      if (n <= 0) break;
      tick += static_cast<size_t>(n);
    }
    received += tick;
  }
  EXPECT_FALSE(closed) << "ended after " << received << " bytes";
  EXPECT_GE(received, kGets * a);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace mivo::server
