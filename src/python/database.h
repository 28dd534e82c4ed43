// The class `Database`: the Python object that owns one open collection.
//
// Layout: the object holds a counted shared reference to its EngineCell (the
// lock and the engine). No other holder exists, so the engine lives exactly
// as long as the Python object; deallocation drops it without the close
// steps (the next open replays wal.log).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "python/engine_cell.h"

namespace mivo::python {

struct DatabaseObject {
  PyObject_HEAD
  std::shared_ptr<EngineCell> cell;  // constructed in place by new_database
};

// The type object, created and readied once per process; null with the
// exception set on failure.
PyTypeObject* database_type();

// A new Database owning `engine`; null with the exception set on failure.
PyObject* new_database(std::unique_ptr<Engine> engine);

// extract_database_ref: the receiver's cell. Method dispatch has already
// refused receivers of other types; holding the shared reference keeps the
// engine alive for the whole call even if the object goes away.
inline std::shared_ptr<EngineCell> cell_of(PyObject* self) {
  return reinterpret_cast<DatabaseObject*>(self)->cell;
}

}  // namespace mivo::python
