/*
 * Implements the three ways to take an EngineCell's lock. Each one locks first and then checks the
 * poison flag. read_guard and write_guard also refuse a closed engine, and close_guard skips that
 * check. Every refusal unlocks before returning nullopt, so the caller is never left holding the
 * lock.
 */
#include "python/engine_cell.h"

namespace mivo::python {

std::optional<ReadGuard> read_guard(EngineCell& cell, Failure& failure) {
  cell.lock.lock_shared();
  // Poisoning is checked before closing. A cell that was poisoned and then closed therefore
  // reports the poisoned text.
  if (cell.poisoned.load()) {
    cell.lock.unlock_shared();
    failure = Failure{PyExc_RuntimeError, msg::lock_poisoned()};
    return std::nullopt;
  }
  // `closed` is read while holding the shared lock. Close changes it only while holding the
  // exclusive lock, so a reader cannot see it change during its call.
  if (cell.engine->closed) {
    cell.lock.unlock_shared();
    failure = Failure{PyExc_RuntimeError, msg::database_closed()};
    return std::nullopt;
  }
  return ReadGuard(&cell);
}

std::optional<WriteGuard> write_guard(EngineCell& cell, Failure& failure) {
  cell.lock.lock();
  if (cell.poisoned.load()) {
    cell.lock.unlock();
    failure = Failure{PyExc_RuntimeError, msg::lock_poisoned()};
    return std::nullopt;
  }
  if (cell.engine->closed) {
    cell.lock.unlock();
    failure = Failure{PyExc_RuntimeError, msg::database_closed()};
    return std::nullopt;
  }
  return WriteGuard(&cell);
}

std::optional<WriteGuard> close_guard(EngineCell& cell, Failure& failure) {
  cell.lock.lock();
  if (cell.poisoned.load()) {
    cell.lock.unlock();
    failure = Failure{PyExc_RuntimeError, msg::lock_poisoned()};
    return std::nullopt;
  }
  return WriteGuard(&cell);
}

}  // namespace mivo::python
