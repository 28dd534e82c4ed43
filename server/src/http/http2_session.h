// One HTTP/2 connection (cleartext, prior knowledge: the client opened with
// the connection preface). Frames are handled by libnghttp2, which also does
// flow control; every stream runs the same two-step pipeline as HTTP/1.1
// (pipeline.h), so both protocols answer with the same status, headers and
// body bytes.
//
// Per stream:
//   - admission runs as soon as the request's header block is complete; an
//     early answer (404, 401, 405, 415, a declared length over the limit) is
//     sent at once, and a stream whose body is still coming is then reset
//     with NO_ERROR, so none of that body is buffered;
//   - a JSON route buffers DATA up to its limit; one byte more answers 413
//     and resets the stream the same way;
//   - a route without a JSON body runs its handler on the header block alone
//     and drops any DATA the client sends;
//   - a handler that fails on a broken internal invariant resets its stream
//     with INTERNAL_ERROR.
// Per connection: at most kHttp2MaxConcurrentStreams streams are open (the
// bound is advertised in SETTINGS), a header block is at most
// kMaxHeaderBytes, and at most kHttp2MaxHandlersInFlight handlers run at once
// (a stream the client reset keeps its handler until the work under way
// ends; what has not started is skipped), so buffered bodies
// hold at most 128 x 2 MiB. A malformed frame
// sequence, a flood, a header block over the limit or too many handlers ends
// just this connection with GOAWAY.
// Answers waiting for the client's flow-control window count against the
// connection's and the server's answer budget (answer_budget.h): past either
// limit new streams are refused with REFUSED_STREAM, and a connection whose
// held answers see no byte sent for the stall bound is ended with GOAWAY
// (ENHANCE_YOUR_CALM).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_message.h"
#include "http/answer_budget.h"
#include "http/asio.h"
#include "http/connection_table.h"

struct nghttp2_session;

namespace mivo::server {

struct AppState;
struct Admission;

inline constexpr uint32_t kHttp2MaxConcurrentStreams = 128;
inline constexpr size_t kHttp2MaxHandlersInFlight = 2 * kHttp2MaxConcurrentStreams;
// Receive windows: large enough that a body of the 2 MiB limit arrives
// without waiting on many window updates.
inline constexpr uint32_t kHttp2StreamWindow = 1 << 20;
inline constexpr uint32_t kHttp2ConnectionWindow = 16 << 20;

// The protocol engine of one connection, without a socket: bytes in, frames
// out, requests handed to `run_handler`, answers taken back by finish().
// Not thread-safe: the session calls it from the connection's thread only.
class Http2Connection {
 public:
  // A stream's request, admitted and (for a JSON route) with its whole body.
  struct Job {
    int32_t stream_id = 0;
    Request request;
    std::unique_ptr<Admission> admission;
    // Stops when the client resets the stream or the connection ends: the
    // handler then skips what it has not started.
    std::stop_token gone;
    Job();
    ~Job();
  };
  // Must arrange for finish() to be called once with the job's stream id,
  // now or later; it must not call back into the connection before returning.
  using RunHandler = std::function<void(std::shared_ptr<Job>)>;

  Http2Connection(AppState& app, RunHandler run_handler);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Feeds received bytes, the first call starting with the 24 preface
  // bytes. False when the connection is to end:
  // GOAWAY is then queued, and the caller writes out what take_output() gives
  // and closes.
  bool receive(std::string_view bytes);

  // Appends frames to send to `out` until it holds about `max` bytes or
  // nothing is left. False when the session failed (the caller closes).
  bool take_output(std::string& out, size_t max);

  // The handler's answer for a job; nothing when it failed on a broken
  // invariant (the stream is reset with INTERNAL_ERROR). Ignored when the
  // stream is gone (reset by the client, or the connection ended).
  // `counted`: bytes the caller already holds in answers() for this answer
  // (the thread that ran the handler counts it at once); given back here.
  void finish(int32_t stream_id, std::optional<Response> response, uint64_t counted = 0);
  // A job whose handler did not run because answers() refused it: the stream
  // is reset with REFUSED_STREAM, so the client may send it again.
  void refuse(int32_t stream_id);

  // What this connection's answers hold; may_start() is safe on any thread.
  const std::shared_ptr<AnswerAccount>& answers() const { return answers_; }
  // Bytes that stopped being held (sent, or dropped with their stream): the
  // stall bound watches it move.
  uint64_t answer_bytes_moved() const { return answer_bytes_moved_; }
  // Ends a connection whose held answers have not moved for the stall bound.
  void end_stalled();

  // The client has gone (the connection closed or failed): every running
  // handler is told to skip what it has not started.
  void abandon_handlers();

  // The connection has nothing more to read or write: it may be closed.
  bool done() const;
  size_t handlers_in_flight() const { return handlers_in_flight_; }
  // No stream open and no handler running: closing loses no request.
  bool idle() const { return streams_.empty() && handlers_in_flight_ == 0; }

 private:
  struct Stream;
  struct Callbacks;
  friend struct Callbacks;

  Stream* find(int32_t id);
  void on_head_complete(Stream& s, bool end_stream);
  void on_body_complete(Stream& s);
  void start_handler(Stream& s);
  void respond(Stream& s, Response response);
  void terminate(uint32_t error_code);
  void drop_held(Stream& s);

  AppState& app_;
  RunHandler run_handler_;
  std::shared_ptr<AnswerAccount> answers_;
  uint64_t answer_bytes_moved_ = 0;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<int32_t> to_reset_;  // answered while the client was still sending
  size_t header_block_bytes_ = 0;  // of the header block being received
  size_t handlers_in_flight_ = 0;
  bool limit_broken_ = false;  // a callback refused the input for a limit
  bool terminated_ = false;
};

// Serves an HTTP/2 connection until either side ends it. `buffer` holds the
// bytes already read, starting with the whole preface. Runs on the stream's
// executor, which must run one handler at a time (the listener's contexts run
// on one thread each); handlers that do engine work go to the blocking pool.
// `entry` is marked idle while no stream is open and nothing is being sent.
net::awaitable<void> run_http2_session(beast::tcp_stream stream, beast::flat_buffer buffer,
                                       std::shared_ptr<AppState> app,
                                       std::shared_ptr<ConnectionTable::Entry> entry);

}  // namespace mivo::server
