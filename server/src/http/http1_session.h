// One HTTP/1.1 connection: read a request head, admit it, read its body only
// when admitted (answering "100 Continue" first when the client waits for
// it), handle, write, repeat while the connection is kept alive.
#pragma once

#include <memory>

#include "http/asio.h"

namespace mivo::server {

struct AppState;

// The most bytes of a request line plus header fields. Generous, since request
// ids and keys have no length limit of their own, but bounded: a head over it
// gets 431 and the connection is closed.
inline constexpr size_t kMaxHeaderBytes = 400 * 1024;

// `buffer` holds bytes already read from the connection (the protocol sniff).
net::awaitable<void> run_http1_session(beast::tcp_stream stream, beast::flat_buffer buffer,
                                       std::shared_ptr<AppState> app);

}  // namespace mivo::server
