// The two RAII helpers every binding function leans on: an owned reference to
// a Python object, and a scope that releases the GIL.
//
// Rule of the binding: every PyObject* a C API call returns new is wrapped in
// a PyRef before anything else can fail, and nothing Python (no PyRef, no
// borrowed object, no exception) is touched inside a GilRelease scope.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace mivo::python {

// An owned (strong) reference; null is allowed and means "no object", which
// is also how a failed C API call reports itself (with the exception set).
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (the result of a C API call returning one).
  static PyRef steal(PyObject* p) { return PyRef(p); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller (a C API "steals" it, or a function
  // returns it to the interpreter).
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  explicit PyRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Releases the GIL for the scope's lifetime and takes it back on exit,
// exceptions included, so a C++ exception always reaches the call guard with
// the GIL held.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace mivo::python
