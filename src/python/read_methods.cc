// get, get_many, count, list_all, list_ids, list_metadata_values, len() and
// `in`. All only read the engine under the shared lock; list_all and len()
// keep the GIL, the others release it while they hold the lock.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "python/arg_binder.h"
#include "python/conversions.h"
#include "python/database.h"
#include "python/database_methods.h"
#include "python/method_support.h"
#include "python/test_panic.h"

namespace mivo::python {

namespace {

// Each table names one method's parameters; the last number matches how many leading ones the
// method reads without a presence check.
constexpr const char* kGetNames[] = {"id"};
constexpr Params kGetParams{"Database.get", kGetNames, 1, 1};
constexpr const char* kGetManyNames[] = {"ids"};
constexpr Params kGetManyParams{"Database.get_many", kGetManyNames, 1, 1};
constexpr const char* kCountNames[] = {"filter"};
constexpr Params kCountParams{"Database.count", kCountNames, 1, 0};
constexpr const char* kListIdsNames[] = {"where_filter", "limit", "offset"};
constexpr Params kListIdsParams{"Database.list_ids", kListIdsNames, 3, 0};
constexpr const char* kFieldNames[] = {"field"};
constexpr Params kFieldParams{"Database.list_metadata_values", kFieldNames, 1, 1};

// Decoding with "replace" turns invalid UTF-8 bytes into replacement characters instead of failing
// the call.
PyRef str_of(const std::string& s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// The list is created with NULL slots that PyList_SET_ITEM fills and takes ownership of; a NULL
// slot is skipped when the list is freed, so an early return drops a partly filled list.
PyObject* str_list(const std::vector<std::string>& items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyRef s = str_of(items[i]);
    if (!s) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list.release();
}

}  // namespace

// Returns None when the engine has no record for the id, otherwise the record as a dict.
PyObject* db_get(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_args(kGetParams, args, nargs, kwnames, a)) return nullptr;
  std::string id;
  if (!arg_str(a[0], "id", id)) return nullptr;
  std::shared_ptr<EngineCell> cell = cell_of(self);
  std::optional<VectorRecord> record;
  MaybeFailure failure = run_read(*cell, [&](const Engine& e) -> MaybeFailure {
    // Runs inside the read lock, so a forced failure for this id happens while the guard is held.
    test_panic_point(id);
    record = e.get(id);
    return std::nullopt;
  });
  if (failure) return raise(*failure);
  if (!record) Py_RETURN_NONE;
  return get_result_dict(*record).release();
}

// Builds one list entry per element of records, with None for each empty one.
PyObject* db_get_many(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_args(kGetManyParams, args, nargs, kwnames, a)) return nullptr;
  std::vector<std::string> ids;
  if (!arg_str_list(a[0], "ids", ids)) return nullptr;
  std::shared_ptr<EngineCell> cell = cell_of(self);
  std::vector<std::optional<VectorRecord>> records;
  MaybeFailure failure = run_read(*cell, [&](const Engine& e) -> MaybeFailure {
    records = e.get_many(ids);
    return std::nullopt;
  });
  if (failure) return raise(*failure);
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& r : records) {
    // borrow gives a reference to None that the append below can use like a new item.
    PyRef item = r ? get_result_dict(*r) : PyRef::borrow(Py_None);
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// An absent or None filter leaves active false, so the engine is given a null filter.
PyObject* db_count(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_args(kCountParams, args, nargs, kwnames, a)) return nullptr;
  bool present = false;
  if (!arg_opt_dict(a[0], "filter", present)) return nullptr;
  JsonValue filter;
  bool active = false;
  if (!filter_from_arg(a[0], present, filter, active)) return nullptr;
  std::shared_ptr<EngineCell> cell = cell_of(self);
  uint64_t n = 0;
  MaybeFailure failure = run_read(*cell, [&](const Engine& e) -> MaybeFailure {
    n = e.count(active ? &filter : nullptr);
    return std::nullopt;
  });
  if (failure) return raise(*failure);
  return PyLong_FromUnsignedLongLong(n);
}

// Takes the guard directly instead of run_read; the inner scope ends the guard before any Python
// objects are built.
PyObject* db_list_all(PyObject* self, PyObject*) {
  std::shared_ptr<EngineCell> cell = cell_of(self);
  std::vector<std::string> ids;
  {
    Failure f;
    auto guard = read_guard(*cell, f);
    if (!guard) return raise(f);
    ids = guard->engine().list_all();
  }
  return str_list(ids);
}

// Offset defaults to 0 and limit to none.
PyObject* db_list_ids(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_args(kListIdsParams, args, nargs, kwnames, a)) return nullptr;
  bool present = false;
  if (!arg_opt_dict(a[0], "where_filter", present)) return nullptr;
  std::optional<int64_t> limit;
  if (!arg_opt_i64(a[1], "limit", limit)) return nullptr;
  int64_t offset = 0;
  if (a[2] != nullptr && !arg_i64(a[2], "offset", offset)) return nullptr;
  // Negative values are refused here because both are cast to uint64_t below, where offset=-1
  // would become 2^64-1.
  if (offset < 0) return raise_text(PyExc_ValueError, msg::offset_negative(offset));
  if (limit && *limit < 0) return raise_text(PyExc_ValueError, msg::limit_negative(*limit));
  JsonValue filter;
  bool active = false;
  if (!filter_from_arg(a[0], present, filter, active)) return nullptr;
  std::shared_ptr<EngineCell> cell = cell_of(self);
  std::vector<std::string> ids;
  // An absent limit stays nullopt for the engine, while limit=0 is passed on as 0.
  std::optional<uint64_t> engine_limit;
  if (limit) engine_limit = static_cast<uint64_t>(*limit);
  MaybeFailure failure = run_read(*cell, [&](const Engine& e) -> MaybeFailure {
    ids = e.list_ids(active ? &filter : nullptr, static_cast<uint64_t>(offset), engine_limit);
    return std::nullopt;
  });
  if (failure) return raise(*failure);
  return str_list(ids);
}

PyObject* db_list_metadata_values(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_args(kFieldParams, args, nargs, kwnames, a)) return nullptr;
  std::string field;
  if (!arg_str(a[0], "field", field)) return nullptr;
  std::shared_ptr<EngineCell> cell = cell_of(self);
  std::unordered_map<std::string, uint64_t> tally;
  // tally maps each value of the field to its count.
  MaybeFailure failure = run_read(*cell, [&](const Engine& e) -> MaybeFailure {
    tally = e.list_metadata_values(field);
    return std::nullopt;
  });
  if (failure) return raise(*failure);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // Follows the unordered_map's order, so the keys of the returned dict come in no fixed order.
  for (const auto& [value, n] : tally) {
    PyRef key = str_of(value);
    PyRef count = PyRef::steal(PyLong_FromUnsignedLongLong(n));
    if (!key || !count || PyDict_SetItem(dict.get(), key.get(), count.get()) < 0) return nullptr;
  }
  return dict.release();
}

// Returns -1 with an exception set on failure, as len() expects from this slot.
Py_ssize_t db_len(PyObject* self) {
  std::shared_ptr<EngineCell> cell = cell_of(self);
  uint64_t n = 0;
  {
    Failure f;
    auto guard = read_guard(*cell, f);
    if (!guard) {
      raise(f);
      return -1;
    }
    n = guard->engine().id_pool.live_count();
  }
  // Py_ssize_t is signed; a count above its maximum raises OverflowError rather than turning
  // negative.
  if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
    raise_text(PyExc_OverflowError, msg::len_overflow());
    return -1;
  }
  return static_cast<Py_ssize_t>(n);
}

// Returns 1, 0, or -1 with an exception set; a non-string operand raises through arg_str instead
// of giving 0.
int db_contains(PyObject* self, PyObject* id_obj) {
  std::string id;
  if (!arg_str(id_obj, "id", id)) return -1;
  std::shared_ptr<EngineCell> cell = cell_of(self);
  bool found = false;
  MaybeFailure failure = run_read(*cell, [&](const Engine& e) -> MaybeFailure {
    // Presence is decided by a full get of the record.
    found = e.get(id).has_value();
    return std::nullopt;
  });
  if (failure) {
    raise(*failure);
    return -1;
  }
  return found ? 1 : 0;
}

}  // namespace mivo::python
