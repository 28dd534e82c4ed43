// One HTTP/1.1 connection: read a request head, admit it, read its body only
// when admitted (answering "100 Continue" first when the client waits for
// it), handle, write, repeat while the connection is kept alive.
#pragma once

#include <memory>

#include "http/asio.h"
#include "http/connection_table.h"
#include "http/http1_request_parser.h"  // kMaxHeaderBytes

namespace mivo::server {

struct AppState;

// `buffer` holds bytes already read from the connection (the protocol sniff).
// Runs on the socket's context, which one thread runs; `entry` is marked idle
// while the session waits for a request.
net::awaitable<void> run_http1_session(beast::tcp_stream stream, beast::flat_buffer buffer,
                                       std::shared_ptr<AppState> app,
                                       std::shared_ptr<ConnectionTable::Entry> entry);

}  // namespace mivo::server
