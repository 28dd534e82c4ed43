// delete, delete_batch and update_metadata. Arguments, conversions and the
// filter check all happen before the lock is taken, so a refused call
// deletes or changes nothing.
#include <optional>
#include <string>
#include <vector>

#include "python/arg_binder.h"
#include "python/conversions.h"
#include "python/database.h"
#include "python/database_methods.h"
#include "python/method_support.h"
#include "storage/metadata/metadata_filter.h"

namespace mivo::python {

namespace {

// Each name list gives the order of the `a[]` slots that bind_args fills. A missing argument
// leaves its slot null, which the null checks below rely on.
constexpr const char* kDeleteNames[] = {"id"};
constexpr Params kDeleteParams{"Database.delete", kDeleteNames, 1, 1};
constexpr const char* kDeleteBatchNames[] = {"ids", "where_filter"};
constexpr Params kDeleteBatchParams{"Database.delete_batch", kDeleteBatchNames, 2, 0};
constexpr const char* kUpdateMetadataNames[] = {"id", "metadata", "document"};
constexpr Params kUpdateMetadataParams{"Database.update_metadata", kUpdateMetadataNames, 3, 1};

}  // namespace

PyObject* db_delete(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  // Binding and the str conversion both finish before the lock is taken, so a bad id raises
  // without touching the engine.
  if (!bind_args(kDeleteParams, args, nargs, kwnames, a)) return nullptr;
  std::string id;
  if (!arg_str(a[0], "id", id)) return nullptr;
  std::shared_ptr<EngineCell> cell = cell_of(self);
  bool deleted = false;
  // The body runs with the GIL released, so it writes only the captured C++ `deleted`. The Python
  // bool is built after the GIL is back.
  MaybeFailure failure = run_write(*cell, [&](Engine& e) -> MaybeFailure {
    Result<bool> r = e.delete_id(id);
    if (!r.ok()) return engine_error_to_pyerr(r.error());
    deleted = *r;
    return std::nullopt;
  });
  if (failure) return raise(*failure);
  return PyBool_FromLong(deleted);
}

PyObject* db_delete_batch(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_args(kDeleteBatchParams, args, nargs, kwnames, a)) return nullptr;
  std::vector<std::string> ids;
  // When `ids` is absent, the vector stays empty and the id step below is skipped. With both
  // arguments absent, the call still takes the write lock and returns 0.
  if (a[0] != nullptr && !arg_str_list(a[0], "ids", ids)) return nullptr;
  bool has_filter = false;
  if (!arg_opt_dict(a[1], "where_filter", has_filter)) return nullptr;
  JsonValue filter;
  if (has_filter) {
    // py_dict_to_filter runs before the lock, so a dict it refuses raises before anything is
    // deleted.
    if (!py_dict_to_filter(a[1], filter)) return nullptr;
    // An empty dict is not validated but still runs the filter step: it
    // selects every vector that has metadata.
    if (!filter.empty()) {
      // Validation also runs before the lock. An invalid filter raises ValueError, and the listed
      // ids are not deleted either.
      if (Status s = validate_filter(filter); !s.ok()) return raise_text(PyExc_ValueError, s.error().text());
    }
  }
  std::shared_ptr<EngineCell> cell = cell_of(self);
  uint64_t deleted = 0;
  MaybeFailure failure = run_write(*cell, [&](Engine& e) -> MaybeFailure {
    if (!ids.empty()) {
      // `ids` is moved into the engine. The body runs once per call, so nothing reads it
      // afterwards.
      Result<uint64_t> r = e.delete_batch(std::move(ids));
      // A failure in the id step returns at once, and the filter step does not run.
      if (!r.ok()) return engine_error_to_pyerr(r.error());
      deleted += *r;
    }
    if (has_filter) {
      // The listed ids are gone already, so a vector both listed and
      // matched is counted once.
      Result<uint64_t> r = e.delete_where(filter);
      if (!r.ok()) return engine_error_to_pyerr(r.error());
      deleted += *r;
    }
    return std::nullopt;
  });
  if (failure) return raise(*failure);
  // Returns the sum of both steps. For example, 3 listed ids plus 2 more filter matches gives 5.
  return PyLong_FromUnsignedLongLong(deleted);
}

PyObject* db_update_metadata(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_args(kUpdateMetadataParams, args, nargs, kwnames, a)) return nullptr;
  std::string id;
  if (!arg_str(a[0], "id", id)) return nullptr;
  bool has_metadata = false;
  if (!arg_opt_dict(a[1], "metadata", has_metadata)) return nullptr;
  std::optional<std::string> document;
  if (!arg_opt_str(a[2], "document", document)) return nullptr;
  MetadataProperties properties;
  // When metadata is missing or not a dict, null is passed instead of the argument. What that
  // yields in `properties` is decided by py_dict_to_json_object.
  if (!py_dict_to_json_object(has_metadata ? a[1] : nullptr, properties)) return nullptr;
  std::shared_ptr<EngineCell> cell = cell_of(self);
  return none_or_raise(run_write(*cell, [&](Engine& e) {
    // `properties` and `document` are moved into the engine, so they are used up by this single
    // run of the body.
    return failure_of(e.update_metadata(id, std::move(properties), std::move(document)));
  }));
}

}  // namespace mivo::python
