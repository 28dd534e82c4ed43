#include "http/listener.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "app/app_state.h"
#include "http/http1_session.h"
#include "http/http2_session.h"
#include "app/logging.h"
#include "api/server_messages.h"

namespace mivo::server {

namespace {

// True while `bytes` can still be the start of the preface.
bool preface_prefix(std::string_view bytes) {
  const size_t n = std::min(bytes.size(), kHttp2Preface.size());
  return bytes.substr(0, n) == kHttp2Preface.substr(0, n);
}

std::string_view buffer_view(const beast::flat_buffer& b) {
  const auto d = b.data();
  return {static_cast<const char*>(d.data()), d.size()};
}

// A connection's coroutine ended by an exception: log it, never rethrow, so
// one bad connection can't stop the server.
void on_connection_done(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log_event(LogLevel::kError, kHttpTarget, msg::connection_failed(), {{"error", ex.what()}});
  } catch (...) {
    log_event(LogLevel::kError, kHttpTarget, msg::connection_failed());
  }
}

}  // namespace

boost::system::error_code open_listener(tcp::acceptor& acceptor, const SocketAddress& addr) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address(addr.host, ec), addr.port);
  if (ec) return ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  const int fd = acceptor.native_handle();
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return ec;
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  acceptor.listen(kListenBacklog, ec);
  if (ec) return ec;
  acceptor.non_blocking(true, ec);
  return ec;
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<AppState> app) {
  auto executor = co_await net::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    // Each connection gets a strand of its own on the shared I/O threads.
    tcp::socket socket = co_await acceptor.async_accept(
        net::make_strand(static_cast<net::io_context&>(acceptor.get_executor().context())),
        into(ec));
    if (ec) {
      if (ec == net::error::connection_refused || ec == net::error::connection_reset ||
          ec == net::error::connection_aborted) {
        continue;
      }
      log_event(LogLevel::kError, kHttpTarget, msg::accept_error(ec.message()));
      net::steady_timer pause(executor, std::chrono::seconds(1));
      co_await pause.async_wait(into(ec));
      continue;
    }
    auto strand = socket.get_executor();
    net::co_spawn(strand, serve_connection(std::move(socket), app), on_connection_done);
  }
}

net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<AppState> app) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (buffer.size() < kHttp2Preface.size() && preface_prefix(buffer_view(buffer))) {
    const size_t n = co_await stream.async_read_some(buffer.prepare(4096), into(ec));
    if (ec) co_return;  // closed before a whole request: nothing to answer
    buffer.commit(n);
  }
  if (buffer.size() >= kHttp2Preface.size() && preface_prefix(buffer_view(buffer))) {
    co_await run_http2_session(std::move(stream), std::move(buffer), std::move(app));
    co_return;
  }
  co_await run_http1_session(std::move(stream), std::move(buffer), std::move(app));
}

}  // namespace mivo::server
