// One HTTP/1.1 connection: read a request head, admit it, read its body only
// when admitted (answering "100 Continue" first when the client waits for
// it), handle, write, repeat while the connection is kept alive.
#pragma once

#include <memory>

#include "http/asio.h"
#include "http/connection_table.h"

namespace mivo::server {

struct AppState;

// The most bytes of a request line plus header fields. Generous, since request
// ids and keys have no length limit of their own, but bounded: a head over it
// gets 431 and the connection is closed.
inline constexpr size_t kMaxHeaderBytes = 400 * 1024;

// `buffer` holds bytes already read from the connection (the protocol sniff).
// Runs on the socket's context, which one thread runs; `entry` is marked idle
// while the session waits for a request.
net::awaitable<void> run_http1_session(beast::tcp_stream stream, beast::flat_buffer buffer,
                                       std::shared_ptr<AppState> app,
                                       std::shared_ptr<ConnectionTable::Entry> entry);

}  // namespace mivo::server
