// The threads jobs run on: a fixed set of their own, apart from the I/O
// threads and the blocking pool that serve requests, so a long compaction or
// copy never holds up an answer. Dispatch never hands over more jobs than
// there are worker slots; a job handed over while every thread is busy waits
// here, in order, for the next free thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mivo::server {

class JobWorkers {
 public:
  // min(job_workers, kMaxThreads) threads: the worker limit can be any
  // 64-bit number, threads are not free.
  static constexpr uint64_t kMaxThreads = 64;

  explicit JobWorkers(uint64_t job_workers);
  // Stops taking tasks and joins the threads once they finish the task in
  // hand; tasks not yet started are dropped (their records stay running, as
  // after a stop of the process).
  ~JobWorkers();
  JobWorkers(const JobWorkers&) = delete;
  JobWorkers& operator=(const JobWorkers&) = delete;

  void post(std::function<void()> task);
  size_t threads() const { return threads_.size(); }

 private:
  // Shared with the threads, so one that outlives this object (detached
  // because it ran the last owner's destructor) still finds it.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;  // guarded by mu
    bool stopping = false;                    // guarded by mu
  };
  static void loop(std::shared_ptr<Queue> queue);

  std::shared_ptr<Queue> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace mivo::server
