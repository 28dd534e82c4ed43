// The listening socket and the accept loop. Each accepted connection is served
// by its own coroutine on its own strand; the first bytes decide the protocol
// (the HTTP/2 connection preface, else HTTP/1.1).
#pragma once

#include <memory>
#include <string_view>

#include "http/asio.h"
#include "http/socket_address.h"

namespace mivo::server {

struct AppState;

// What an HTTP/2 client sends first ("prior knowledge", no Upgrade, no TLS).
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr int kListenBacklog = 128;

// A close-on-exec listening socket with SO_REUSEADDR, backlog 128.
boost::system::error_code open_listener(tcp::acceptor& acceptor, const SocketAddress& addr);

// Accepts until the process ends. Refused, reset and aborted connections are
// skipped at once; other accept errors are logged and retried after a second.
net::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<AppState> app);

// Reads until the bytes either differ from the HTTP/2 preface or hold all of
// it, then hands the connection and those bytes to the matching session.
net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<AppState> app);

}  // namespace mivo::server
