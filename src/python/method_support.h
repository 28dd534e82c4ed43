// The shared middle of every method that reaches the engine: release the
// GIL, take the guard, run the engine work, drop the guard, take the GIL back.
//
// The body receives the engine and returns nothing on success or the Failure
// to raise; it must not touch anything Python. An exception thrown by the
// body unwinds through the guard (poisoning the lock when it is the write
// guard) and the GIL scope, and reaches the call guard with the GIL held.
#pragma once

#include <optional>
#include <utility>

#include "python/engine_cell.h"
#include "python/py_errors.h"
#include "python/py_ref.h"

namespace mivo::python {

using MaybeFailure = std::optional<Failure>;

inline MaybeFailure failure_of(const Status& s) {
  if (s.ok()) return std::nullopt;
  return engine_error_to_pyerr(s.error());
}

template <class Body>
MaybeFailure run_read(EngineCell& cell, Body&& body) {
  MaybeFailure failure;
  {
    GilRelease nogil;
    Failure f;
    if (auto guard = read_guard(cell, f)) {
      failure = body(guard->engine());
    } else {
      failure = std::move(f);
    }
  }
  return failure;
}

template <class Body>
MaybeFailure run_write(EngineCell& cell, Body&& body) {
  MaybeFailure failure;
  {
    GilRelease nogil;
    Failure f;
    if (auto guard = write_guard(cell, f)) {
      failure = body(guard->engine());
    } else {
      failure = std::move(f);
    }
  }
  return failure;
}

// The end of a method returning None.
inline PyObject* none_or_raise(const MaybeFailure& failure) {
  if (failure) return raise(*failure);
  Py_RETURN_NONE;
}

}  // namespace mivo::python
