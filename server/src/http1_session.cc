#include "http1_session.h"

#include "app_state.h"
#include "blocking_pool.h"
#include "pipeline.h"

namespace mivo::server {

namespace {

Request to_request(const http::request_header<>& h) {
  Request r;
  r.method = std::string(h.method_string());
  r.set_target(std::string(h.target()));
  for (const auto& f : h) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  return r;
}

bool expects_continue(const Request& r) {
  const std::string* v = r.headers.find("expect");
  return v != nullptr && header_name_equals(*v, "100-continue");
}

net::awaitable<Response> run_handler(const Admission& a, const Request& req,
                                     const std::shared_ptr<AppState>& app) {
  if (a.engine_work() && app->blocking) {
    co_return co_await run_blocking(*app->blocking, [&a, &req, &app] { return handle(a, req, *app); });
  }
  co_return handle(a, req, *app);
}

// Writes the response; a HEAD answer keeps the length of the body it leaves out.
net::awaitable<boost::system::error_code> write_response(beast::tcp_stream& stream, Response res,
                                                         bool head, bool keep_alive,
                                                         unsigned version) {
  boost::system::error_code ec;
  if (head) {
    http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
    for (const HeaderField& f : res.headers.fields()) out.set(f.name, f.value);
    out.set(http::field::content_length, std::to_string(res.body.size()));
    out.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> sr{out};
    co_await http::async_write_header(stream, sr, into(ec));
    co_return ec;
  }
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (const HeaderField& f : res.headers.fields()) out.set(f.name, f.value);
  out.body() = std::move(res.body);
  out.prepare_payload();
  out.keep_alive(keep_alive);
  co_await http::async_write(stream, out, into(ec));
  co_return ec;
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
                                       std::shared_ptr<AppState> app) {
  boost::system::error_code ec;
  bool unread_body = false;
  for (;;) {
    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(kMaxHeaderBytes);
    co_await http::async_read_header(stream, buffer, head_parser, into(ec));
    if (ec == http::error::header_limit) {
      co_await write_response(stream, header_too_large_response(), false, false, 11);
      break;
    }
    if (ec == http::error::end_of_stream || ec) break;  // peer gone, or bytes that are not HTTP

    const auto& header = head_parser.get();
    const unsigned version = header.version();
    bool keep_alive = header.keep_alive();
    Request req = to_request(header);
    Admission admission = admit(req, *app);
    // Bytes of the body still on the wire: if they are never read they would
    // be parsed as the next request, so every path below either reads them or
    // closes the connection.
    const bool body_pending = !head_parser.is_done();

    Response res;
    if (admission.early) {
      res = std::move(*admission.early);
      if (body_pending) res.close_connection = true;
    } else {
      if (body_pending) {
        if (expects_continue(req)) {
          http::response<http::empty_body> cont{http::status::continue_, version};
          co_await http::async_write(stream, cont, into(ec));
          if (ec) break;
        }
        http::request_parser<http::string_body> body_parser{std::move(head_parser)};
        body_parser.body_limit(admission.body_limit);
        co_await http::async_read(stream, buffer, body_parser, into(ec));
        if (ec == http::error::body_limit) {
          if (admission.route->body == BodyKind::kJson) {
            res = body_too_large_response();
          } else {
            // The route reads no body: answer it, but the rest of the body
            // is still on the wire.
            res = co_await run_handler(admission, req, app);
          }
          res.close_connection = true;
          ec = {};
        } else if (ec) {
          break;  // the connection failed mid-body: nobody to answer
        } else {
          req.body = std::move(body_parser.get().body());
          res = co_await run_handler(admission, req, app);
        }
      } else {
        res = co_await run_handler(admission, req, app);
      }
    }
    if (res.close_connection) {
      keep_alive = false;
      unread_body = body_pending;
    }
    const boost::system::error_code wec =
        co_await write_response(stream, std::move(res), req.is_head(), keep_alive, version);
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;  // the peer may be gone already
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_body) co_await linger(stream);
}

}  // namespace mivo::server
