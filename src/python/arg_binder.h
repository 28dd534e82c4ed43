// The argument layer of every method: binds the positional and keyword
// arguments of a METH_FASTCALL | METH_KEYWORDS call to the method's parameter
// names, and converts each value to its declared kind with the fixed texts.
//
// Every function returns false (or null) with the Python exception set; the
// caller returns null at once. All of them need the GIL.
//
// Conversion errors: a TypeError of a conversion becomes TypeError
// "argument '<name>': <its message>" with the original attached as the cause;
// any other exception (OverflowError of a negative unsigned value,
// UnicodeEncodeError of a lone surrogate) passes through unchanged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::python {

// The parameter list of one method: its qualified name for messages
// ("Database.insert"), its parameter names in order and how many of the
// first ones are required.
struct Params {
  const char* fn;
  const char* const* names;
  size_t count;
  size_t required;
};

// Binds the call's arguments into `out[0..count)` (borrowed; null for a
// parameter not passed).
bool bind_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The type's short name, as messages show it ("int", "ndarray").
std::string type_name(PyObject* v);

// Turns a pending TypeError into the argument layer's TypeError for `name`.
void wrap_argument_error(const char* name);

// Raises TypeError "'<type>' object cannot be converted to '<expected>'"
// (unwrapped: for conversions done inside a method body). Returns false.
bool raise_cannot_convert(PyObject* v, const char* expected);

// Declared kinds. `v` is never null (callers test for a missing argument).
bool arg_str(PyObject* v, const char* name, std::string& out);
bool arg_u64(PyObject* v, const char* name, uint64_t& out);
bool arg_i64(PyObject* v, const char* name, int64_t& out);
bool arg_bool(PyObject* v, const char* name, bool& out);
bool arg_f64(PyObject* v, const char* name, double& out);
bool arg_dict(PyObject* v, const char* name);
bool arg_str_list(PyObject* v, const char* name, std::vector<std::string>& out);

// Optional forms: a missing argument and None both give nothing.
inline bool is_none_or_missing(PyObject* v) { return v == nullptr || v == Py_None; }
bool arg_opt_str(PyObject* v, const char* name, std::optional<std::string>& out);
bool arg_opt_u64(PyObject* v, const char* name, std::optional<uint64_t>& out);
bool arg_opt_i64(PyObject* v, const char* name, std::optional<int64_t>& out);
bool arg_opt_bool(PyObject* v, const char* name, std::optional<bool>& out);
bool arg_opt_f64(PyObject* v, const char* name, std::optional<double>& out);
// A dict or None; `present` tells which.
bool arg_opt_dict(PyObject* v, const char* name, bool& present);

// A str converted to UTF-8 (no argument wrapping; UnicodeEncodeError for lone
// surrogates). Returns false with the exception set.
bool utf8_of(PyObject* str, std::string& out);

}  // namespace mivo::python
