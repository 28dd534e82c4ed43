/*
 * Binds fastcall arguments to a method's parameter slots and converts slots to C++ values.
 * bind_args fills slots from positionals, then matches each keyword byte-wise against the
 * parameter names, raising TypeError for unknown, duplicate and missing ones. The arg_* converters
 * raise on failure and go through fail, which recasts a pending TypeError as a per-argument
 * TypeError with the original as cause; other exceptions pass through. The arg_opt_* forms treat
 * null and None as absent.
 */
#include "python/arg_binder.h"

#include <cstring>

#include "python/numpy_api.h"
#include "python/py_errors.h"
#include "python/py_ref.h"

namespace mivo::python {

bool bind_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // Every slot starts null, so later steps can tell an unpassed parameter, a duplicate keyword and
  // a missing required one apart.
  for (size_t i = 0; i < p.count; ++i) out[i] = nullptr;
  const size_t npos = static_cast<size_t>(nargs);
  if (npos > p.count) {
    raise_text(PyExc_TypeError, msg::too_many_positional(p.fn, p.required, p.count, npos));
    return false;
  }
  for (size_t i = 0; i < npos; ++i) out[i] = args[i];
  // Keyword values follow the positionals in args, in kwnames order, so keyword k's value is
  // args[nargs + k].
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t len = 0;
    const char* name = PyUnicode_AsUTF8AndSize(key, &len);
    if (name == nullptr) return false;
    size_t j = 0;
    // The length is compared first, then the bytes.
    while (j < p.count && (std::strlen(p.names[j]) != static_cast<size_t>(len) ||
                           std::memcmp(p.names[j], name, static_cast<size_t>(len)) != 0)) {
      ++j;
    }
    if (j == p.count) {
      raise_text(PyExc_TypeError, msg::unexpected_keyword(p.fn, std::string_view(name, len)));
      return false;
    }
    // Non-null means the slot was already filled positionally or by an earlier keyword.
    if (out[j] != nullptr) {
      raise_text(PyExc_TypeError, msg::multiple_values(p.fn, p.names[j]));
      return false;
    }
    out[j] = args[nargs + k];
  }
  std::vector<std::string> missing;
  // Only the first `required` slots are checked, and all missing names are gathered so one message
  // lists them together.
  for (size_t i = 0; i < p.required; ++i) {
    if (out[i] == nullptr) missing.emplace_back(p.names[i]);
  }
  if (!missing.empty()) {
    raise_text(PyExc_TypeError, msg::missing_required(p.fn, missing.data(), missing.size()));
    return false;
  }
  return true;
}

std::string type_name(PyObject* v) {
  const char* full = Py_TYPE(v)->tp_name;
  const char* dot = std::strrchr(full, '.');
  // "numpy.ndarray" gives "ndarray"; a name without a dot is returned whole.
  return dot == nullptr ? full : dot + 1;
}

void wrap_argument_error(const char* name) {
  // Any exception other than TypeError is left pending as it is.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 the raised exception comes out normalized with its traceback; the older path fetches
  // the triple, normalizes it and puts the traceback back on the value.
  PyRef v = PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
  if (trace) PyException_SetTraceback(v.get(), trace.get());
#endif
  PyRef text = PyRef::steal(PyObject_Str(v.get()));
  // On the early returns below, the error raised by the failed step is what stays pending.
  if (!text) return;
  std::string cause;
  if (!utf8_of(text.get(), cause)) return;
  const std::string text_of_wrapped = msg::argument(name, cause);
  PyRef wrapped_text = PyRef::steal(PyUnicode_FromStringAndSize(
      text_of_wrapped.data(), static_cast<Py_ssize_t>(text_of_wrapped.size())));
  if (!wrapped_text) return;
  PyRef wrapped = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, wrapped_text.get()));
  if (!wrapped) return;
  PyException_SetCause(wrapped.get(), v.release());  // steals the reference
  // The wrapped instance becomes the pending exception.
  PyErr_SetObject(PyExc_TypeError, wrapped.get());
}

bool raise_cannot_convert(PyObject* v, const char* expected) {
  raise_text(PyExc_TypeError, msg::cannot_convert(type_name(v), expected));
  return false;
}

bool utf8_of(PyObject* str, std::string& out) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &len);
  if (s == nullptr) return false;
  out.assign(s, static_cast<size_t>(len));
  return true;
}

namespace {

// Fails with the argument layer's wrapping of whatever TypeError is pending.
bool fail(const char* name) {
  wrap_argument_error(name);
  return false;
}

}  // namespace

bool arg_str(PyObject* v, const char* name, std::string& out) {
  if (!PyUnicode_Check(v)) {
    raise_cannot_convert(v, "str");
    return fail(name);
  }
  // utf8_of fails only with an exception set, such as UnicodeEncodeError, which fail leaves
  // unwrapped.
  return utf8_of(v, out) || fail(name);
}

bool arg_u64(PyObject* v, const char* name, uint64_t& out) {
  // Ints and their subclasses are used directly; anything else goes through __index__, so a float
  // fails with a TypeError that gets wrapped.
  PyRef index = PyLong_Check(v) ? PyRef::borrow(v) : PyRef::steal(PyNumber_Index(v));
  if (!index) return fail(name);
  const unsigned long long x = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is both the error sentinel and a legal maximum, so PyErr_Occurred decides;
  // a negative int fails here with OverflowError.
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail(name);
  out = x;
  return true;
}

bool arg_i64(PyObject* v, const char* name, int64_t& out) {
  PyRef index = PyLong_Check(v) ? PyRef::borrow(v) : PyRef::steal(PyNumber_Index(v));
  if (!index) return fail(name);
  const long long x = PyLong_AsLongLong(index.get());
  if (x == -1 && PyErr_Occurred()) return fail(name);
  out = x;
  return true;
}

bool arg_bool(PyObject* v, const char* name, bool& out) {
  if (PyBool_Check(v)) {
    out = v == Py_True;
    return true;
  }
  // NumPy bool scalars are accepted as well; ints are not accepted as bool.
  if (PyArray_IsScalar(v, Bool)) {
    out = PyObject_IsTrue(v) == 1;
    return true;
  }
  raise_cannot_convert(v, "bool");
  return fail(name);
}

bool arg_f64(PyObject* v, const char* name, double& out) {
  // Non-exact floats go through the float protocol, where -1.0 with an error set means failure.
  if (PyFloat_CheckExact(v)) {
    out = PyFloat_AS_DOUBLE(v);
    return true;
  }
  const double x = PyFloat_AsDouble(v);
  if (x == -1.0 && PyErr_Occurred()) return fail(name);
  out = x;
  return true;
}

bool arg_dict(PyObject* v, const char* name) {
  if (PyDict_Check(v)) return true;
  raise_cannot_convert(v, "dict");
  return fail(name);
}

bool arg_str_list(PyObject* v, const char* name, std::vector<std::string>& out) {
  // A str is itself a sequence of str, so it is rejected first instead of being split into
  // characters.
  if (PyUnicode_Check(v)) {
    raise_text(PyExc_TypeError, msg::str_to_sequence());
    return fail(name);
  }
  if (!PySequence_Check(v)) {
    raise_cannot_convert(v, "Sequence");
    return fail(name);
  }
  const Py_ssize_t n = PySequence_Size(v);
  // A negative size means the length call raised.
  if (n < 0) return fail(name);
  // A failure partway through leaves the items converted so far in out.
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(v, i));
    if (!item) return fail(name);
    if (!PyUnicode_Check(item.get())) {
      raise_cannot_convert(item.get(), "str");
      return fail(name);
    }
    std::string s;
    if (!utf8_of(item.get(), s)) return fail(name);
    out.push_back(std::move(s));
  }
  return true;
}

bool arg_opt_str(PyObject* v, const char* name, std::optional<std::string>& out) {
  // Reset first, so None or a missing argument leaves out empty; emplace gives the converter a
  // value to fill.
  out.reset();
  if (is_none_or_missing(v)) return true;
  return arg_str(v, name, out.emplace());
}

bool arg_opt_u64(PyObject* v, const char* name, std::optional<uint64_t>& out) {
  out.reset();
  if (is_none_or_missing(v)) return true;
  return arg_u64(v, name, out.emplace());
}

bool arg_opt_i64(PyObject* v, const char* name, std::optional<int64_t>& out) {
  out.reset();
  if (is_none_or_missing(v)) return true;
  return arg_i64(v, name, out.emplace());
}

bool arg_opt_bool(PyObject* v, const char* name, std::optional<bool>& out) {
  out.reset();
  if (is_none_or_missing(v)) return true;
  return arg_bool(v, name, out.emplace());
}

bool arg_opt_f64(PyObject* v, const char* name, std::optional<double>& out) {
  out.reset();
  if (is_none_or_missing(v)) return true;
  return arg_f64(v, name, out.emplace());
}

bool arg_opt_dict(PyObject* v, const char* name, bool& present) {
  // Missing and None both give present false.
  present = false;
  if (is_none_or_missing(v)) return true;
  if (!arg_dict(v, name)) return false;
  present = true;
  return true;
}

}  // namespace mivo::python
