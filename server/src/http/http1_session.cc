#include "http/http1_session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/read_size.hpp>

#include "api/pipeline.h"
#include "api/request_body.h"
#include "base/app_state.h"
#include "base/logging.h"
#include "base/server_messages.h"
#include "http/answer_budget.h"
#include "http/blocking_pool.h"
#include "http/client_watch.h"
#include "http/http1_request_parser.h"

namespace mivo::server {

namespace {

bool expects_continue(const Request& r) {
  const std::string* v = r.headers.find("expect");
  return v != nullptr && header_name_equals(*v, "100-continue");
}

// The status line and header fields of an answer, written by hand into a
// buffer the connection reuses: the answers are ours (no field needs
// validating) and Beast's message and serializer allocate for every field of
// every answer. A HEAD answer keeps the length of the body it leaves out.
void serialize_head(std::string& out, const Response& res, bool keep_alive, unsigned version) {
  out.clear();
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof(digits), res.status).ptr);
  out += ' ';
  const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const HeaderField& f : res.headers.fields()) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out.append(digits, std::to_chars(digits, digits + sizeof(digits), res.body.size()).ptr);
  out += "\r\n";
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

// Bytes the kernel still holds for the peer (sent and not acknowledged, or
// not sent yet); -1 when it can't tell.
int unacknowledged_bytes(tcp::socket& socket) {
  int n = 0;
  return ::ioctl(socket.native_handle(), SIOCOUTQ, &n) == 0 ? n : -1;
}

// While a write waits on its client, checks once per stall bound that the
// answer moved: the write took bytes, or the client acknowledged some of what
// the socket holds. (The second counts because a send buffer the kernel has
// grown to megabytes takes more only once a third of it has drained, which a
// slow reader may take longer than the bound to do.) When nothing moved for a
// whole bound the socket is closed, which ends the write. Runs on the
// connection's thread, as the write does.
class StallWatch {
 public:
  StallWatch(tcp::socket& socket, std::chrono::seconds bound)
      : socket_(socket), bound_(bound), timer_(socket.get_executor()) {}

  static void start(const std::shared_ptr<StallWatch>& watch) { arm(watch); }
  void took(size_t n) { written_ += n; }
  // The write has ended; the socket may go away after this.
  void stop() {
    done_ = true;
    timer_.cancel();
  }
  bool stalled() const { return stalled_; }

 private:
  static void arm(const std::shared_ptr<StallWatch>& w) {
    w->written_mark_ = w->written_;
    w->queued_mark_ = unacknowledged_bytes(w->socket_);
    w->timer_.expires_after(w->bound_);
    w->timer_.async_wait([w](boost::system::error_code ec) {
      if (ec || w->done_) return;
      if (w->written_ != w->written_mark_ || unacknowledged_bytes(w->socket_) < w->queued_mark_) {
        arm(w);
        return;
      }
      w->stalled_ = true;
      boost::system::error_code ignored;
      w->socket_.close(ignored);
    });
  }

  tcp::socket& socket_;
  std::chrono::seconds bound_;
  net::steady_timer timer_;
  uint64_t written_ = 0;
  uint64_t written_mark_ = 0;
  int queued_mark_ = -1;
  bool done_ = false;
  bool stalled_ = false;
};

// Writes all of `buffers`, or fails (net::error::timed_out, the socket
// closed) once the answer has not moved for the stall bound: a client that
// sends requests and never reads would otherwise keep the connection, its
// coroutine and its answer for ever. A slow client that keeps reading keeps
// it moving and gets the whole answer. Most answers fit the socket's send
// buffer and leave in the first try, which arms no timer (the socket is
// non-blocking: see run_http1_session).
template <class Buffers>
net::awaitable<boost::system::error_code> write_bounded(beast::tcp_stream& stream, const Buffers& buffers,
                                                        std::chrono::seconds stall) {
  beast::buffers_suffix<Buffers> rest(buffers);
  boost::system::error_code ec;
  rest.consume(stream.socket().write_some(rest, ec));
  if (ec == net::error::would_block) ec = {};
  if (ec || beast::buffer_bytes(rest) == 0) co_return ec;
  const auto watch = std::make_shared<StallWatch>(stream.socket(), stall);
  StallWatch::start(watch);
  while (!ec && beast::buffer_bytes(rest) != 0) {
    const size_t n = co_await stream.async_write_some(rest, into(ec));
    rest.consume(n);
    watch->took(n);
  }
  watch->stop();
  if (watch->stalled()) ec = net::error::timed_out;
  co_return ec;
}

net::awaitable<boost::system::error_code> write_response(beast::tcp_stream& stream, std::string& head_buffer,
                                                         const Response& res, bool head, bool keep_alive,
                                                         unsigned version, std::chrono::seconds stall) {
  serialize_head(head_buffer, res, keep_alive, version);
  const std::array<net::const_buffer, 2> buffers = {net::buffer(head_buffer),
                                                    head ? net::const_buffer() : net::buffer(res.body)};
  co_return co_await write_bounded(stream, buffers, stall);
}

// Reads from the connection into `buffer` and parses, through the parser's
// put_bounded, until the head is parsed (`whole` false) or the whole request
// (`whole` true), with the outcomes of Beast's own read functions:
// http::error::end_of_stream when the peer closed before a byte of the
// request, partial_message when it closed inside one. Unconsumed bytes stay
// in `buffer` for the next request; they never exceed what the parser may
// hold (a head, a chunk-size line, a trailer section) plus one read.
net::awaitable<boost::system::error_code> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                       Http1RequestParser& parser, bool whole) {
  constexpr size_t kReadBytes = 64 * 1024;
  boost::system::error_code ec;
  while (whole ? !parser.is_done() : !parser.is_header_done()) {
    if (buffer.size() != 0) {
      const size_t used = parser.put_bounded(buffer.data(), ec);
      buffer.consume(used);
      if (ec != http::error::need_more) {
        if (ec) co_return ec;
        if (used != 0) continue;
      }
    }
    const size_t n = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, kReadBytes)), into(ec));
    buffer.commit(n);
    if (ec == net::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

// After an answer that left a body unread, reads and drops what the client is
// still sending, for a bounded time and amount, before the socket closes:
// closing with unread bytes would reset the connection and could destroy the
// answer before the client has read it.
net::awaitable<void> linger(beast::tcp_stream& stream) {
  constexpr size_t kMaxDrainBytes = 4 * kMaxJsonBodyBytes;
  char scratch[16 * 1024];
  size_t drained = 0;
  boost::system::error_code ec;
  stream.expires_after(std::chrono::seconds(2));
  while (drained < kMaxDrainBytes) {
    const size_t n = co_await stream.async_read_some(net::buffer(scratch), into(ec));
    if (ec) break;
    drained += n;
  }
  stream.expires_never();
}

}  // namespace

net::awaitable<void> run_http1_session(beast::tcp_stream stream, beast::flat_buffer buffer,
                                       std::shared_ptr<AppState> app,
                                       std::shared_ptr<ConnectionTable::Entry> entry) {
  const AttachedSocket attached(*entry, stream.socket());
  boost::system::error_code ec;
  // The server's one stall bound, shared with HTTP/2.
  const std::chrono::seconds stall = app->http2_answers ? app->http2_answers->limits().stall : AnswerLimits{}.stall;
  // Lets write_bounded try a write without waiting; the asynchronous
  // operations are not affected.
  stream.socket().non_blocking(true, ec);
  if (ec) co_return;
  bool unread_body = false;
  std::string head_buffer;  // the answers' heads, reused
  for (;;) {
    Http1RequestParser parser;
    // The body limit belongs to the route and is applied after admission;
    // with one set now, a large declared length would fail the head itself.
    // (Not boost::none: Beast 1.74 compares a length with an empty limit as
    // "over the limit".)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Between requests (and while a head is still coming) the connection may
    // be closed to make room when descriptors run out.
    entry->set_idle(true);
    ec = co_await read_request(stream, buffer, parser, /*whole=*/false);
    entry->set_idle(false);
    if (ec == http::error::header_limit) {
      co_await write_response(stream, head_buffer, header_too_large_response(), false, false, 11, stall);
      break;
    }
    if (ec) {
      // Bytes that are not an HTTP/1.1 request get a 400 (a transfer coding
      // we can't decode a 501) before the close; what follows them on the
      // wire is never parsed. A peer that went away (or stopped mid-request)
      // ends it silently.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        const unsigned status =
            parser.framing() == Http1RequestParser::Framing::kUnsupported ? 501 : 400;
        co_await write_response(stream, head_buffer, Response::empty(status), false, false, 11, stall);
        unread_body = true;
      }
      if (ec != http::error::end_of_stream) {
        log_event(LogLevel::kDebug, kHttpTarget, msg::connection_ended(), {{"error", ec.message()}});
      }
      break;
    }

    const unsigned version = parser.version();
    bool keep_alive = parser.keep_alive();
    Request& req = parser.request();
    Admission admission = admit(req, *app);
    // Bytes of the body still on the wire: if they are never read they would
    // be parsed as the next request, so every path below either reads them or
    // closes the connection.
    const bool body_pending = !parser.is_done();

    Response res;
    bool run = false;          // the handler answers
    bool close_after = false;  // body bytes stay unread: close after the answer
    if (admission.early) {
      res = std::move(*admission.early);
      if (body_pending) res.close_connection = true;
    } else if (body_pending) {
      const boost::optional<std::uint64_t> declared = parser.content_length();
      bool over_limit = declared && *declared > admission.body_limit;
      bool trailers_over_limit = false;
      if (!over_limit) {
        if (expects_continue(req)) {
          constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          const net::const_buffer buffer_continue = net::buffer(kContinue);
          ec = co_await write_bounded(stream, buffer_continue, stall);
          if (ec) break;
        }
        parser.body_limit(admission.body_limit);
        ec = co_await read_request(stream, buffer, parser, /*whole=*/true);
        if (ec == http::error::body_limit) {
          over_limit = true;
          ec = {};
        } else if (ec == http::error::header_limit) {
          trailers_over_limit = true;
          ec = {};
        } else if (ec && (ec == http::error::end_of_stream || ec == http::error::partial_message ||
                          ec.category() != http::make_error_code(http::error::bad_chunk).category())) {
          break;  // the connection failed mid-body: nobody to answer
        }
      }
      if (ec) {
        // Body bytes that are not valid HTTP/1.1 framing (a bad chunk, say).
        res = to_response(body_read_failed(ec.message()));
        res.close_connection = true;
      } else if (trailers_over_limit) {
        // Trailer fields join the header list, so they share its limit.
        res = header_too_large_response();
      } else if (over_limit) {
        // A JSON route refuses the body; a route that reads none is answered
        // without it. Either way the rest is still on the wire.
        req.body.clear();
        if (admission.route->body == BodyKind::kJson) {
          res = body_too_large_response();
        } else {
          run = true;
        }
        close_after = true;
      } else {
        run = true;
      }
    } else {
      run = true;
    }
    if (run) {
      // Engine work goes to the blocking pool; the rest runs here, on the
      // connection's thread, without a coroutine of its own. (An if, not a
      // conditional expression: g++ 12 miscompiles co_await inside ?:.)
      if (admission.engine_work() && app->blocking) {
        // While the work waits its turn (or runs), a client that leaves has
        // it skipped: what has not started by then never starts.
        std::stop_source gone;
        const std::stop_token token = gone.get_token();
        {
          const ClientWatch watch(stream.socket(), gone);
          // The lambda holds references only: g++ 12 may destroy a
          // temporary of a co_await expression twice.
          res = co_await run_blocking(*app->blocking, [&admission, &req, &app, &token] {
            return handle(admission, req, *app, token);
          });
        }
      } else {
        res = handle(admission, req, *app);
      }
      if (res.abandoned) break;  // nobody to answer
    }
    if (close_after) res.close_connection = true;
    if (res.close_connection) {
      keep_alive = false;
      unread_body = !parser.is_done();
    }
    const boost::system::error_code wec =
        co_await write_response(stream, head_buffer, res, req.is_head(), keep_alive, version, stall);
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;  // the peer may be gone already
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_body) co_await linger(stream);
}

}  // namespace mivo::server
