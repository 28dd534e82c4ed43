/*
 * Keeps each connection's held bytes and the server-wide total moving together, and decides from
 * both whether a new stream may start.
 */
#include "http/answer_budget.h"

namespace mivo::server {

bool AnswerAccount::may_start() const {
  const uint64_t mine = held();
  if (mine >= limits().connection_bytes) return false;
  // A connection holding nothing skips the server-wide test, so answers held by other connections
  // never refuse it.
  return mine == 0 || budget_->held() < limits().server_bytes;
}

void AnswerAccount::hold(uint64_t n) {
  held_.fetch_add(n, std::memory_order_relaxed);
  budget_->held_.fetch_add(n, std::memory_order_relaxed);
}

void AnswerAccount::release(uint64_t n) {
  budget_->held_.fetch_sub(n, std::memory_order_relaxed);
  held_.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace mivo::server
