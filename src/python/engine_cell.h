// The state behind one Database object: one reader/writer lock around one
// Engine, with the poison flag, and the two guards through which every method
// reaches the engine.
//
// Guard order of checks, for both guards: take the lock; then a poisoned lock
// fails with the poisoned text; then a closed engine fails with the closed
// text. Both failures release the lock before returning.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

#include "python/py_errors.h"
#include "python/rw_lock.h"
#include "storage/engine/engine.h"

namespace mivo::python {

struct EngineCell {
  RwLock lock;
  // Set when an exception unwound through a write guard: the engine may be
  // half-way through a change, so no later call may see it. Never cleared.
  std::atomic<bool> poisoned{false};
  std::unique_ptr<Engine> engine;
};

// Shared access to the engine; the lock is released on destruction.
class ReadGuard {
 public:
  explicit ReadGuard(EngineCell* cell) : cell_(cell) {}
  ReadGuard(ReadGuard&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ReadGuard& operator=(ReadGuard&&) = delete;
  ~ReadGuard() {
    if (cell_ != nullptr) cell_->lock.unlock_shared();
  }
  const Engine& engine() const { return *cell_->engine; }

 private:
  EngineCell* cell_;
};

// Exclusive access. Destroyed while an exception unwinds that was not already
// in flight when it was taken, it poisons the lock before releasing it.
class WriteGuard {
 public:
  explicit WriteGuard(EngineCell* cell) : cell_(cell), exceptions_at_start_(std::uncaught_exceptions()) {}
  WriteGuard(WriteGuard&& o) noexcept
      : cell_(std::exchange(o.cell_, nullptr)), exceptions_at_start_(o.exceptions_at_start_) {}
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  WriteGuard& operator=(WriteGuard&&) = delete;
  ~WriteGuard() {
    if (cell_ == nullptr) return;
    if (std::uncaught_exceptions() > exceptions_at_start_) cell_->poisoned.store(true);
    cell_->lock.unlock();
  }
  Engine& engine() const { return *cell_->engine; }

 private:
  EngineCell* cell_;
  int exceptions_at_start_;
};

// Database::read_guard and Database::write_guard. On failure `failure` holds
// the RuntimeError to raise once the GIL is back. Call with the GIL released,
// except in the methods that keep it (stats, list_all, len, insert_batch's
// dimension read).
std::optional<ReadGuard> read_guard(EngineCell& cell, Failure& failure);
std::optional<WriteGuard> write_guard(EngineCell& cell, Failure& failure);
// The lock of close and __exit__: only the poison check, so that closing a
// closed database is not an error.
std::optional<WriteGuard> close_guard(EngineCell& cell, Failure& failure);

}  // namespace mivo::python
