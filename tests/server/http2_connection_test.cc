// The HTTP/2 protocol engine without a socket: an nghttp2 client (or
// hand-built frames) on one side, Http2Connection on the other, bytes passed
// in memory. Faults caught: a stream's early answer that leaves the client
// sending (no reset) or that takes down the other streams; a JSON body
// buffered past its limit; a body buffered for a route that reads none; a
// failed handler answered instead of reset; an answer to a stream the client
// already reset, or a handler not told that its client left; a malformed
// frame sequence, a header list over the limit or a flood of streams that
// does not end the connection with GOAWAY.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/http1_session.h"
#include "http/http2_session.h"
#include "api/pipeline.h"
#include "server/http2_client_test.h"
#include "server/request_body_cases.h"

namespace mivo::server {
namespace {

using testing::H2Client;
using testing::Harness;
using testing::kNoReset;

const testing::H2Client::Headers kJson = {{"authorization", "ApiKey mivodev"},
                                          {"content-type", "application/json"}};

std::string collections(std::string_view rest = "") { return "/v1/tenants/dev/databases/d/collections" + std::string(rest); }

TEST(Http2Connection, AdvertisesItsBounds) {
  Harness h;
  H2Client c;
  c.submit("GET", "/healthz", {}, std::nullopt);
  h.pump(c);
  EXPECT_EQ(c.server_settings[NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS], kHttp2MaxConcurrentStreams);
  EXPECT_EQ(c.server_settings[NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE], kMaxHeaderBytes);
  const auto& a = c.answers.begin()->second;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"status":"ok"})");
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.header("content-length"), "15");
}

// Every row of the body table on its own stream, all open at once on one
// connection: each gets its own exact answer.
TEST(Http2Connection, BodyRejectionsOnConcurrentStreams) {
  Harness h;
  H2Client c;
  std::vector<std::pair<int32_t, const testing::BodyCase*>> sent;
  const auto cases = testing::body_cases();
  for (const auto& bc : cases) {
    const std::string path = testing::body_route_path(bc.route);
    sent.emplace_back(c.submit("POST", path, kJson, bc.body), &bc);
  }
  h.pump(c);
  for (const auto& [id, bc] : sent) {
    SCOPED_TRACE(bc->name);
    const auto& a = c.answers[id];
    EXPECT_EQ(a.status, static_cast<int>(bc->status));
    EXPECT_EQ(a.body, bc->text);
    EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.reset_by_server, kNoReset);
  }
}

TEST(Http2Connection, HeadKeepsTheLengthAndSendsNoBody) {
  Harness h;
  H2Client c;
  const int32_t id = c.submit("HEAD", "/healthz", {}, std::nullopt);
  h.pump(c);
  EXPECT_EQ(c.answers[id].status, 200);
  EXPECT_EQ(c.answers[id].header("content-length"), "15");
  EXPECT_EQ(c.answers[id].body, "");
  EXPECT_TRUE(c.answers[id].complete);
}

// A 415 or 401 decided on the header block is answered before any byte of
// the body, and the stream is reset so the client stops sending it; the
// connection and its other streams go on.
TEST(Http2Connection, EarlyAnswerResetsOnlyItsStream) {
  struct Row {
    const char* name;
    H2Client::Headers headers;
    int status;
  };
  const Row rows[] = {
      {"wrong media type", {{"authorization", "ApiKey mivodev"}, {"content-type", "text/json"}}, 415},
      {"no key", {{"content-type", "application/json"}}, 401},
      {"declared length over the limit",
       {{"authorization", "ApiKey mivodev"}, {"content-type", "application/json"}, {"content-length", "2097153"}},
       413},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    H2Client c;
    const int32_t held = c.submit("POST", collections("/c/index"), row.headers, std::string(), true);
    h.pump(c);
    EXPECT_EQ(c.answers[held].status, row.status);
    EXPECT_TRUE(c.answers[held].complete);
    EXPECT_EQ(c.answers[held].reset_by_server, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_TRUE(h.jobs().empty());
    // Body bytes that were already on their way are dropped; the next stream works.
    const int32_t next = c.submit("GET", "/healthz", {}, std::nullopt);
    h.pump(c);
    EXPECT_EQ(c.answers[next].status, 200);
    EXPECT_TRUE(h.open());
  }
}

TEST(Http2Connection, BodyLimitBoundary) {
  struct Row {
    const char* name;
    size_t size;
    bool declare_length;
    int status;  // 202: read, extracted and queued
  };
  const Row rows[] = {
      {"limit, streamed", kMaxJsonBodyBytes, false, 202},
      {"limit + 1, streamed", kMaxJsonBodyBytes + 1, false, 413},
      {"limit, declared", kMaxJsonBodyBytes, true, 202},
      {"limit + 1, declared", kMaxJsonBodyBytes + 1, true, 413},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    H2Client c;
    std::string body = "{}" + std::string(row.size - 2, ' ');
    H2Client::Headers headers = kJson;
    if (row.declare_length) headers.emplace_back("content-length", std::to_string(row.size));
    const int32_t id = c.submit("POST", collections("/c/index"), headers, std::move(body));
    h.pump(c);
    const auto& a = c.answers[id];
    if (row.status == 413) {
      EXPECT_EQ(a.status, 413);
      EXPECT_EQ(a.body, "Failed to buffer the request body: length limit exceeded");
    } else {
      EXPECT_NE(a.status, 413);
      EXPECT_NE(a.status, 0);
      EXPECT_EQ(a.reset_by_server, kNoReset);
    }
    const int32_t next = c.submit("POST", collections(), kJson, std::string("{}"));
    h.pump(c);
    EXPECT_EQ(c.answers[next].status, 422);  // the connection still reads bodies
  }
}

// A route that reads no body runs on its header block: the answer comes while
// the client still holds its body, and nothing of it is kept.
TEST(Http2Connection, RouteWithoutBodyNeverWaitsForOne) {
  Harness h;
  H2Client c;
  const int32_t id = c.submit("POST", "/v1/jobs/job_1/cancel", kJson, std::string(), true);
  h.pump(c);
  EXPECT_NE(c.answers[id].status, 0);
  EXPECT_TRUE(c.answers[id].complete);
  EXPECT_EQ(c.answers[id].reset_by_server, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  c.release_body(id, std::string(3 << 20, 'x'));  // beyond any limit: dropped, no error
  const int32_t next = c.submit("GET", "/healthz", {}, std::nullopt);
  h.pump(c);
  EXPECT_EQ(c.answers[next].status, 200);
  EXPECT_TRUE(h.open());
}

TEST(Http2Connection, FailedHandlerResetsItsStreamWithInternalError) {
  Harness h(Harness::Handlers::kFail);
  H2Client c;
  const int32_t failed = c.submit("POST", collections(), kJson, std::string(R"({"name":"a","dimension":1,"bits":2})"));
  h.pump(c);
  EXPECT_EQ(c.answers[failed].status, 0);
  EXPECT_EQ(c.answers[failed].reset_by_server, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_TRUE(h.open());
}

// The pipeline turns a handler's broken invariant into a 500 that closes an
// HTTP/1.1 connection; over HTTP/2 that stream alone is reset instead of
// answered, and the next stream is served.
TEST(Http2Connection, PipelineFailureAnswerResetsOnlyItsStream) {
  Harness h(Harness::Handlers::kHold);
  H2Client c;
  const int32_t failed = c.submit("GET", "/healthz", {}, std::nullopt);
  h.pump(c);
  ASSERT_EQ(h.jobs().size(), 1u);
  auto job = h.jobs().front();
  h.jobs().clear();
  h.conn().finish(job->stream_id, internal_failure_response(job->request, "broken invariant"));
  h.pump(c);
  EXPECT_EQ(c.answers[failed].status, 0);
  EXPECT_EQ(c.answers[failed].reset_by_server, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  const int32_t next = c.submit("GET", "/healthz", {}, std::nullopt);
  h.pump(c);
  ASSERT_EQ(h.jobs().size(), 1u);
  h.conn().finish(h.jobs().front()->stream_id, Response::json(200, R"({"status":"ok"})"));
  h.pump(c);
  EXPECT_EQ(c.answers[next].status, 200);
}

// Fields an HTTP/1.1 answer may carry but HTTP/2 forbids (a client drops an
// answer holding one) are left out; the length is always the body's own.
TEST(Http2Connection, ConnectionFieldsAreLeftOut) {
  Harness h(Harness::Handlers::kHold);
  H2Client c;
  const int32_t id = c.submit("GET", "/healthz", {}, std::nullopt);
  h.pump(c);
  ASSERT_EQ(h.jobs().size(), 1u);
  Response r = Response::json(200, "{}");
  r.headers.add("Connection", "close");
  r.headers.add("Transfer-Encoding", "chunked");
  r.headers.add("Content-Length", "99");
  r.headers.add("X-Kept", "yes");
  h.conn().finish(h.jobs().front()->stream_id, std::move(r));
  h.pump(c);
  EXPECT_EQ(c.answers[id].status, 200);
  EXPECT_EQ(c.answers[id].reset_by_server, kNoReset);
  EXPECT_EQ(c.answers[id].header("connection"), "");
  EXPECT_EQ(c.answers[id].header("content-length"), "2");
  EXPECT_EQ(c.answers[id].header("x-kept"), "yes");
  EXPECT_EQ(c.answers[id].body, "{}");
}

TEST(Http2Connection, AnswerForAStreamTheClientResetIsDropped) {
  Harness h(Harness::Handlers::kHold);
  H2Client c;
  const int32_t gone = c.submit("GET", "/healthz", {}, std::nullopt);
  h.pump(c);
  ASSERT_EQ(h.jobs().size(), 1u);
  EXPECT_EQ(h.conn().handlers_in_flight(), 1u);
  c.reset(gone);
  h.pump(c);
  auto job = h.jobs().front();
  h.conn().finish(job->stream_id, Response::json(200, "{}"));
  EXPECT_EQ(h.conn().handlers_in_flight(), 0u);
  h.pump(c);
  EXPECT_EQ(c.answers[gone].status, 0);
  EXPECT_TRUE(h.open());
}

// A handler learns that nobody waits for its answer (its stop token stops),
// so that work it has not started is skipped: its stream reset by the
// client, or the connection ended. A stream that stays open keeps its
// handler going.
TEST(Http2Connection, HandlersWhoseClientLeftAreStopped) {
  struct Case {
    const char* name;
    void (*leave)(Harness& h, H2Client& c, int32_t id);
    bool other_stopped;  // the other stream, which the client keeps open
  };
  const Case cases[] = {
      {"RST_STREAM", [](Harness& h, H2Client& c, int32_t id) { c.reset(id); h.pump(c); }, false},
      {"connection closed by the client", [](Harness& h, H2Client&, int32_t) { h.conn().abandon_handlers(); },
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Harness h(Harness::Handlers::kHold);
    H2Client c;
    const int32_t gone = c.submit("GET", "/healthz", {}, std::nullopt);
    (void)c.submit("GET", "/healthz", {}, std::nullopt);
    h.pump(c);
    ASSERT_EQ(h.jobs().size(), 2u);
    for (const auto& job : h.jobs()) EXPECT_FALSE(job->gone.stop_requested());
    k.leave(h, c, gone);
    for (const auto& job : h.jobs()) {
      EXPECT_EQ(job->gone.stop_requested(), job->stream_id == gone || k.other_stopped) << job->stream_id;
    }
  }
}

// A handler that skipped its work answers nothing, even on a stream that is
// still open: the stream is reset instead.
TEST(Http2Connection, AbandonedAnswerIsNeverSent) {
  Harness h(Harness::Handlers::kHold);
  H2Client c;
  const int32_t id = c.submit("GET", "/healthz", {}, std::nullopt);
  h.pump(c);
  ASSERT_EQ(h.jobs().size(), 1u);
  h.conn().finish(id, abandoned_response());
  h.pump(c);
  EXPECT_EQ(c.answers[id].status, 0);
  EXPECT_EQ(c.answers[id].reset_by_server, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(h.open());
}

// ---- connection-ending input --------------------------------------------------

// Runs `bytes` after the preface and a SETTINGS frame; the server must answer
// with GOAWAY and be done once that is out.
void expect_goaway(Harness& h, const std::string& bytes, std::optional<uint32_t> code, const char* name) {
  SCOPED_TRACE(name);
  std::string in(testing::kPreface);
  in += testing::h2_frame(testing::kSettings, 0, 0, "");
  const std::string out = h.feed_raw(in + bytes);
  size_t at = 0;
  bool goaway = false;
  uint32_t error = 0;
  while (at + 9 <= out.size()) {
    const size_t len = (static_cast<uint8_t>(out[at]) << 16) | (static_cast<uint8_t>(out[at + 1]) << 8) |
                       static_cast<uint8_t>(out[at + 2]);
    const uint8_t type = static_cast<uint8_t>(out[at + 3]);
    if (type == testing::kGoaway && len >= 8) {
      goaway = true;
      error = 0;
      for (int i = 0; i < 4; ++i) error = (error << 8) | static_cast<uint8_t>(out[at + 9 + 4 + i]);
    }
    at += 9 + len;
  }
  EXPECT_TRUE(goaway);
  if (code) {
    EXPECT_EQ(error, *code);
  }
  EXPECT_TRUE(h.conn().done());
}

TEST(Http2Connection, MalformedInputEndsTheConnectionWithGoaway) {
  using namespace testing;
  {
    Harness h;
    expect_goaway(h, h2_frame(kData, 0, 0, "x"), NGHTTP2_PROTOCOL_ERROR, "DATA on stream 0");
  }
  {
    Harness h;
    expect_goaway(h, h2_frame(kHeaders, kEndHeaders, 2, hpack_get("/healthz")), NGHTTP2_PROTOCOL_ERROR,
                  "client stream with an even id");
  }
  {
    Harness h;
    expect_goaway(h, h2_frame(kHeaders, kEndHeaders, 1, "\xff\xff\xff\xff\xff"), std::nullopt,
                  "undecodable header block");
  }
  {
    Harness h;
    expect_goaway(h, h2_frame(kSettings, 0, 0, "abc"), std::nullopt, "SETTINGS of a bad length");
  }
}

// A header list over the limit is refused however it is built: a long run of
// CONTINUATION frames, or a small block that HPACK's table expands.
TEST(Http2Connection, HeaderListOverTheLimitEndsTheConnection) {
  using namespace testing;
  {
    Harness h;
    std::string frames = h2_frame(kHeaders, 0, 1, hpack_get("/healthz"));
    const std::string filler = hpack_literal("x-filler", std::string(16000, 'a'));
    for (int i = 0; i < 40; ++i) frames += h2_frame(kContinuation, 0, 1, filler);
    expect_goaway(h, frames, std::nullopt, "CONTINUATION run");
  }
  {
    Harness h;
    // One field of 4,000 bytes put in the dynamic table (which holds 4,096),
    // then named by its index (one byte) 200 times: 800 KB of header list
    // from a 4 KB block.
    std::string block = hpack_get("/healthz");
    block.push_back('\x40');  // literal with incremental indexing, new name
    hpack_int(block, 0, 7, 5);
    block += "x-big";
    hpack_int(block, 0, 7, 4000);
    block += std::string(4000, 'b');
    for (int i = 0; i < 200; ++i) block.push_back(static_cast<char>(0x80 | 62));  // indexed: dynamic entry 1
    expect_goaway(h, h2_frame(kHeaders, kEndHeaders | kEndStream, 1, block), NGHTTP2_ENHANCE_YOUR_CALM,
                  "HPACK expansion");
  }
}

// Streams reset by the client keep their handlers running: opening and
// resetting streams faster than handlers finish ends the connection instead
// of piling up work.
TEST(Http2Connection, ResetFloodEndsTheConnection) {
  using namespace testing;
  Harness h(Harness::Handlers::kHold);
  std::string frames;
  for (uint32_t i = 0; i < 2 * kHttp2MaxHandlersInFlight; ++i) {
    const uint32_t id = 2 * i + 1;
    frames += h2_frame(kHeaders, kEndHeaders | kEndStream, id, hpack_get("/healthz"));
    frames += h2_frame(kRstStream, 0, id, std::string("\0\0\0\x08", 4));  // CANCEL
  }
  expect_goaway(h, frames, NGHTTP2_ENHANCE_YOUR_CALM, "open and reset");
  EXPECT_LE(h.conn().handlers_in_flight(), kHttp2MaxHandlersInFlight);
}

// More open streams than advertised: the excess is refused, the connection
// and the streams within the bound carry on.
TEST(Http2Connection, StreamsBeyondTheAdvertisedBoundAreRefused) {
  Harness h;
  H2Client c;
  std::vector<int32_t> held;
  for (uint32_t i = 0; i < kHttp2MaxConcurrentStreams; ++i) {
    held.push_back(c.submit("POST", collections("/c/index"), kJson, std::string(), true));
  }
  h.pump(c);
  // The client library queues the excess itself; send one by hand.
  std::string extra = testing::h2_frame(testing::kHeaders, testing::kEndHeaders | testing::kEndStream,
                                        2 * kHttp2MaxConcurrentStreams + 1, testing::hpack_get("/healthz"));
  const std::string out = h.feed_raw(extra);
  EXPECT_FALSE(out.empty());  // RST_STREAM (refused) or GOAWAY is allowed; a crash or silence is not
  EXPECT_LE(h.jobs().size(), 1u);
}

// ---- answers held for the client's window ----------------------------------------

// A client that never opens its window: each /healthz answer (15 bytes) is
// held. With room for 20 bytes, a third stream is refused; the count falls
// as a held stream is reset, as answers go out and when the connection ends.
TEST(Http2Connection, HeldAnswersAreBoundedAndGivenBack) {
  auto budget = std::make_shared<AnswerBudget>(AnswerLimits{20, 1000, std::chrono::seconds(60)});
  {
    Harness h(Harness::Handlers::kRun, budget);
    H2Client c(0);
    std::vector<int32_t> ids;
    for (int i = 0; i < 3; ++i) {  // one at a time, so each opens after the last answer is held
      ids.push_back(c.submit("GET", "/healthz", {}, std::nullopt));
      h.pump(c);
    }
    EXPECT_EQ(c.answers[ids[0]].status, 200);
    EXPECT_EQ(c.answers[ids[1]].status, 200);
    EXPECT_FALSE(c.answers[ids[1]].complete);
    EXPECT_EQ(c.answers[ids[2]].reset_by_server, NGHTTP2_REFUSED_STREAM);
    EXPECT_EQ(budget->held(), 30u);

    c.reset(ids[0]);
    h.pump(c);
    EXPECT_EQ(budget->held(), 15u);

    c.open_window(NGHTTP2_INITIAL_WINDOW_SIZE);
    h.pump(c);
    EXPECT_TRUE(c.answers[ids[1]].complete);
    EXPECT_EQ(c.answers[ids[1]].body, R"({"status":"ok"})");
    EXPECT_EQ(budget->held(), 0u);
    const int32_t retried = c.submit("GET", "/healthz", {}, std::nullopt);
    h.pump(c);
    EXPECT_EQ(c.answers[retried].body, R"({"status":"ok"})");
    EXPECT_TRUE(h.open());
  }
  {
    Harness h(Harness::Handlers::kRun, budget);
    H2Client c(0);
    c.submit("GET", "/healthz", {}, std::nullopt);
    h.pump(c);
    EXPECT_EQ(budget->held(), 15u);
  }
  EXPECT_EQ(budget->held(), 0u);
}

}  // namespace
}  // namespace mivo::server
