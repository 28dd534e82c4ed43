#include "http/io_context_pool.h"

#include <sched.h>

#include <algorithm>
#include <exception>

#include "base/logging.h"
#include "base/server_messages.h"

namespace mivo::server {

namespace {

// Runs one context until it is stopped. An exception thrown out of a
// completion handler must not end the process: it is logged and the loop
// goes on.
void run_logged(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log_event(LogLevel::kError, kHttpTarget, msg::io_loop_exception(), {{"error", e.what()}});
    } catch (...) {
      log_event(LogLevel::kError, kHttpTarget, msg::io_loop_exception());
    }
  }
}

}  // namespace

IoContextPool::IoContextPool(size_t threads) {
  const size_t n = std::max<size_t>(1, threads);
  for (size_t i = 0; i < n; ++i) {
    // One thread per context: Asio then skips the work of waking a second
    // thread for each completion.
    contexts_.push_back(std::make_unique<net::io_context>(1));
    work_.push_back(net::make_work_guard(*contexts_.back()));
  }
}

IoContextPool::~IoContextPool() {
  stop();
  join();
}

net::io_context& IoContextPool::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoContextPool::start() {
  for (auto& ioc : contexts_) threads_.emplace_back([c = ioc.get()] { run_logged(*c); });
}

void IoContextPool::run() {
  for (size_t i = 1; i < contexts_.size(); ++i) {
    threads_.emplace_back([c = contexts_[i].get()] { run_logged(*c); });
  }
  run_logged(*contexts_[0]);
  join();
}

void IoContextPool::stop() {
  work_.clear();
  for (auto& ioc : contexts_) ioc->stop();
}

void IoContextPool::join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

size_t IoContextPool::default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max<unsigned>(1, std::thread::hardware_concurrency());
}

}  // namespace mivo::server
