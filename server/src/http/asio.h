// The Boost.Asio and Beast names the server uses, in one place. Boost 1.74's
// Asio needs <utility> before its own headers.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace mivo::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Completion token that stores the outcome in `ec` instead of throwing:
// expected network outcomes (a peer gone, end of stream) are values.
inline auto into(boost::system::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

}  // namespace mivo::server
