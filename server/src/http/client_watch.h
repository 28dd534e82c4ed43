// Notices that the client of an HTTP/1.1 connection has gone while its
// request's handler runs on the blocking pool, so that work the handler has
// not started yet is skipped (the handler watches the stop token).
//
// Gone means the peer ended its side (end of stream) or reset the
// connection. A client that only shuts down its sending side and waits for
// the answer looks the same from here: it is taken as gone too, as other
// HTTP servers take it (it still gets the answers given before any engine
// work, such as a refused body). Bytes that arrive meanwhile (a pipelined
// request, the rest of a body left unread) show that the client is there:
// the watch ends without reading them, so the session finds them as they
// came.
#pragma once

#include <memory>
#include <stop_token>

#include "http/asio.h"

namespace mivo::server {

class ClientWatch {
 public:
  // Starts watching `socket`, on whose executor it runs. Nothing else may
  // wait on the socket while the watch lives, and the socket must outlive it.
  ClientWatch(tcp::socket& socket, std::stop_source gone);
  // Stops watching; `gone` keeps whatever state it reached.
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);
  static void look(const std::shared_ptr<State>& state, const boost::system::error_code& ec);
  std::shared_ptr<State> state_;
};

}  // namespace mivo::server
