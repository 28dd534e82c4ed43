/*
 * Turns a `hybrid` dict into HybridParams. check_keys runs first and rejects any key that is not a
 * str or not in the allowed list. The text or texts are read next. parse_fusion then overlays the
 * fusion keys on a Fusion holding the defaults, and it runs only when some text is non-empty. Both
 * entry points reset `out` on entry, so any refusal returns false with `out` empty and a Python
 * exception set.
 */
#include "python/hybrid_option.h"

#include <string>
#include <string_view>

#include "python/arg_binder.h"
#include "python/py_errors.h"
#include "python/py_ref.h"

namespace mivo::python {

namespace {

// Holds the defaults that parse_fusion overwrites one key at a time. A key that is absent keeps
// its value here.
struct Fusion {
  float weight = 0.5f;
  float rrf_k = 60.0f;
  uint64_t oversample = 4;
};

// Every key must be a str and one of `valid`.
bool check_keys(PyObject* dict, const std::vector<std::string_view>& valid, std::string_view valid_text) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) return raise_cannot_convert(key, "str");
    std::string name;
    if (!utf8_of(key, name)) return false;
    bool known = false;
    // This is a linear scan over the allowed names. The dict cannot repeat a key, so duplicates
    // need no handling.
    for (std::string_view v : valid) known = known || name == v;
    if (!known) {
      raise_text(PyExc_ValueError, msg::hybrid_unknown_key(name, valid_text));
      return false;
    }
  }
  return true;
}

bool to_f32(PyObject* v, float& out) {
  const double x = PyFloat_AsDouble(v);
  // PyFloat_AsDouble returns -1.0 both on error and for a real -1 argument. Only the pending
  // exception tells the two apart.
  if (x == -1.0 && PyErr_Occurred()) return false;
  // The narrowing to float can round the value, so 0.1 becomes the nearest float and not exactly
  // 0.1.
  out = static_cast<float>(x);
  return true;
}

// "weight", "rrf_k" and "oversample", each with its default when absent.
bool parse_fusion(PyObject* dict, Fusion& f) {
  if (PyObject* w = PyDict_GetItemString(dict, "weight")) {
    if (!to_f32(w, f.weight)) return false;
    // The condition is written negated because a NaN compares false both ways and so is rejected
    // here. For example, 0.0 and 1.0 pass, while 1.5 and -0.1 raise.
    if (!(f.weight >= 0.0f && f.weight <= 1.0f)) {
      raise_text(PyExc_ValueError, msg::hybrid_weight(f.weight));
      return false;
    }
  }
  if (PyObject* k = PyDict_GetItemString(dict, "rrf_k")) {
    if (!to_f32(k, f.rrf_k)) return false;
    // NaN passes: the engine reads it as 1.0.
    if (f.rrf_k < 1.0f) {
      raise_text(PyExc_ValueError, msg::hybrid_rrf_k(f.rrf_k));
      return false;
    }
  }
  if (PyObject* o = PyDict_GetItemString(dict, "oversample")) {
    // A non-int is converted through __index__. A float therefore fails with TypeError instead of
    // being truncated. True, being an int, counts as 1.
    PyRef index = PyLong_Check(o) ? PyRef::borrow(o) : PyRef::steal(PyNumber_Index(o));
    if (!index) return false;
    const unsigned long long x = PyLong_AsUnsignedLongLong(index.get());
    // A negative int fails here with OverflowError from PyLong_AsUnsignedLongLong, because the
    // value is read as unsigned.
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    // After this check, oversample is at least 1.
    if (x == 0) {
      raise_text(PyExc_ValueError, msg::hybrid_oversample());
      return false;
    }
    f.oversample = x;
  }
  return true;
}

HybridParams make_params(std::string text, const Fusion& f) {
  HybridParams p;
  p.text = std::move(text);
  p.weight = f.weight;
  p.rrf_k = f.rrf_k;
  p.oversample = f.oversample;
  return p;
}

}  // namespace

bool parse_search_hybrid(PyObject* dict, std::optional<HybridParams>& out) {
  out.reset();
  if (!check_keys(dict, {"text", "weight", "rrf_k", "oversample"}, "text, weight, rrf_k, oversample")) return false;
  PyObject* text_obj = PyDict_GetItemString(dict, "text");
  if (text_obj == nullptr) {
    raise_text(PyExc_ValueError, msg::hybrid_missing_text());
    return false;
  }
  if (!PyUnicode_Check(text_obj)) return raise_cannot_convert(text_obj, "str");
  std::string text;
  if (!utf8_of(text_obj, text)) return false;
  // An empty text ends parsing before the fusion keys are read. For example, {"text": "",
  // "weight": 7} returns true with nothing in `out` and no error about the weight.
  if (text.empty()) return true;
  Fusion f;
  if (!parse_fusion(dict, f)) return false;
  out = make_params(std::move(text), f);
  return true;
}

bool parse_query_hybrid(PyObject* dict, size_t rows, std::optional<std::vector<HybridParams>>& out) {
  out.reset();
  if (!check_keys(dict, {"text", "texts", "weight", "rrf_k", "oversample"},
                  "text, texts, weight, rrf_k, oversample")) {
    return false;
  }
  PyObject* text_obj = PyDict_GetItemString(dict, "text");
  PyObject* texts_obj = PyDict_GetItemString(dict, "texts");
  if (text_obj != nullptr && texts_obj != nullptr) {
    raise_text(PyExc_ValueError, msg::hybrid_text_and_texts());
    return false;
  }
  if (text_obj == nullptr && texts_obj == nullptr) {
    raise_text(PyExc_ValueError, msg::hybrid_missing_text_or_texts());
    return false;
  }
  std::vector<std::string> texts;
  if (text_obj != nullptr) {
    if (!PyUnicode_Check(text_obj)) return raise_cannot_convert(text_obj, "str");
    std::string text;
    if (!utf8_of(text_obj, text)) return false;
    // The single text is copied into every row. With zero rows, `texts` stays empty, and the
    // any_text check below then leaves `out` empty.
    texts.assign(rows, text);
  } else {
    // A str is itself a sequence, so it is refused first. Otherwise each character would be taken
    // as one row's text.
    if (PyUnicode_Check(texts_obj)) {
      raise_text(PyExc_TypeError, msg::str_to_sequence());
      return false;
    }
    if (!PySequence_Check(texts_obj)) return raise_cannot_convert(texts_obj, "Sequence");
    const Py_ssize_t n = PySequence_Size(texts_obj);
    if (n < 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(texts_obj, i));
      if (!item) return false;
      if (!PyUnicode_Check(item.get())) return raise_cannot_convert(item.get(), "str");
      // `emplace_back` appends an empty string for utf8_of to fill in place. A failed item stops
      // the loop with the partial list discarded.
      if (!utf8_of(item.get(), texts.emplace_back())) return false;
    }
    // Item types are checked before the length. A non-str item therefore raises before a length
    // mismatch would be reported.
    if (texts.size() != rows) {
      raise_text(PyExc_ValueError, msg::hybrid_texts_length(texts.size(), rows));
      return false;
    }
  }
  bool any_text = false;
  // One non-empty text switches the option on for every row. For example, ["", "a"] produces two
  // HybridParams, one of them with an empty text.
  for (const std::string& t : texts) any_text = any_text || !t.empty();
  if (!any_text) return true;
  Fusion f;
  if (!parse_fusion(dict, f)) return false;
  // Every row gets the same weight, rrf_k and oversample. Only the text differs between rows.
  std::vector<HybridParams>& params = out.emplace();
  params.reserve(rows);
  for (std::string& t : texts) params.push_back(make_params(std::move(t), f));
  return true;
}

}  // namespace mivo::python
