#include "http/client_watch.h"

#include <errno.h>
#include <sys/socket.h>

namespace mivo::server {

struct ClientWatch::State {
  // Null once the watch has ended: a wait that completes afterwards must not
  // touch the socket, which may be gone (or its descriptor reused) by then.
  tcp::socket* socket = nullptr;
  std::stop_source gone;
};

// The socket is readable: a peek tells an end or a reset from bytes, without
// taking any.
void ClientWatch::look(const std::shared_ptr<State>& state, const boost::system::error_code& ec) {
  if (state->socket == nullptr || ec == net::error::operation_aborted) return;
  if (ec) {
    state->gone.request_stop();
    return;
  }
  char byte = 0;
  const ssize_t n = ::recv(state->socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return;  // the client is sending: it is there
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    arm(state);
    return;
  }
  state->gone.request_stop();  // end of stream, reset or another error
}

void ClientWatch::arm(const std::shared_ptr<State>& state) {
  state->socket->async_wait(tcp::socket::wait_read,
                            [state](const boost::system::error_code& ec) { look(state, ec); });
}

ClientWatch::ClientWatch(tcp::socket& socket, std::stop_source gone) : state_(std::make_shared<State>()) {
  state_->socket = &socket;
  state_->gone = std::move(gone);
  arm(state_);
}

ClientWatch::~ClientWatch() {
  tcp::socket& socket = *state_->socket;
  state_->socket = nullptr;
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

}  // namespace mivo::server
