#include "jobs/job_workers.h"

#include <algorithm>

namespace mivo::server {

JobWorkers::JobWorkers(uint64_t job_workers) : queue_(std::make_shared<Queue>()) {
  const uint64_t n = std::clamp<uint64_t>(job_workers, 1, kMaxThreads);
  threads_.reserve(n);
  for (uint64_t i = 0; i < n; ++i) threads_.emplace_back([q = queue_] { loop(q); });
}

JobWorkers::~JobWorkers() {
  {
    std::lock_guard<std::mutex> l(queue_->mu);
    queue_->stopping = true;
    queue_->tasks.clear();
  }
  queue_->cv.notify_all();
  for (std::thread& t : threads_) {
    // The last owner can be a task on one of these threads: it cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void JobWorkers::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(queue_->mu);
    if (queue_->stopping) return;
    queue_->tasks.push_back(std::move(task));
  }
  queue_->cv.notify_one();
}

void JobWorkers::loop(std::shared_ptr<Queue> queue) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> l(queue->mu);
      queue->cv.wait(l, [&queue] { return queue->stopping || !queue->tasks.empty(); });
      if (queue->stopping) return;
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A broken invariant ends this task only (a table lock it held is
      // poisoned by then); the thread serves the next one.
    }
  }
}

}  // namespace mivo::server
