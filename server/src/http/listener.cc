#include "http/listener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

#include "base/app_state.h"
#include "base/logging.h"
#include "base/server_messages.h"
#include "http/http1_session.h"
#include "http/http2_session.h"
#include "http/io_context_pool.h"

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

namespace {

// Idle connections closed per accept that found no descriptor: enough that a
// flood of new connections is taken at speed, few enough that a burst does not
// empty the idle keep-alive connections of well-behaved clients.
constexpr size_t kShedBatch = 8;
// Out of descriptors, the acceptor waits this long before trying again, so
// the closes it asked for can run on their threads.
constexpr auto kShedPause = std::chrono::milliseconds(1);
// Out of descriptors, the error is logged at most this often.
constexpr auto kPressureLogInterval = std::chrono::seconds(10);

// How many connections may stay open: the descriptor limit less a share kept
// for the files of collections, job stores and logs, so that a flood of idle
// connections never leaves a request unable to open its collection.
size_t connection_budget() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const size_t limit = static_cast<size_t>(lim.rlim_cur);
  const size_t reserve = std::max<size_t>(64, limit / 8);
  return limit > reserve + 16 ? limit - reserve : 16;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

// A descriptor held back for the moment the process has none left: closed,
// it lets the acceptor take one waiting client and close it at once.
class ReserveDescriptor {
 public:
  ReserveDescriptor() { open(); }
  ~ReserveDescriptor() { release(); }
  ReserveDescriptor(const ReserveDescriptor&) = delete;
  ReserveDescriptor& operator=(const ReserveDescriptor&) = delete;

  void refuse_one(tcp::acceptor& acceptor) {
    release();
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) ::close(fd);
    open();
  }

 private:
  void open() { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

}  // namespace

void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<AppState> app,
                                 IoContextPool& pool) {
  auto executor = co_await net::this_coro::executor;
  auto table = std::make_shared<ConnectionTable>();
  const size_t budget = connection_budget();
  ReserveDescriptor reserve;
  auto last_pressure_log = std::chrono::steady_clock::time_point::min();
  net::steady_timer pause(executor);
  for (;;) {
    boost::system::error_code ec;
    net::io_context& home = pool.next();
    tcp::socket socket = co_await acceptor.async_accept(home, into(ec));
    if (ec) {
      if (ec == net::error::connection_refused || ec == net::error::connection_reset ||
          ec == net::error::connection_aborted) {
        continue;
      }
      if (out_of_descriptors(ec)) {
        if (table->shed_idle(kShedBatch) == 0) reserve.refuse_one(acceptor);
        const auto now = std::chrono::steady_clock::now();
        if (now - last_pressure_log >= kPressureLogInterval) {
          last_pressure_log = now;
          log_event(LogLevel::kError, kHttpTarget, msg::accept_error(ec.message()));
        }
        pause.expires_after(kShedPause);
        co_await pause.async_wait(into(ec));
        continue;
      }
      log_event(LogLevel::kError, kHttpTarget, msg::accept_error(ec.message()));
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(into(ec));
      continue;
    }
    auto entry = table->add(socket.get_executor());
    net::co_spawn(home, serve_connection(std::move(socket), app, std::move(entry)), on_connection_done);
    if (const size_t open = table->size(); open > budget) table->shed_idle(open - budget);
  }
}

net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<AppState> app,
                                      std::shared_ptr<ConnectionTable::Entry> entry) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  {
    const AttachedSocket attached(*entry, stream.socket());
    entry->set_idle(true);
    while (buffer.size() < kHttp2Preface.size() && preface_prefix(buffer_view(buffer))) {
      const size_t n = co_await stream.async_read_some(buffer.prepare(4096), into(ec));
      if (ec) co_return;  // closed before a whole request: nothing to answer
      buffer.commit(n);
    }
  }
  if (buffer.size() >= kHttp2Preface.size() && preface_prefix(buffer_view(buffer))) {
    co_await run_http2_session(std::move(stream), std::move(buffer), std::move(app), std::move(entry));
    co_return;
  }
  co_await run_http1_session(std::move(stream), std::move(buffer), std::move(app), std::move(entry));
}

}  // namespace mivo::server
