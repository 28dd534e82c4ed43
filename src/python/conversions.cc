/*
 * Converts between Python objects and the engine's JSON values, vectors and matrices. Inbound,
 * py_to_json_value tries None, bool, the number protocols, str, list or tuple, and dict in that
 * order, and makes anything else null. It recurses with a depth counter capped at
 * kMaxMetadataDepth, and a dict that changes size during a walk ends the process. Outbound,
 * json_to_py and properties_to_py rebuild Python objects, replacing invalid UTF-8. The other
 * helpers read vectors, per-item documents and metadata lists, include names and strided 2-D array
 * rows.
 */
#include "python/conversions.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/error.h"
#include "python/arg_binder.h"
#include "python/numpy_api.h"
#include "python/py_errors.h"
#include "storage/metadata/metadata_filter.h"

namespace mivo::python {

namespace {

// Returns false so callers can return its result directly.
bool too_deep() {
  raise_text(PyExc_ValueError, msg::nesting_too_deep(kMaxMetadataDepth));
  return false;
}

// The items of a list or tuple, walked up to the smaller of the length at the
// start and the current length (an item's own conversion code may shrink it).
bool sequence_to_array(PyObject* seq, bool is_list, JsonValue& out, size_t depth) {
  out = JsonValue::array();
  // Only a list can shrink during the walk, so only lists re-check the current length.
  const Py_ssize_t n0 = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
  for (Py_ssize_t i = 0; i < n0; ++i) {
    if (is_list && i >= PyList_GET_SIZE(seq)) break;
    PyRef item = PyRef::borrow(is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
    JsonValue v;
    if (!py_to_json_value(item.get(), v, depth + 1)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

// Walks the items of a dict at nesting level `depth` in iteration order;
// `emit(key, value)` takes each.
// Keys must be str. A dict whose size changes while it is walked (only an
// item's own conversion code can do that) is a bug in the caller's data
// structure we cannot walk safely: it stops as a panic.
template <class Emit>
bool walk_dict(PyObject* dict, size_t depth, Emit&& emit) {
  // size0 is the size at the start; both the count of visited entries and the size after each
  // item's conversion are compared to it.
  const Py_ssize_t size0 = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject* k = nullptr;
  PyObject* val = nullptr;
  while (PyDict_Next(dict, &pos, &k, &val)) {
    // More items than the dict held means keys were replaced behind the walk.
    if (++seen > size0) fatal(msg::dict_keys_changed());
    PyRef key = PyRef::borrow(k), value = PyRef::borrow(val);
    // A non-str key fails with an unwrapped TypeError naming the key's type.
    if (!PyUnicode_Check(key.get())) return raise_cannot_convert(key.get(), "str");
    std::string name;
    if (!utf8_of(key.get(), name)) return false;
    JsonValue v;
    if (!py_to_json_value(value.get(), v, depth)) return false;
    // Checked after the conversion, the only code that runs between PyDict_Next steps.
    if (PyDict_Size(dict) != size0) fatal(msg::dict_changed_size());
    emit(std::move(name), std::move(v));
  }
  return true;
}

bool number_value(PyObject* v, JsonValue& out, bool& done) {
  done = false;
  // Integers through the index protocol, when they fit in 64 signed bits.
  if (PyIndex_Check(v)) {
    // Other index types, such as NumPy integer scalars, go through __index__ first.
    PyRef index = PyLong_Check(v) ? PyRef::borrow(v) : PyRef::steal(PyNumber_Index(v));
    if (index) {
      int overflow = 0;
      const long long x = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      // Non-negative values become unsigned and negative ones signed; 5 gives number_unsigned 5
      // and -5 gives number_integer -5.
      if (overflow == 0 && !(x == -1 && PyErr_Occurred())) {
        if (x >= 0) {
          out = static_cast<uint64_t>(x);
        } else {
          out = static_cast<int64_t>(x);
        }
        done = true;
        return true;
      }
    }
    // Any integer-path failure is cleared so the float path can try; 2**63 overflows the signed
    // range and comes out as the double 9.223372036854776e18.
    PyErr_Clear();
  }
  // Then the float protocol: finite doubles as numbers, NaN, infinities and
  // integers beyond a double's range as null (JSON has no text for them).
  double x = 0;
  if (PyFloat_Check(v)) {
    x = PyFloat_AS_DOUBLE(v);
  } else {
    x = PyFloat_AsDouble(v);
    if (x == -1.0 && PyErr_Occurred()) {
      // An int too large for any double raises OverflowError and becomes null; other failures
      // leave done false, so the caller tries the remaining kinds.
      if (PyErr_ExceptionMatches(PyExc_OverflowError) && PyLong_Check(v)) {
        PyErr_Clear();
        out = nullptr;
        done = true;
        return true;
      }
      PyErr_Clear();
      return true;
    }
  }
  if (std::isfinite(x)) {
    out = x;
  } else {
    out = nullptr;
  }
  done = true;
  return true;
}

}  // namespace

bool py_to_json_value(PyObject* v, JsonValue& out, size_t depth) {
  if (v == Py_None) {
    out = nullptr;
    return true;
  }
  // Checked before the number paths, since bool is an int subclass and would otherwise become 0 or
  // 1.
  if (PyBool_Check(v) || PyArray_IsScalar(v, Bool)) {
    out = PyObject_IsTrue(v) == 1;
    return true;
  }
  // Exact str, list, tuple and dict have neither the index nor the float
  // protocol; skip the attempts (and the exceptions they would raise).
  const bool plain_container =
      PyUnicode_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v);
  if (!plain_container) {
    bool done = false;
    if (!number_value(v, out, done)) return false;
    if (done) return true;
  }
  // A str subclass reaches here after the number paths found nothing.
  if (PyUnicode_Check(v)) {
    std::string s;
    if (!utf8_of(v, s)) return false;
    out = std::move(s);
    return true;
  }
  const bool is_list = PyList_Check(v);
  if (is_list || PyTuple_Check(v)) {
    // A list in a top-level metadata dict sits at depth 1, so it needs 2 <= kMaxMetadataDepth, and
    // its items are converted at depth 2.
    if (depth + 1 > kMaxMetadataDepth) return too_deep();
    return sequence_to_array(v, is_list, out, depth);
  }
  if (PyDict_Check(v)) {
    if (depth + 1 > kMaxMetadataDepth) return too_deep();
    out = JsonValue::object();
    return walk_dict(v, depth + 1, [&](std::string k, JsonValue x) { out[std::move(k)] = std::move(x); });
  }
  // Other objects, such as a set, become null instead of raising.
  out = nullptr;
  return true;
}

bool py_dict_to_json_object(PyObject* dict, MetadataProperties& out) {
  out.clear();
  if (dict == nullptr || dict == Py_None) return true;
  // Values of the top dict start at depth 1, so the dict itself counts as one level.
  return walk_dict(dict, 1, [&](std::string k, JsonValue x) { out[std::move(k)] = std::move(x); });
}

bool py_dict_to_filter(PyObject* dict, JsonValue& out) {
  MetadataProperties props;
  if (!py_dict_to_json_object(dict, props)) return false;
  out = JsonValue::object();
  for (auto& [k, v] : props) out[k] = std::move(v);
  return true;
}

bool filter_from_arg(PyObject* v, bool present, JsonValue& filter, bool& active) {
  active = false;
  if (!present) return true;
  if (!py_dict_to_filter(v, filter)) return false;
  // An empty dict counts as no filter: active stays false and validation is skipped.
  if (filter.empty()) return true;
  if (Status s = validate_filter(filter); !s.ok()) {
    raise_text(PyExc_ValueError, s.error().text());
    return false;
  }
  active = true;
  return true;
}

PyRef json_to_py(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null:
      return PyRef::borrow(Py_None);
    case JsonValue::value_t::boolean:
      return PyRef::borrow(v.get<bool>() ? Py_True : Py_False);
    case JsonValue::value_t::number_integer:
      return PyRef::steal(PyLong_FromLongLong(v.get<int64_t>()));
    case JsonValue::value_t::number_unsigned:
      return PyRef::steal(PyLong_FromUnsignedLongLong(v.get<uint64_t>()));
    case JsonValue::value_t::number_float:
      return PyRef::steal(PyFloat_FromDouble(v.get<double>()));
    case JsonValue::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // The "replace" handler turns invalid UTF-8 into U+FFFD instead of failing.
      return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
    }
    case JsonValue::value_t::array: {
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
      if (!list) return list;
      Py_ssize_t i = 0;
      for (const auto& item : v) {
        PyRef x = json_to_py(item);
        // On a failed item the null PyRef is returned with that item's Python error still set.
        if (!x) return x;
        // PyList_SET_ITEM takes over the released reference to fill the pre-sized slot.
        PyList_SET_ITEM(list.get(), i++, x.release());
      }
      return list;
    }
    case JsonValue::value_t::object: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return dict;
      // JsonValue keeps members key-sorted, so the dict is filled in sorted key order.
      for (const auto& [k, item] : v.items()) {
        PyRef x = json_to_py(item);
        if (!x) return x;
        PyRef key = PyRef::steal(PyUnicode_DecodeUTF8(k.data(), static_cast<Py_ssize_t>(k.size()), "replace"));
        if (!key || PyDict_SetItem(dict.get(), key.get(), x.get()) < 0) return PyRef();
      }
      return dict;
    }
    default:
      return PyRef::borrow(Py_None);
  }
}

PyRef properties_to_py(const MetadataProperties& p) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& [k, item] : p) {
    PyRef x = json_to_py(item);
    if (!x) return x;
    PyRef key = PyRef::steal(PyUnicode_DecodeUTF8(k.data(), static_cast<Py_ssize_t>(k.size()), "replace"));
    if (!key || PyDict_SetItem(dict.get(), key.get(), x.get()) < 0) return PyRef();
  }
  return dict;
}

namespace {

// A 1-D array of native float32 (or float64) elements.
bool is_native_vector(PyObject* v, int type_num) {
  // Another dtype, more dimensions or a non-native byte order gives false; extract_vector then
  // accepts the object only if it is a list.
  if (!PyArray_Check(v)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(v);
  return PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == type_num && PyArray_ISNOTSWAPPED(a);
}

template <class T>
void read_strided(PyArrayObject* a, std::vector<double>& out) {
  const npy_intp n = PyArray_DIM(a, 0);
  const npy_intp stride = PyArray_STRIDE(a, 0);
  const char* p = static_cast<const char*>(PyArray_DATA(a));
  out.resize(static_cast<size_t>(n));
  // Contiguous aligned data is read directly; any other stride (a view with step 2, a reversed
  // view) or a misaligned buffer is read element by element through memcpy.
  if (stride == static_cast<npy_intp>(sizeof(T)) && reinterpret_cast<uintptr_t>(p) % alignof(T) == 0) {
    const T* x = reinterpret_cast<const T*>(p);
    for (npy_intp i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<double>(x[i]);
    return;
  }
  for (npy_intp i = 0; i < n; ++i) {
    T x;
    std::memcpy(&x, p + i * stride, sizeof(T));
    out[static_cast<size_t>(i)] = static_cast<double>(x);
  }
}

bool py_number_to_f64(PyObject* v, double& out) {
  if (PyFloat_CheckExact(v)) {
    out = PyFloat_AS_DOUBLE(v);
    return true;
  }
  out = PyFloat_AsDouble(v);
  return !(out == -1.0 && PyErr_Occurred());
}

}  // namespace

bool extract_vector(PyObject* v, std::vector<double>& out) {
  if (is_native_vector(v, NPY_FLOAT32)) {
    read_strided<float>(reinterpret_cast<PyArrayObject*>(v), out);
    return true;
  }
  if (is_native_vector(v, NPY_FLOAT64)) {
    read_strided<double>(reinterpret_cast<PyArrayObject*>(v), out);
    return true;
  }
  if (PyList_Check(v)) {
    const Py_ssize_t n = PyList_GET_SIZE(v);
    out.clear();
    out.reserve(static_cast<size_t>(n));
    // The size is re-read each step, because the float protocol can run Python code that shrinks
    // the list.
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(v); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(v, i));
      double x = 0;
      if (!py_number_to_f64(item.get(), x)) {
        // The original error, such as TypeError or an OverflowError for a huge int, is replaced by
        // one fixed message.
        PyErr_Clear();
        raise_text(PyExc_TypeError, msg::vector_list_items());
        return false;
      }
      out.push_back(x);
    }
    return true;
  }
  raise_text(PyExc_TypeError, msg::vector_kind());
  return false;
}

bool check_finite(std::span<const double> v, std::string_view label) {
  // The first NaN or infinity raises, and label names the vector in the message.
  for (double x : v) {
    if (!std::isfinite(x)) {
      raise_text(PyExc_ValueError, msg::non_finite(label));
      return false;
    }
  }
  return true;
}

bool extract_documents(PyObject* v, size_t n, std::vector<std::optional<std::string>>& out) {
  out.assign(n, std::nullopt);
  // A missing argument or any non-list, None included, gives n absent documents with no error.
  if (v == nullptr || !PyList_Check(v)) return true;
  const size_t len = static_cast<size_t>(PyList_GET_SIZE(v));
  if (len != n) {
    raise_text(PyExc_ValueError, msg::documents_length(len, n));
    return false;
  }
  for (size_t i = 0; i < n && i < static_cast<size_t>(PyList_GET_SIZE(v)); ++i) {
    PyObject* item = PyList_GET_ITEM(v, static_cast<Py_ssize_t>(i));
    // None items stay absent; other non-str items fail with an unwrapped TypeError.
    if (item == Py_None) continue;
    if (!PyUnicode_Check(item)) return raise_cannot_convert(item, "str");
    if (!utf8_of(item, out[i].emplace())) return false;
  }
  return true;
}

bool extract_metadatas(PyObject* v, size_t n, std::vector<MetadataProperties>& out) {
  // Each entry starts empty, so a missing or None item means no properties.
  out.assign(n, MetadataProperties{});
  if (v == nullptr || !PyList_Check(v)) return true;
  const size_t len = static_cast<size_t>(PyList_GET_SIZE(v));
  if (len != n) {
    raise_text(PyExc_ValueError, msg::metadatas_length(len, n));
    return false;
  }
  for (size_t i = 0; i < n && i < static_cast<size_t>(PyList_GET_SIZE(v)); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(v, static_cast<Py_ssize_t>(i)));
    if (item.get() == Py_None) continue;
    if (!PyDict_Check(item.get())) return raise_cannot_convert(item.get(), "dict");
    if (!py_dict_to_json_object(item.get(), out[i])) return false;
  }
  return true;
}

bool resolve_include(const std::optional<std::vector<std::string>>& names, IncludeSet& out) {
  // With no names the IncludeSet defaults apply; a given list turns on only the named fields, so
  // an empty list selects none.
  if (!names) {
    out = IncludeSet{};
    return true;
  }
  out = IncludeSet{false, false, false, false};
  for (const std::string& name : *names) {
    std::string lower = name;
    for (char& c : lower) {
      // Lower-cases ASCII only, so "ID" matches; the error message quotes the name as given.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "id") {
      out.id = true;
    } else if (lower == "score") {
      out.score = true;
    } else if (lower == "metadata") {
      out.metadata = true;
    } else if (lower == "document") {
      out.document = true;
    } else {
      raise_text(PyExc_ValueError, msg::invalid_include(name, "id, score, metadata, document"));
      return false;
    }
  }
  return true;
}

PyRef get_result_dict(const VectorRecord& r) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  PyRef id = PyRef::steal(PyUnicode_DecodeUTF8(r.id.data(), static_cast<Py_ssize_t>(r.id.size()), "replace"));
  if (!id || PyDict_SetItemString(dict.get(), "id", id.get()) < 0) return PyRef();
  PyRef meta = properties_to_py(r.properties);
  if (!meta || PyDict_SetItemString(dict.get(), "metadata", meta.get()) < 0) return PyRef();
  // "document" is set only when present; "id" and "metadata" are always set.
  if (r.document) {
    PyRef doc = PyRef::steal(
        PyUnicode_DecodeUTF8(r.document->data(), static_cast<Py_ssize_t>(r.document->size()), "replace"));
    if (!doc || PyDict_SetItemString(dict.get(), "document", doc.get()) < 0) return PyRef();
  }
  return dict;
}

namespace {

template <class Src, class Dst>
void copy_row(const char* row, size_t cols, ptrdiff_t col_stride, Dst* out) {
  // Same fast and memcpy paths as read_strided, per row; reading float64 into float rounds each
  // value.
  if (col_stride == static_cast<ptrdiff_t>(sizeof(Src)) && reinterpret_cast<uintptr_t>(row) % alignof(Src) == 0) {
    const Src* x = reinterpret_cast<const Src*>(row);
    for (size_t c = 0; c < cols; ++c) out[c] = static_cast<Dst>(x[c]);
    return;
  }
  for (size_t c = 0; c < cols; ++c) {
    Src x;
    std::memcpy(&x, row + static_cast<ptrdiff_t>(c) * col_stride, sizeof x);
    out[c] = static_cast<Dst>(x);
  }
}

}  // namespace

void MatrixView::read_row(size_t r, float* out) const {
  // Strides are signed byte offsets, so reversed views index correctly.
  const char* row = data + static_cast<ptrdiff_t>(r) * row_stride;
  if (f32) {
    copy_row<float>(row, cols, col_stride, out);
  } else {
    copy_row<double>(row, cols, col_stride, out);
  }
}

void MatrixView::read_row(size_t r, double* out) const {
  const char* row = data + static_cast<ptrdiff_t>(r) * row_stride;
  if (f32) {
    copy_row<float>(row, cols, col_stride, out);
  } else {
    copy_row<double>(row, cols, col_stride, out);
  }
}

// Accepts only native-order 2-D float32 or float64 arrays, and returns false without setting a
// Python error. data points into the array's buffer, so the array must outlive the view.
bool MatrixView::from(PyObject* v, MatrixView& out) {
  if (!PyArray_Check(v)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(v);
  if (PyArray_NDIM(a) != 2 || !PyArray_ISNOTSWAPPED(a)) return false;
  const int t = PyArray_TYPE(a);
  if (t != NPY_FLOAT32 && t != NPY_FLOAT64) return false;
  out.data = static_cast<const char*>(PyArray_DATA(a));
  out.rows = static_cast<size_t>(PyArray_DIM(a, 0));
  out.cols = static_cast<size_t>(PyArray_DIM(a, 1));
  out.row_stride = PyArray_STRIDE(a, 0);
  out.col_stride = PyArray_STRIDE(a, 1);
  out.f32 = t == NPY_FLOAT32;
  return true;
}

}  // namespace mivo::python
