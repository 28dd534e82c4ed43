// The listening socket and the accept loop. Each accepted connection is served
// by its own coroutine on one of the I/O threads; the first bytes decide the protocol
// (the HTTP/2 connection preface, else HTTP/1.1).
#pragma once

#include <memory>
#include <string_view>

#include "http/asio.h"
#include "http/connection_table.h"
#include "http/socket_address.h"

namespace mivo::server {

struct AppState;
class IoContextPool;

// What an HTTP/2 client sends first ("prior knowledge", no Upgrade, no TLS).
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr int kListenBacklog = 128;

// A close-on-exec listening socket with SO_REUSEADDR, backlog 128.
boost::system::error_code open_listener(tcp::acceptor& acceptor, const SocketAddress& addr);

// Raises the soft limit on open descriptors to the hard one: every connection
// holds one, and the usual soft limit of 1,024 is reached by a few hundred
// idle clients.
void raise_descriptor_limit();

// Accepts until the process ends, giving each connection to the next context
// of `pool`. Refused, reset and aborted connections are skipped at once. The
// connections may hold all descriptors but a reserve for files (an eighth of
// the limit, at least 64): past it the longest idle connections are closed.
// Out of descriptors all the same, idle connections are closed to make room
// (with none idle, the oldest waiting client is accepted and closed at once),
// so the acceptor never stops and never spins. Other accept errors are logged
// and retried after a second.
net::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<AppState> app,
                                 IoContextPool& pool);

// Reads until the bytes either differ from the HTTP/2 preface or hold all of
// it, then hands the connection and those bytes to the matching session. Runs
// on the socket's context, which one thread runs.
net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<AppState> app,
                                      std::shared_ptr<ConnectionTable::Entry> entry);

}  // namespace mivo::server
