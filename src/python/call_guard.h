// The method call guard: the C entry of every method and slot. A C++
// exception escaping a method (a broken engine invariant, an allocation
// failure) must not cross into the interpreter: it is raised as the panic
// exception (MemoryError for allocation failures). The entries are noexcept,
// so an exception thrown while this handling runs ends the process.
//
// By the time an exception reaches here every GilRelease scope has closed,
// so the GIL is held, and a write guard it unwound through has poisoned the
// lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mivo::python {

// Raises the exception being handled (call inside a catch block).
void raise_current_exception() noexcept;

using FastcallFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using NoargsFn = PyObject* (*)(PyObject*, PyObject*);

template <FastcallFn F>
PyObject* guarded_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    return F(self, args, nargs, kwnames);
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

template <NoargsFn F>
PyObject* guarded_noargs(PyObject* self, PyObject* unused) noexcept {
  try {
    return F(self, unused);
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

}  // namespace mivo::python
