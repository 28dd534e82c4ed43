// flush, checkpoint, close and the context-manager pair. close and __exit__
// take the write lock themselves with only the poison check, so closing a
// closed database does nothing instead of failing.
#include "python/arg_binder.h"
#include "python/database.h"
#include "python/database_methods.h"
#include "python/method_support.h"

namespace mivo::python {

namespace {

MaybeFailure close_cell(EngineCell& cell) {
  MaybeFailure failure;
  {
    GilRelease nogil;
    Failure f;
    if (auto guard = close_guard(cell, f)) {
      failure = failure_of(guard->engine().close());
    } else {
      failure = std::move(f);
    }
  }
  return failure;
}

constexpr const char* kExitNames[] = {"exc_type", "exc_value", "traceback"};
constexpr Params kExitParams{"Database.__exit__", kExitNames, 3, 0};

}  // namespace

PyObject* db_flush(PyObject* self, PyObject*) {
  std::shared_ptr<EngineCell> cell = cell_of(self);
  return none_or_raise(run_write(*cell, [](Engine& e) { return failure_of(e.flush()); }));
}

PyObject* db_checkpoint(PyObject* self, PyObject*) {
  std::shared_ptr<EngineCell> cell = cell_of(self);
  return none_or_raise(run_write(*cell, [](Engine& e) -> MaybeFailure {
    if (MaybeFailure f = failure_of(e.flush())) return f;
    return failure_of(e.compact_segments());
  }));
}

PyObject* db_close(PyObject* self, PyObject*) {
  std::shared_ptr<EngineCell> cell = cell_of(self);
  return none_or_raise(close_cell(*cell));
}

PyObject* db_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* db_exit(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_args(kExitParams, args, nargs, kwnames, a)) return nullptr;
  std::shared_ptr<EngineCell> cell = cell_of(self);
  if (MaybeFailure f = close_cell(*cell)) return raise(*f);
  Py_RETURN_FALSE;
}

}  // namespace mivo::python
