// insert, update, upsert (one row) and insert_batch (many rows).
//
// Every write path refuses NaN and infinities: a non-finite coordinate would
// be quantized into a code that scores NaN against every query and silently
// poisons rankings, and it cannot be found or repaired afterwards.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "python/arg_binder.h"
#include "python/conversions.h"
#include "python/database.h"
#include "python/database_methods.h"
#include "python/method_support.h"
#include "python/test_panic.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/write_mode.h"

namespace mivo::python {

namespace {

// Rows handed to the engine per write lock: bounds how long one batch keeps
// other threads out and how much memory one engine call's rows take.
constexpr size_t kSliceRows = 2000;

constexpr const char* kRowNames[] = {"id", "vector", "metadata", "document"};

PyObject* write_one(const char* fn, WriteMode mode, PyObject* self, Args args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  const Params params{fn, kRowNames, 4, 2};
  PyObject* a[4];
  if (!bind_args(params, args, nargs, kwnames, a)) return nullptr;
  std::string id;
  if (!arg_str(a[0], "id", id)) return nullptr;
  bool has_metadata = false;
  if (!arg_opt_dict(a[2], "metadata", has_metadata)) return nullptr;
  std::optional<std::string> document;
  if (!arg_opt_str(a[3], "document", document)) return nullptr;
  std::vector<double> vector;
  if (!extract_vector(a[1], vector)) return nullptr;
  if (!check_finite(vector, "vector")) return nullptr;
  MetadataProperties properties;
  if (!py_dict_to_json_object(has_metadata ? a[2] : nullptr, properties)) return nullptr;

  std::shared_ptr<EngineCell> cell = cell_of(self);
  return none_or_raise(run_write(*cell, [&](Engine& e) -> MaybeFailure {
    if (vector.size() != e.d) return Failure{PyExc_ValueError, msg::vector_dimension_mismatch(e.d, vector.size())};
    // The id check and the write run under one hold of the lock, so they see
    // the same state.
    const bool live = e.id_pool.lookup(id).has_value();
    if (mode == WriteMode::insert && live) return Failure{PyExc_RuntimeError, msg::id_exists(id)};
    if (mode == WriteMode::update && !live) return Failure{PyExc_RuntimeError, msg::id_missing(id)};
    test_panic_point(id);
    return failure_of(e.write_vector(id, vector, std::move(properties), std::move(document)));
  }));
}

bool raise_vectors_kind(PyObject* v) {
  raise_cannot_convert(v, "numpy.ndarray[float32 | float64, 2-D]");
  wrap_argument_error("vectors");
  return false;
}

bool all_finite(const std::vector<float>& v) {
  bool ok = true;
  for (float x : v) ok &= std::isfinite(x);
  return ok;
}

// Copies rows [begin, end) into engine rows, narrowing to float32. The values
// are checked again as they are read: between two slices other threads run
// and may have written NaN or infinity into the array. A float64 value too
// large for float32 would turn into infinity here and is refused as well.
bool build_slice(const MatrixView& m, size_t begin, size_t end, std::vector<std::string>& ids,
                 std::vector<MetadataProperties>& metadatas, std::vector<std::optional<std::string>>& documents,
                 std::vector<BatchRow>& rows) {
  rows.clear();
  rows.reserve(end - begin);
  for (size_t r = begin; r < end; ++r) {
    BatchRow row;
    row.id = std::move(ids[r]);
    row.vector.resize(m.cols);
    m.read_row(r, row.vector.data());
    if (!all_finite(row.vector)) {
      raise_text(PyExc_ValueError, msg::vectors_non_finite());
      return false;
    }
    row.properties = std::move(metadatas[r]);
    row.document = std::move(documents[r]);
    rows.push_back(std::move(row));
  }
  return true;
}

constexpr const char* kBatchNames[] = {"ids", "vectors", "metadatas", "documents", "mode"};
constexpr Params kBatchParams{"Database.insert_batch", kBatchNames, 5, 2};

}  // namespace

PyObject* db_insert(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_one("Database.insert", WriteMode::insert, self, args, nargs, kwnames);
}

PyObject* db_update(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_one("Database.update", WriteMode::update, self, args, nargs, kwnames);
}

PyObject* db_upsert(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_one("Database.upsert", WriteMode::upsert, self, args, nargs, kwnames);
}

PyObject* db_insert_batch(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!bind_args(kBatchParams, args, nargs, kwnames, a)) return nullptr;
  std::vector<std::string> ids;
  if (!arg_str_list(a[0], "ids", ids)) return nullptr;
  std::string mode_name = "insert";
  if (a[4] != nullptr && !arg_str(a[4], "mode", mode_name)) return nullptr;
  const std::optional<WriteMode> mode = write_mode_from_name(mode_name);
  if (!mode) return raise_text(PyExc_ValueError, msg::invalid_mode());
  MatrixView m;
  if (!MatrixView::from(a[1], m)) {
    raise_vectors_kind(a[1]);
    return nullptr;
  }
  PyRef array = PyRef::borrow(a[1]);  // keeps the buffer alive while the GIL is released
  if (ids.size() != m.rows) return raise_text(PyExc_ValueError, msg::ids_vectors_length(ids.size(), m.rows));

  std::shared_ptr<EngineCell> cell = cell_of(self);
  {
    // The dimension is read with the GIL held: no other Python thread runs
    // while this one waits for a writer to finish.
    Failure f;
    auto guard = read_guard(*cell, f);
    if (!guard) return raise(f);
    const uint64_t d = guard->engine().d;
    if (m.rows > 0 && m.cols != d) return raise_text(PyExc_ValueError, msg::vector_dimension_mismatch(d, m.cols));
  }
  // Checked as float32, the type the engine stores: a float64 value too
  // large for it would otherwise turn into infinity.
  std::vector<float> row(m.cols);
  for (size_t r = 0; r < m.rows; ++r) {
    m.read_row(r, row.data());
    if (!all_finite(row)) return raise_text(PyExc_ValueError, msg::vectors_non_finite());
  }
  std::vector<MetadataProperties> metadatas;
  if (!extract_metadatas(a[2], m.rows, metadatas)) return nullptr;
  std::vector<std::optional<std::string>> documents;
  if (!extract_documents(a[3], m.rows, documents)) return nullptr;
  if (m.rows == 0) Py_RETURN_NONE;

  std::vector<BatchRow> rows;
  for (size_t begin = 0; begin < m.rows; begin += kSliceRows) {
    // Other threads ran while the previous slice was written; the array is
    // looked up again in case it was reshaped or reallocated meanwhile.
    MatrixView now;
    if (!MatrixView::from(array.get(), now) || now.rows != m.rows || now.cols != m.cols) {
      return raise_text(PyExc_ValueError, msg::vectors_reshaped());
    }
    m = now;
    const size_t end = std::min(m.rows, begin + kSliceRows);
    if (!build_slice(m, begin, end, ids, metadatas, documents, rows)) return nullptr;
    MaybeFailure failure =
        run_write(*cell, [&](Engine& e) { return failure_of(e.insert_batch(std::move(rows), *mode)); });
    if (failure) return raise(*failure);
  }
  Py_RETURN_NONE;
}

}  // namespace mivo::python
