// The I/O threads: one io_context per thread, each connection bound to one of
// them for its whole life. A connection's reads, handler (when it does no
// engine work) and writes then run on one thread, with no hand-off between
// threads and no strand: on loopback a hand-off costs more than answering
// /healthz does.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "http/asio.h"

namespace mivo::server {

class IoContextPool {
 public:
  explicit IoContextPool(size_t threads);
  ~IoContextPool();  // stops and joins
  IoContextPool(const IoContextPool&) = delete;
  IoContextPool& operator=(const IoContextPool&) = delete;

  size_t size() const { return contexts_.size(); }
  net::io_context& at(size_t i) { return *contexts_[i]; }
  // The context for the next connection, round robin.
  net::io_context& next();

  // Runs every context on a thread of its own and returns at once.
  void start();
  // Runs context 0 on the calling thread and the others on threads of their
  // own; returns when all have stopped.
  void run();
  void stop();

  // The CPUs this process may run on (its affinity mask), at least 1.
  static size_t default_threads();

 private:
  void join();

  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace mivo::server
