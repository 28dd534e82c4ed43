// Engine work awaited through the blocking pool must leave the I/O thread
// free: with one I/O thread, a timer on it fires while a blocking task is
// still running. Also: results and exceptions come back to the awaiting
// coroutine, on its own executor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "http/asio.h"
#include "http/blocking_pool.h"

namespace mivo::server {
namespace {

TEST(BlockingPool, IoThreadStaysFreeWhileWorkBlocks) {
  net::io_context ioc(1);
  BlockingPool pool(2);
  std::atomic<bool> release{false};
  std::atomic<bool> timer_fired_while_blocked{false};
  int result = 0;
  std::thread::id resumed_on;

  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    result = co_await run_blocking(pool, [&] {
      // Blocks until the I/O thread has shown it is still serving others.
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 42;
    });
    resumed_on = std::this_thread::get_id();
  }, net::detached);

  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(net::use_awaitable);
    timer_fired_while_blocked = !release.load();
    release = true;
  }, net::detached);

  std::thread watchdog([&] {
    // Bounded: if the I/O thread were blocked, end the test instead of hanging.
    for (int i = 0; i < 5000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release = true;
  });
  const std::thread::id io_thread = std::this_thread::get_id();
  ioc.run();
  watchdog.join();
  EXPECT_TRUE(timer_fired_while_blocked);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(resumed_on, io_thread);
}

TEST(BlockingPool, ExceptionsReachTheAwaiter) {
  net::io_context ioc(1);
  BlockingPool pool(1);
  std::string caught;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    try {
      co_await run_blocking(pool, []() -> int { throw std::logic_error("broken invariant"); });
    } catch (const std::logic_error& e) {
      caught = e.what();
    }
  }, net::detached);
  ioc.run();
  EXPECT_EQ(caught, "broken invariant");
}

}  // namespace
}  // namespace mivo::server
