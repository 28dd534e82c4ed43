// How much memory HTTP/2 answers may hold while they wait to be sent. An
// answer is held from the moment its handler returns until its last byte is
// framed for the socket; a peer that never opens its flow-control window
// keeps it held for as long as the connection lasts. Two limits bound that:
//   - per connection: once a connection holds `connection_bytes`, its new
//     streams are refused (REFUSED_STREAM: nothing was processed, so the
//     client may retry);
//   - server-wide: once all connections together hold `server_bytes`, new
//     streams are refused on every connection that holds anything. A
//     connection holding nothing still starts its streams, so a client that
//     takes each answer as it comes is not refused for what others hold.
// The check runs when a stream opens and again right before its handler
// runs, on whichever thread runs it; handlers already running when a limit is
// passed still answer, so the held bytes pass a limit by at most the answers
// of the handlers running at that moment (and, server-wide, the first answers
// of connections that held nothing).
// And time: a connection whose held answers see no byte sent for `stall` is
// ended (http2_session.cc); the same bound closes an HTTP/1.1 connection
// whose answer does not move (http1_session.cc).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mivo::server {

// The defaults leave room for a client that runs its 128 streams at once on
// answers of 128 KiB each; past that it sees refused streams and retries.
struct AnswerLimits {
  uint64_t connection_bytes = uint64_t{16} << 20;
  uint64_t server_bytes = uint64_t{64} << 20;
  std::chrono::seconds stall{60};
};

// The server's total; shared by every connection's account. Thread-safe.
class AnswerBudget {
 public:
  explicit AnswerBudget(const AnswerLimits& limits) : limits_(limits) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  const AnswerLimits& limits() const { return limits_; }
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  friend class AnswerAccount;
  AnswerLimits limits_;
  std::atomic<uint64_t> held_{0};
};

// One connection's held bytes. hold() and release() may run on any thread
// (handlers count their answer where they ran); destruction gives back what
// is still held.
class AnswerAccount {
 public:
  explicit AnswerAccount(std::shared_ptr<AnswerBudget> budget) : budget_(std::move(budget)) {}
  ~AnswerAccount() { release(held()); }
  AnswerAccount(const AnswerAccount&) = delete;
  AnswerAccount& operator=(const AnswerAccount&) = delete;

  // Whether a new stream may run its handler now (the rules above).
  bool may_start() const;
  void hold(uint64_t n);
  // REQUIRES: n <= held().
  void release(uint64_t n);
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  const AnswerLimits& limits() const { return budget_->limits(); }

 private:
  std::shared_ptr<AnswerBudget> budget_;
  std::atomic<uint64_t> held_{0};
};

}  // namespace mivo::server
