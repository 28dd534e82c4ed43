// A reader/writer lock that prefers writers: once a writer waits, readers that
// arrive later wait behind it. glibc's pthread rwlock (and so std::shared_mutex
// on Linux) prefers readers, which lets a steady stream of searches starve
// every insert; here a writer waits only for the readers already inside.
//
// Not recursive: a thread that holds it shared must not take it again (a
// waiting writer would block the second acquisition forever). The binding
// never nests guards.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace mivo::python {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  size_t readers_ = 0;          // threads holding the lock shared
  size_t writers_waiting_ = 0;  // threads blocked in lock()
  bool writer_ = false;         // a thread holds the lock exclusively
};

}  // namespace mivo::python
