// Conversions between Python values and the engine's values that more than
// one method uses: JSON values and metadata objects, vectors from NumPy arrays
// and lists, the finiteness check, the per-row lists of insert_batch, the
// include list, and the record dict of get/get_many.
//
// All of them run with the GIL held and touch no engine state. Each returns
// false (or a null PyRef) with the Python exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "python/py_ref.h"
#include "storage/engine/engine.h"
#include "storage/metadata/metadata_entries.h"

namespace mivo::python {

// The deepest nesting of lists, tuples and dicts a metadata object (or a
// filter) may have, the object itself counting as level 1. The write-ahead
// log wraps the properties in one more object and the engine's JSON reader
// stops at 127 levels, so anything deeper could be written but never read
// back. A container that holds itself hits this limit too.
inline constexpr size_t kMaxMetadataDepth = 126;

// Any Python object as a JSON value (None, bools, integers, floats, str,
// lists, tuples, dicts; everything else is null). `depth` is the level of the
// container holding `v` (1 for a value of the top-level object).
bool py_to_json_value(PyObject* v, JsonValue& out, size_t depth);
// A dict (or null for nothing: the empty object) as top-level properties.
bool py_dict_to_json_object(PyObject* dict, MetadataProperties& out);
// The same dict as a filter object.
bool py_dict_to_filter(PyObject* dict, JsonValue& out);

// A filter argument already checked to be a dict or None (`present`):
// `active` is false for None and for an empty dict; a non-empty dict is
// validated, its problem raised as ValueError with the validation's text.
bool filter_from_arg(PyObject* v, bool present, JsonValue& filter, bool& active);

PyRef json_to_py(const JsonValue& v);
PyRef properties_to_py(const MetadataProperties& p);

// A vector argument: a 1-D float32/float64 array of any strides, or a list of
// numbers.
bool extract_vector(PyObject* v, std::vector<double>& out);
// ValueError "<label> contains non-finite values (NaN or Inf)".
bool check_finite(std::span<const double> v, std::string_view label);

bool extract_documents(PyObject* v, size_t n, std::vector<std::optional<std::string>>& out);
bool extract_metadatas(PyObject* v, size_t n, std::vector<MetadataProperties>& out);

struct IncludeSet {
  bool id = true;
  bool score = true;
  bool metadata = true;
  bool document = true;
};
// `names` absent: all four. Otherwise each name, ASCII lower-cased, must be
// one of "id", "score", "metadata", "document".
bool resolve_include(const std::optional<std::vector<std::string>>& names, IncludeSet& out);

// {"id", "metadata"[, "document"]} of a record of get/get_many.
PyRef get_result_dict(const VectorRecord& r);

// A 2-D float32 or float64 NumPy array in native byte order, read through its
// strides. The view borrows the array: keep a reference to it while reading.
struct MatrixView {
  const char* data = nullptr;
  size_t rows = 0;
  size_t cols = 0;
  ptrdiff_t row_stride = 0;
  ptrdiff_t col_stride = 0;
  bool f32 = false;

  // Row r narrowed to float32 / widened to float64, `cols` values.
  void read_row(size_t r, float* out) const;
  void read_row(size_t r, double* out) const;
  // Whether `v` is such an array; fills the view when it is.
  static bool from(PyObject* v, MatrixView& out);
};

}  // namespace mivo::python
