// Threads for work that blocks: engine calls (open, write, search, close) and
// directory walks. A session awaits `run_blocking`, so its I/O thread stays
// free for other connections while one slow collection is being served.
#pragma once

#include <utility>  // Boost 1.74's Asio needs it before its own headers

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>

namespace mivo::server {

class BlockingPool {
 public:
  explicit BlockingPool(size_t threads) : pool_(threads), threads_(threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { pool_.join(); }

  boost::asio::thread_pool& pool() { return pool_; }
  size_t threads() const { return threads_; }

  // The thread count for this machine: enough for every I/O thread to have
  // several engine calls in flight.
  static size_t default_threads();

 private:
  boost::asio::thread_pool pool_;
  size_t threads_;
};

// Runs f() on the pool and resumes the awaiting coroutine on its own executor
// with the result; an exception thrown by f is rethrown there.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F>;
  static_assert(std::is_default_constructible_v<R>, "run_blocking needs a default-constructible result");
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(std::exception_ptr, R)>(
      [&pool, f = std::move(f)](auto handler) mutable {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(pool.pool(), [f = std::move(f), handler = std::move(handler),
                                        work = std::move(work)]() mutable {
          std::exception_ptr error;
          R result{};
          try {
            result = f();
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = work.get_executor();
          boost::asio::dispatch(ex, [handler = std::move(handler), error,
                                     result = std::move(result)]() mutable {
            handler(error, std::move(result));
          });
          work.reset();
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace mivo::server
