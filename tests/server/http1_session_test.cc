// The HTTP/1.1 side over loopback against the real binary: the router and the
// API key header on the wire (with the request id echoed), HEAD keeping the
// length of the body it leaves out, and the framing faults: an early answer
// with the body unread must close the connection (so body bytes are never
// parsed as a next request), "100 Continue" comes only after the header
// checks, a small body on a route without one is drained for keep-alive, and
// a chunked body over the limit is cut off with 413.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/http2_client_test.h"
#include "server_process.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using test::HttpConn;
using test::ServerProcess;

constexpr char kP[] = "/v1/tenants/dev/databases/db";

class Http1 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir();
    port_ = test::free_port();
    server_ = new ServerProcess(dir_->path(), {{"MV_LOCAL_ROOT", "data"},
                                               {"MV_SERVER_ADDR", test::addr_of(port_)},
                                               {"NO_COLOR", "1"}});
    ASSERT_TRUE(server_->wait_ready(port_)) << server_->err();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  static std::optional<HttpConn::Response> roundtrip(const std::string& bytes, bool head = false) {
    HttpConn c(port_);
    if (!c.send(bytes)) return std::nullopt;
    return c.read_response(head);
  }

  static test::ScratchDir* dir_;
  static ServerProcess* server_;
  static int port_;
};

test::ScratchDir* Http1::dir_ = nullptr;
ServerProcess* Http1::server_ = nullptr;
int Http1::port_ = 0;

const std::string kUnauth =
    "missing or invalid authorization; expected 'Authorization: ApiKey <key>'";

TEST_F(Http1, RouterOnTheWire) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    std::optional<std::string> allow;
  };
  const std::string key = "Authorization: ApiKey mivodev\r\n";
  const Case cases[] = {
      {"healthz", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, R"({"status":"ok"})", std::nullopt},
      {"unknown path, no key", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404, "", std::nullopt},
      {"metrics without key", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 401,
       R"({"error":{"code":"unauthenticated","message":")" + kUnauth + R"(","request_id":null}})",
       std::nullopt},
      {"PUT collections without key", std::string("PUT ") + kP + "/collections HTTP/1.1\r\nHost: x\r\n\r\n",
       401, R"({"error":{"code":"unauthenticated","message":")" + kUnauth + R"(","request_id":null}})",
       std::nullopt},
      {"PUT collections with key",
       std::string("PUT ") + kP + "/collections HTTP/1.1\r\nHost: x\r\n" + key + "\r\n", 405, "",
       "GET,HEAD,POST"},
      {"POST healthz", "POST /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 405, "", "GET,HEAD"},
      {"trailing slash", "GET /v1/jobs/job_1/ HTTP/1.1\r\nHost: x\r\n" + key + "\r\n", 404, "",
       std::nullopt},
      {"unknown job", "GET /v1/jobs/job_1 HTTP/1.1\r\nHost: x\r\n" + key + "\r\n", 404,
       R"({"error":{"code":"not_found","message":"job 'job_1' not found","request_id":null}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = roundtrip(c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("allow"), c.allow);
  }
}

TEST_F(Http1, HeadKeepsTheLength) {
  HttpConn c(port_);
  ASSERT_TRUE(c.send("HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.read_response(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::optional<std::string>("15"));
  // No body bytes came with it: the next response starts right away.
  auto get = c.read_response();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->body, R"({"status":"ok"})");
}

TEST_F(Http1, AuthHeaderAndRequestIdOnTheWire) {
  struct Case {
    const char* name;
    std::string headers;
    int status;
    std::string request_id_json;  // as it appears in a 401 body
  };
  const Case cases[] = {
      {"valid key", "Authorization: ApiKey mivodev\r\n", 200, ""},
      {"blanks around key", "Authorization: ApiKey \t mivodev \t\r\n", 200, ""},
      {"lower-case scheme", "Authorization: apikey mivodev\r\nX-Request-Id: r1\r\n", 401, "\"r1\""},
      {"no header, request id echoed", "x-request-id: abc 123\r\n", 401, "\"abc 123\""},
      {"request id with a tab", "X-Request-Id: a\tb\r\n", 401, "\"a\\tb\""},
      {"request id with byte 0x80 dropped", "X-Request-Id: a\x80\r\n", 401, "null"},
      {"second authorization ignored",
       "Authorization: ApiKey wrong\r\nAuthorization: ApiKey mivodev\r\n", 401, "null"},
      {"wrong key", "Authorization: ApiKey mivodevx\r\n", 401, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = roundtrip("GET /metrics HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r->body, R"({"error":{"code":"unauthenticated","message":")" + kUnauth +
                             R"(","request_id":)" + c.request_id_json + "}}");
      EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json"));
    }
  }
}

TEST_F(Http1, EarlyAnswerWithUnreadBodyClosesTheConnection) {
  // Each body is itself a complete request: if the server read it as the next
  // request, a second response would arrive.
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string len = std::to_string(smuggled.size());
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"401", std::string("POST ") + kP + "/collections HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n", 401},
      {"405", "PUT /healthz HTTP/1.1\r\nHost: x\r\n", 405},
      {"415", std::string("POST ") + kP + "/collections HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\nContent-Type: text/plain\r\n", 415},
      {"404", "POST /nowhere HTTP/1.1\r\nHost: x\r\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(port_);
    ASSERT_TRUE(conn.send(c.head + "Content-Length: " + len + "\r\n\r\n" + smuggled));
    auto r = conn.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("connection"), std::optional<std::string>("close"));
    EXPECT_TRUE(conn.closed_by_peer());
    EXPECT_EQ(conn.pending(), "");  // no second response
  }
}

TEST_F(Http1, TransferEncodingThatDoesNotFrameTheBodyIsRefusedAndCloses) {
  // The bytes after each head are a complete request. A server that reads the
  // head as "no body" (the coding list does not end in chunked) answers it and
  // then that smuggled request: two answers where a front end saw one.
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string head = std::string("POST ") + kP +
                           "/collections HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n"
                           "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string fields;
    int status;
    const char* version = "HTTP/1.1";
  };
  const Case cases[] = {
      {"xchunked", "Transfer-Encoding: xchunked\r\n", 400},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", 400},
      {"identity", "Transfer-Encoding: identity\r\n", 400},
      {"empty value", "Transfer-Encoding: \r\n", 400},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked then a second field", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"xchunked with a length", "Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n", 400},
      {"length, then chunked", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked on HTTP/1.0", "Transfer-Encoding: chunked\r\n", 400, "HTTP/1.0"},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"gzip in a field of its own", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"unknown coding with parameters", "Transfer-Encoding: foo;q=1 , CHUNKED\r\n", 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = head;
    request.replace(request.find("HTTP/1.1"), 8, c.version);
    HttpConn conn(port_);
    ASSERT_TRUE(conn.send(request + c.fields + "\r\n" + smuggled));
    conn.shutdown_send();
    auto r = conn.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, "");
    EXPECT_TRUE(conn.closed_by_peer());
    EXPECT_EQ(conn.pending(), "");  // one answer only
  }
  {
    SCOPED_TRACE("chunked with blanks and another case still frames the body");
    HttpConn conn(port_);
    ASSERT_TRUE(conn.send(head + "Transfer-Encoding: , Chunked \t\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + smuggled));
    auto r = conn.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 422);  // the body was read: it lacks the create members
    auto next = conn.read_response();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(Http1, TransferCodingListsFrameTheBodyOneWayOnly) {
  // Behind each head comes a chunked body whose one chunk is itself a whole
  // request. Read as chunked, that request is body bytes (a JSON route
  // refuses them as JSON); read any other way, it or the chunk-size line
  // before it is parsed as a next request and answered. One answer at most,
  // whatever the list says.
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  char size_line[16];
  std::snprintf(size_line, sizeof(size_line), "%zx\r\n", smuggled.size());
  const std::string body = size_line + smuggled + "\r\n0\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string head = std::string("POST ") + kP +
                           "/collections HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n"
                           "Content-Type: application/json\r\n";
  constexpr int kBodyRead = 0;  // the body was read as chunked: 400 for its JSON
  struct Case {
    const char* name;
    std::string fields;
    int status;  // of the one answer; kBodyRead when the body was read
  };
  const Case cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", kBodyRead},
      {"empty elements around chunked", "Transfer-Encoding: , chunked ,\t,\r\n", kBodyRead},
      {"an empty field, then chunked", "Transfer-Encoding: ,\r\nTransfer-Encoding: chunked\r\n", kBodyRead},
      {"nameless element with parameters", "Transfer-Encoding: ;,chunked\r\n", 400},
      {"nameless element with a parameter value", "Transfer-Encoding: ;a=b, chunked\r\n", 400},
      {"nameless element in a field of its own", "Transfer-Encoding: ;\r\nTransfer-Encoding: chunked\r\n", 400},
      {"nameless element after chunked", "Transfer-Encoding: chunked, ;a=b\r\n", 400},
      {"parameters on chunked", "Transfer-Encoding: chunked;a=b\r\n", 400},
      {"a dangling semicolon", "Transfer-Encoding: chunked ;\r\n", 400},
      {"a parameter without a value", "Transfer-Encoding: gzip;q, chunked\r\n", 400},
      {"a name that is not a token", "Transfer-Encoding: chunked/1\r\n", 400},
      {"a quoted name", "Transfer-Encoding: \"chunked\"\r\n", 400},
      {"an unclosed quoted parameter", "Transfer-Encoding: gzip;q=\"a, chunked\r\n", 400},
      {"a comma inside a quoted parameter", "Transfer-Encoding: gzip;q=\"a,b\", chunked\r\n", 501},
      {"an unknown coding with parameters", "Transfer-Encoding: gzip;q=1, chunked\r\n", 501},
      {"nameless element, then a length", "Transfer-Encoding: ;,chunked\r\n" + length, 400},
      {"a length, then a nameless element", length + "Transfer-Encoding: ;,chunked\r\n", 400},
      {"chunked and a length", "Transfer-Encoding: chunked\r\n" + length, 400},
      {"an unknown coding with parameters and a length", "Transfer-Encoding: gzip;q=1, chunked\r\n" + length, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(port_);
    ASSERT_TRUE(conn.send(head + c.fields + "\r\n" + body));
    conn.shutdown_send();
    auto r = conn.read_response();
    ASSERT_TRUE(r.has_value());
    if (c.status == kBodyRead) {
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << r->body;
    } else {
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, "");
      EXPECT_EQ(r->header("connection"), std::optional<std::string>("close"));
    }
    EXPECT_TRUE(conn.closed_by_peer());
    EXPECT_EQ(conn.pending(), "");  // one answer only
  }
}

TEST_F(Http1, ChunkMetadataIsBounded) {
  // A chunk-size line over 4 KiB is refused, and trailer fields share the
  // header block's 400 KiB with the head; below both the body is read. The
  // endless rows never finish their line or section: the answer arrives
  // while they are still being sent, so the server held no more than the
  // limit and one read of them.
  const std::string head = std::string("POST ") + kP +
                           "/collections HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n"
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk-size line `total` bytes long before its CRLF, padded with an extension.
  auto size_line = [](const char* size, size_t total) {
    std::string line = std::string(size) + ";x=";
    line.append(total - line.size(), 'y');
    return line + "\r\n";
  };
  const std::string trailer_name = "X-Trailer: ";
  // The head above plus a trailer field of `total` bytes with its CRLF.
  auto trailer = [&](size_t total) {
    return trailer_name + std::string(total - trailer_name.size() - 2, 't') + "\r\n";
  };
  const size_t room = 400 * 1024 - head.size();  // what the head leaves of the header block
  const std::string endless(4 << 20, 'y');
  struct Case {
    const char* name;
    std::string bytes;  // after the head
    int status;
    std::string body;
  };
  const std::string json_error = "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2";
  const Case cases[] = {
      {"data chunk line of 4096 bytes", size_line("2", 4096) + "{}\r\n0\r\n\r\n", 422, json_error},
      {"data chunk line of 4097 bytes", size_line("2", 4097) + "{}\r\n0\r\n\r\n", 400,
       "Failed to buffer the request body: bad chunk"},
      {"last chunk line of 4096 bytes", "2\r\n{}\r\n" + size_line("0", 4096) + "\r\n", 422, json_error},
      {"last chunk line of 4097 bytes", "2\r\n{}\r\n" + size_line("0", 4097) + "\r\n", 400,
       "Failed to buffer the request body: bad chunk"},
      {"endless first line", "2;x=" + endless, 400, "Failed to buffer the request body: bad chunk"},
      {"endless line after a chunk", "2\r\n{}\r\n0;x=" + endless, 400, "Failed to buffer the request body: bad chunk"},
      {"trailers filling the header block", "2\r\n{}\r\n0\r\n" + trailer(room) + "\r\n", 422, json_error},
      {"trailers one byte over", "2\r\n{}\r\n0\r\n" + trailer(room + 1) + "\r\n", 431,
       "request header fields too large"},
      {"endless trailer", "2\r\n{}\r\n0\r\n" + trailer_name + endless, 431, "request header fields too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(port_);
    ASSERT_TRUE(conn.send(head));
    conn.send(c.bytes);  // the endless rows may see the connection closed before the end
    auto r = conn.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.status != 422) {
      EXPECT_TRUE(conn.closed_by_peer());
    }
  }
}

TEST_F(Http1, DeclaredLengthOverTheLimitIs413BeforeAnyBodyByte) {
  HttpConn c(port_);
  ASSERT_TRUE(c.send(std::string("POST ") + kP +
                     "/collections HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n"
                     "Content-Type: application/json\r\nContent-Length: 2097153\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Http1, ChunkedBodyOverTheLimitIs413) {
  HttpConn c(port_);
  ASSERT_TRUE(c.send(std::string("POST ") + kP +
                     "/collections HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n"
                     "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk(65536, ' ');
  char size_line[32];
  std::snprintf(size_line, sizeof(size_line), "%zx\r\n", chunk.size());
  bool sent = true;
  for (int i = 0; i < 33 && sent; ++i) sent = c.send(std::string(size_line) + chunk + "\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Http1, ContinueOnlyAfterTheHeaderChecks) {
  const std::string body = "{}";
  {
    SCOPED_TRACE("admitted: 100 Continue, then the answer");
    HttpConn c(port_);
    ASSERT_TRUE(c.send(std::string("POST ") + kP +
                       "/collections HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n"
                       "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    // The client waits for this before sending the body; without it every
    // such request would stall until the client's own timeout.
    auto interim = c.read_response(false, 2000);
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send(body));
    auto final_answer = c.read_response();
    ASSERT_TRUE(final_answer.has_value());
    EXPECT_EQ(final_answer->status, 422);  // the body lacks the create members
  }
  {
    SCOPED_TRACE("refused: the final answer, no 100");
    HttpConn c(port_);
    ASSERT_TRUE(c.send(std::string("POST ") + kP +
                       "/collections HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    auto r = c.read_response(false, 2000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(Http1, KeepAliveAcrossBodies) {
  HttpConn c(port_);
  // A small body on a route that reads none is drained, so the connection
  // stays usable; then a JSON request and a plain one follow on it.
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  auto a = c.read_response();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("connection"), std::nullopt);
  ASSERT_TRUE(c.send(std::string("POST ") + kP +
                     "/collections/c/compact HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n"
                     "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
  auto b = c.read_response();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->status, 202);
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto d = c.read_response();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->status, 200);
}

TEST_F(Http1, MalformedRequestIs400AndClose) {
  HttpConn c(port_);
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Http1, BadChunkIs400) {
  HttpConn c(port_);
  ASSERT_TRUE(c.send(std::string("POST ") + kP +
                     "/collections HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n"
                     "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body.rfind("Failed to buffer the request body: ", 0), 0u) << r->body;
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Http1, HeaderBlockOverTheLimitIs431) {
  HttpConn c(port_);
  // Large but allowed: a 100 KiB request id is echoed.
  const std::string id(100 * 1024, 'i');
  ASSERT_TRUE(c.send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Request-Id: " + id + "\r\n\r\n"));
  auto ok = c.read_response();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 401);
  EXPECT_NE(ok->body.find(id), std::string::npos);

  HttpConn big(port_);
  const std::string huge(500 * 1024, 'h');
  big.send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n");
  auto r = big.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 431);
}

// The stall bound (1 s here) on answers: a client that asks for more than the
// socket buffers hold and reads nothing has its connection closed once no
// byte has gone out for the bound; one that reads slowly but steadily, its
// answer leaving the server over several bounds, gets all of it and keeps
// the connection.
TEST(Http1Stall, AnswerThatMakesNoProgressClosesTheConnection) {
  test::ScratchDir dir;
  const int port = test::free_port();
  ServerProcess server(dir.path(), {{"MV_LOCAL_ROOT", "data"},
                                    {"MV_SERVER_ADDR", test::addr_of(port)},
                                    {"MV_HTTP2_STALL_SECONDS", "1"},
                                    {"NO_COLOR", "1"}});
  ASSERT_TRUE(server.wait_ready(port)) << server.err();

  const std::string key = "Authorization: ApiKey mivodev\r\nContent-Type: application/json\r\n";
  auto post = [&](const std::string& path, const std::string& body) {
    return "POST " + std::string(kP) + path + " HTTP/1.1\r\nHost: x\r\n" + key +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Six rows with a 1 MB document each: the answer to `get` is about 6 MB,
  // past what the socket buffers take (the server's grows to 4 MB).
  constexpr int kRows = 6;
  std::string ids;
  size_t answer_bytes = 0;
  {
    HttpConn c(port);
    ASSERT_TRUE(c.send(post("/collections", R"({"name":"big","dimension":2,"bits":4})")));
    auto created = c.read_response();
    ASSERT_TRUE(created.has_value());
    ASSERT_EQ(created->status, 201);
    for (int i = 0; i < kRows; ++i) {
      const std::string id = "\"big" + std::to_string(i) + "\"";
      ids += (i == 0 ? "" : ",") + id;
      ASSERT_TRUE(c.send(post("/collections/big/add", R"({"ids":[)" + id + R"(],"embeddings":[[1,0]],"documents":[")" +
                                                           std::string(1'000'000, 'd') + "\"]}")));
      auto added = c.read_response();
      ASSERT_TRUE(added.has_value());
      ASSERT_EQ(added->status, 201);
    }
  }
  const std::string get = post("/collections/big/get", R"({"ids":[)" + ids + "]}");
  {
    HttpConn c(port);
    ASSERT_TRUE(c.send(get));
    auto got = c.read_response(false, 30'000);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->status, 200);
    answer_bytes = got->body.size();
  }
  ASSERT_GT(answer_bytes, size_t{kRows} * 1'000'000);

  struct Row {
    const char* name;
    int gets;           // pipelined, sent at once
    size_t read_bytes;  // read every 250 ms; 0: nothing until the bound has passed thrice
  };
  const Row rows[] = {
      {"reads nothing", 3, 0},
      // Slower than the server writes: the answer leaves over about 6 s.
      {"reads 256 KB every 250 ms", 1, 256 * 1024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    struct Fd {
      int fd;
      ~Fd() { ::close(fd); }
    } s{testing::connect_loopback(static_cast<uint16_t>(port))};
    ASSERT_GE(s.fd, 0);
    std::string requests;
    for (int i = 0; i < row.gets; ++i) requests += get;
    ASSERT_TRUE(testing::send_all(s.fd, requests));
    if (row.read_bytes == 0) std::this_thread::sleep_for(std::chrono::seconds(3));

    // Reads until the server closes, the answers are all in, or nothing
    // arrives for 3 s (the connection kept open).
    const size_t whole = row.gets * answer_bytes;
    const size_t per_turn = row.read_bytes == 0 ? whole : row.read_bytes;
    const auto start = std::chrono::steady_clock::now();
    std::string in;
    bool closed = false;
    std::vector<char> chunk(64 * 1024);
    while (!closed && in.size() < whole && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      pollfd p{s.fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) break;
      for (size_t taken = 0; taken < per_turn;) {
        const ssize_t n = ::recv(s.fd, chunk.data(), std::min(chunk.size(), per_turn - taken), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          closed = true;
          break;
        }
        in.append(chunk.data(), static_cast<size_t>(n));
        taken += static_cast<size_t>(n);
      }
      if (row.read_bytes != 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (row.read_bytes == 0) {
      EXPECT_TRUE(closed);
      EXPECT_LT(in.size(), whole / 2) << "every answer was kept for the client";
    } else {
      EXPECT_FALSE(closed);
      ASSERT_GE(in.size(), whole);
      std::string pending = in;
      auto answer = testing::read_h1_answer(s.fd, pending);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body.size(), answer_bytes);
    }
  }
  HttpConn after(port);  // the server still serves
  ASSERT_TRUE(after.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto health = after.read_response();
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace mivo::server
