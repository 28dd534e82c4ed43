#include "python/rw_lock.h"

namespace mivo::python {

void RwLock::lock_shared() {
  std::unique_lock<std::mutex> l(mu_);
  readers_cv_.wait(l, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void RwLock::unlock_shared() {
  std::unique_lock<std::mutex> l(mu_);
  if (--readers_ == 0 && writers_waiting_ > 0) {
    l.unlock();
    writers_cv_.notify_one();
  }
}

void RwLock::lock() {
  std::unique_lock<std::mutex> l(mu_);
  ++writers_waiting_;
  writers_cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void RwLock::unlock() {
  std::unique_lock<std::mutex> l(mu_);
  writer_ = false;
  const bool writers_next = writers_waiting_ > 0;
  l.unlock();
  // Hand over to the next writer when there is one; the readers re-check and
  // go on waiting until no writer is left.
  if (writers_next) {
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
}

}  // namespace mivo::python
