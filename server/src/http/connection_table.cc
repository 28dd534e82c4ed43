#include "http/connection_table.h"

#include <time.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace mivo::server {

namespace {

// A coarse clock: read once per request, where a few milliseconds of error
// only reorder connections idle at nearly the same moment.
int64_t coarse_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec + 1;  // never 0
}

}  // namespace

std::shared_ptr<ConnectionTable::Entry> ConnectionTable::add(net::any_io_executor executor) {
  return std::make_shared<Entry>(shared_from_this(), std::move(executor));
}

size_t ConnectionTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t ConnectionTable::shed_idle(size_t n) {
  std::vector<std::pair<int64_t, std::shared_ptr<Entry>>> idle;
  {
    std::lock_guard lock(mu_);
    for (Entry* e : entries_) {
      const int64_t since = e->idle_since_ns_.load(std::memory_order_relaxed);
      if (since == 0) continue;
      // An entry whose destructor waits for the lock is already going away.
      std::shared_ptr<Entry> alive = e->weak_from_this().lock();
      if (alive) idle.emplace_back(since, std::move(alive));
    }
  }
  n = std::min(n, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < n; ++i) {
    std::shared_ptr<Entry> e = std::move(idle[i].second);
    net::any_io_executor ex = e->executor_;
    net::post(ex, [e = std::move(e)] { e->close_if_idle(); });
  }
  return n;
}

ConnectionTable::Entry::Entry(std::shared_ptr<ConnectionTable> table, net::any_io_executor executor)
    : table_(std::move(table)), executor_(std::move(executor)) {
  std::lock_guard lock(table_->mu_);
  self_ = table_->entries_.insert(table_->entries_.end(), this);
}

ConnectionTable::Entry::~Entry() {
  std::lock_guard lock(table_->mu_);
  table_->entries_.erase(self_);
}

void ConnectionTable::Entry::set_idle(bool idle) {
  idle_since_ns_.store(idle ? coarse_now_ns() : 0, std::memory_order_relaxed);
}

void ConnectionTable::Entry::close_if_idle() {
  // Runs on the connection's executor: the connection is suspended in a read
  // that has not begun a request, or it has moved on (then it is busy, or its
  // socket is detached) and is left alone.
  if (socket_ == nullptr || idle_since_ns_.load(std::memory_order_relaxed) == 0) return;
  boost::system::error_code ignored;
  socket_->close(ignored);  // the pending read ends with an error, the session with it
}

}  // namespace mivo::server
