// The open connections of one listener, so that when the process runs out of
// descriptors the acceptor can make room instead of stopping: it closes the
// connections that cost nothing to close (no request in progress, no answer
// being written), the longest idle first. The server sets no timeouts, so
// without this a client that opens enough idle connections locks every other
// client out.
//
// Thread safety: add() and shed_idle() from any thread; an Entry is used by
// its connection only, on the connection's executor, where the close that
// shed_idle() asks for also runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "http/asio.h"

namespace mivo::server {

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  class Entry;

  // Registers a connection served on `executor`. The entry unregisters when
  // it is destroyed.
  std::shared_ptr<Entry> add(net::any_io_executor executor);

  // Asks up to `n` idle connections to close, the longest idle first; the
  // closes run on their executors soon after. Returns how many were asked.
  size_t shed_idle(size_t n);

  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::list<Entry*> entries_;
};

class ConnectionTable::Entry : public std::enable_shared_from_this<ConnectionTable::Entry> {
 public:
  Entry(std::shared_ptr<ConnectionTable> table, net::any_io_executor executor);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // The socket the connection reads now (it moves from the protocol sniff to
  // the session); null once the connection is done with it.
  void attach(tcp::socket* socket) { socket_ = socket; }
  // Idle: waiting for the first bytes of a request, nothing else under way.
  void set_idle(bool idle);

 private:
  friend class ConnectionTable;
  void close_if_idle();

  std::shared_ptr<ConnectionTable> table_;
  net::any_io_executor executor_;
  tcp::socket* socket_ = nullptr;          // touched on the executor only
  std::atomic<int64_t> idle_since_ns_{0};  // 0: busy
  std::list<Entry*>::iterator self_;
};

// Attaches a socket to an entry for the guard's scope. Declared after the
// socket, so the entry lets go of it before the socket is destroyed (a close
// asked for meanwhile then finds nothing to close).
class AttachedSocket {
 public:
  AttachedSocket(ConnectionTable::Entry& entry, tcp::socket& socket) : entry_(entry) {
    entry_.attach(&socket);
  }
  ~AttachedSocket() {
    entry_.set_idle(false);
    entry_.attach(nullptr);
  }
  AttachedSocket(const AttachedSocket&) = delete;
  AttachedSocket& operator=(const AttachedSocket&) = delete;

 private:
  ConnectionTable::Entry& entry_;
};

}  // namespace mivo::server
