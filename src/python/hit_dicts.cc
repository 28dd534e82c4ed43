/*
 * Builds the Python dicts and lists for search, query and explain results from the engine's hit
 * structs. Every key is added through `set`, which fails on a null value as well as on an
 * insertion error. A failure at any key returns an empty PyRef, and the partly built container is
 * dropped with the Python exception left set.
 */
#include "python/hit_dicts.h"

namespace mivo::python {

namespace {

PyRef str_of(const std::string& s) {
  // With "replace", invalid UTF-8 in an id or document becomes U+FFFD instead of raising.
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

bool set(PyObject* dict, const char* key, PyRef value) {
  // PyDict_SetItemString does not steal the reference, so `value` releases its own reference when
  // this returns. A null `value` means its constructor already set the exception.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

}  // namespace

PyRef hit_dict(const SearchHit& hit, const IncludeSet& include, bool negate_score) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  PyObject* d = dict.get();
  if (include.id && !set(d, "id", str_of(hit.id))) return PyRef();
  // For example, an engine score of -0.25 with `negate_score` set is stored as 0.25.
  if (include.score && !set(d, "score", PyRef::steal(PyFloat_FromDouble(negate_score ? -hit.score : hit.score)))) {
    return PyRef();
  }
  if (include.metadata && !set(d, "metadata", properties_to_py(hit.metadata))) return PyRef();
  // An included document is skipped without error when the hit has none.
  if (include.document && hit.document && !set(d, "document", str_of(*hit.document))) return PyRef();
  return dict;
}

PyRef hit_list(const std::vector<SearchHit>& hits, const IncludeSet& include, bool negate_score) {
  // PyList_New leaves every slot null. Each slot is filled below, and an early return drops a list
  // whose remaining slots are still null.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return list;
  for (size_t i = 0; i < hits.size(); ++i) {
    PyRef item = hit_dict(hits[i], include, negate_score);
    if (!item) return PyRef();
    // PyList_SET_ITEM steals the reference, so `release` hands ownership to the list.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyRef explain_dict(const ExplainHit& hit) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  PyObject* d = dict.get();
  auto opt_float = [](const auto& v) {
    return v ? PyRef::steal(PyFloat_FromDouble(static_cast<double>(*v))) : PyRef::borrow(Py_None);
  };
  auto opt_int = [](const std::optional<uint64_t>& v) {
    return v ? PyRef::steal(PyLong_FromUnsignedLongLong(*v)) : PyRef::borrow(Py_None);
  };
  // The `&&` chain stops at the first failing key. "score" and "fused_score" both carry
  // `hit.score`. Unlike hit_dict, this dict always has all keys, with None standing in for an
  // absent leg or document.
  const bool ok = set(d, "id", str_of(hit.id)) && set(d, "score", PyRef::steal(PyFloat_FromDouble(hit.score))) &&
                  set(d, "fused_score", PyRef::steal(PyFloat_FromDouble(hit.score))) &&
                  set(d, "dense_score", opt_float(hit.dense_score)) && set(d, "dense_rank", opt_int(hit.dense_rank)) &&
                  set(d, "sparse_score", opt_float(hit.sparse_score)) &&
                  set(d, "sparse_rank", opt_int(hit.sparse_rank)) &&
                  set(d, "metadata", properties_to_py(hit.metadata)) &&
                  set(d, "document", hit.document ? str_of(*hit.document) : PyRef::borrow(Py_None));
  return ok ? std::move(dict) : PyRef();
}

}  // namespace mivo::python
