#include "http/answer_budget.h"

#include <algorithm>

namespace mivo::server {

bool AnswerAccount::may_start() const {
  const uint64_t mine = held();
  if (mine >= limits().connection_bytes) return false;
  if (budget_->held() < limits().server_bytes) return true;
  const uint64_t holders = std::max<uint64_t>(1, budget_->holders_.load(std::memory_order_relaxed));
  return mine < limits().server_bytes / holders;
}

void AnswerAccount::hold(uint64_t n) {
  if (n == 0) return;
  if (held_.fetch_add(n, std::memory_order_relaxed) == 0) budget_->holders_.fetch_add(1, std::memory_order_relaxed);
  budget_->held_.fetch_add(n, std::memory_order_relaxed);
}

void AnswerAccount::release(uint64_t n) {
  if (n == 0) return;
  budget_->held_.fetch_sub(n, std::memory_order_relaxed);
  if (held_.fetch_sub(n, std::memory_order_relaxed) == n) budget_->holders_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace mivo::server
