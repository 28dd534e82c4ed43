// query: a batch of query vectors in one engine call. The GIL is released
// once for the whole batch and the read guard is held across it.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/arg_binder.h"
#include "python/conversions.h"
#include "python/database.h"
#include "python/database_methods.h"
#include "python/hit_dicts.h"
#include "python/hybrid_option.h"
#include "python/method_support.h"
#include "storage/engine/search_types.h"

namespace mivo::python {

namespace {

// The order of these names fixes the slots of a[] below: a[0] is query_embeddings and a[7] is
// hybrid.
constexpr const char* kQueryNames[] = {"query_embeddings", "n_results",     "where_filter", "_use_ann",
                                       "ann_search_list_size", "rerank_factor", "include",  "hybrid"};
constexpr Params kQueryParams{"Database.query", kQueryNames, 8, 1};

}  // namespace

// Converts and checks every argument first, copies the matrix into owned rows, then does all
// engine work in one run_read call and builds the nested result lists after it returns.
PyObject* db_query(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[8];
  if (!bind_args(kQueryParams, args, nargs, kwnames, a)) return nullptr;
  // A null slot means n_results was not passed, so the default of 10 stands.
  int64_t n_results = 10;
  if (a[1] != nullptr && !arg_i64(a[1], "n_results", n_results)) return nullptr;
  bool has_filter = false;
  if (!arg_opt_dict(a[2], "where_filter", has_filter)) return nullptr;
  std::optional<bool> use_ann;
  if (!arg_opt_bool(a[3], "_use_ann", use_ann)) return nullptr;
  std::optional<uint64_t> list_size;
  if (!arg_opt_u64(a[4], "ann_search_list_size", list_size)) return nullptr;
  std::optional<uint64_t> rerank_factor;
  if (!arg_opt_u64(a[5], "rerank_factor", rerank_factor)) return nullptr;
  std::optional<std::vector<std::string>> include_names;
  // emplace creates the vector only when include was given, so an empty list stays distinct from
  // an absent one.
  if (!is_none_or_missing(a[6]) && !arg_str_list(a[6], "include", include_names.emplace())) return nullptr;
  bool has_hybrid = false;
  if (!arg_opt_dict(a[7], "hybrid", has_hybrid)) return nullptr;

  // Zero and negative counts are refused before the matrix is read, e.g. n_results=0 raises
  // ValueError.
  if (n_results <= 0) return raise_text(PyExc_ValueError, msg::n_results_positive(n_results));
  MatrixView m;
  if (!MatrixView::from(a[0], m)) return raise_text(PyExc_ValueError, msg::query_embeddings_kind());
  // The engine call below reads these copies, not the array, so the Python buffer is not touched
  // under the lock.
  std::vector<std::vector<double>> rows(m.rows, std::vector<double>(m.cols));
  for (size_t r = 0; r < m.rows; ++r) m.read_row(r, rows[r].data());
  for (size_t r = 0; r < m.rows; ++r) {
    if (!check_finite(rows[r], "query_embeddings row " + std::to_string(r))) return nullptr;
  }
  JsonValue filter;
  bool filter_active = false;
  if (!filter_from_arg(a[2], has_filter, filter, filter_active)) return nullptr;
  IncludeSet include;
  if (!resolve_include(include_names, include)) return nullptr;
  QueryBatchParams params;
  // The hybrid option is checked against m.rows, the number of query rows.
  if (has_hybrid && !parse_query_hybrid(a[7], m.rows, params.hybrid)) return nullptr;
  params.search.top_k = static_cast<uint64_t>(n_results);
  // Points at the local filter, which outlives the run_read call that uses it.
  params.search.filter = filter_active ? &filter : nullptr;
  params.search.ann_search_list_size = list_size;
  params.search.rerank_factor = rerank_factor;
  params.search.include_id = include.id;
  params.search.include_metadata = include.metadata;
  params.search.include_document = include.document;
  params.use_ann = use_ann;

  // The spans point into rows, so rows must not be resized after this.
  std::vector<std::span<const double>> views(rows.begin(), rows.end());
  std::shared_ptr<EngineCell> cell = cell_of(self);
  std::vector<std::vector<SearchHit>> results;
  bool l2 = false;
  MaybeFailure failure = run_read(*cell, [&](const Engine& e) -> MaybeFailure {
    // Every row is checked against the engine's dimension before query_batch runs, so one bad row,
    // e.g. row 2 of 3, fails the whole call without searching.
    for (size_t r = 0; r < views.size(); ++r) {
      if (views[r].size() != e.d) {
        return Failure{PyExc_ValueError, msg::query_row_dimension_mismatch(e.d, views[r].size(), r)};
      }
    }
    // Recorded under the lock so that hit_list can format scores after the lock is released.
    l2 = e.metric == Metric::l2;
    Result<std::vector<std::vector<SearchHit>>> res = e.query_batch(views, params);
    if (!res.ok()) return engine_error_to_pyerr(res.error());
    results = std::move(res).value();
    return std::nullopt;
  });
  if (failure) return raise(*failure);
  PyRef outer = PyRef::steal(PyList_New(0));
  if (!outer) return nullptr;
  // One inner list per query row, in the order of results.
  for (const auto& hits : results) {
    PyRef inner = hit_list(hits, include, l2);
    if (!inner || PyList_Append(outer.get(), inner.get()) < 0) return nullptr;
  }
  return outer.release();
}

}  // namespace mivo::python
