// search and explain: one query vector. Arguments are converted and checked
// with the GIL held; the dimension check, the graph decision and the engine
// search run under the read guard with the GIL released.
#include <cmath>
#include <limits>
#include <optional>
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
#include "storage/ivf/ivf_index.h"

namespace mivo::python {

namespace {

// The order fixes the slots of a[]: a[1] is top_k, which is read without a presence check.
constexpr const char* kSearchNames[] = {"query",   "top_k",         "filter", "_use_ann", "ann_search_list_size",
                                        "include", "rerank_factor", "nprobe", "hybrid"};
constexpr Params kSearchParams{"Database.search", kSearchNames, 9, 2};
constexpr const char* kExplainNames[] = {"query",      "text",   "top_k",    "weight",
                                         "rrf_k",      "oversample", "filter", "_use_ann",
                                         "ann_search_list_size", "rerank_factor"};
constexpr Params kExplainParams{"Database.explain", kExplainNames, 10, 2};

}  // namespace

// Converts and checks the arguments, then in one run_read checks the dimension, chooses among
// hybrid, IVF and plain search, and formats the hits after the lock is released.
PyObject* db_search(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[9];
  if (!bind_args(kSearchParams, args, nargs, kwnames, a)) return nullptr;
  int64_t top_k = 0;
  if (!arg_i64(a[1], "top_k", top_k)) return nullptr;
  bool has_filter = false;
  if (!arg_opt_dict(a[2], "filter", has_filter)) return nullptr;
  std::optional<bool> use_ann;
  if (!arg_opt_bool(a[3], "_use_ann", use_ann)) return nullptr;
  std::optional<uint64_t> list_size;
  if (!arg_opt_u64(a[4], "ann_search_list_size", list_size)) return nullptr;
  std::optional<std::vector<std::string>> include_names;
  if (!is_none_or_missing(a[5]) && !arg_str_list(a[5], "include", include_names.emplace())) return nullptr;
  std::optional<uint64_t> rerank_factor;
  if (!arg_opt_u64(a[6], "rerank_factor", rerank_factor)) return nullptr;
  std::optional<uint64_t> nprobe;
  if (!arg_opt_u64(a[7], "nprobe", nprobe)) return nullptr;
  bool has_hybrid = false;
  if (!arg_opt_dict(a[8], "hybrid", has_hybrid)) return nullptr;

  // top_k must be at least 1, e.g. 0 raises ValueError.
  if (top_k <= 0) return raise_text(PyExc_ValueError, msg::top_k_positive(top_k));
  if (rerank_factor) {
    if (*rerank_factor < 1 || *rerank_factor > 100) {
      return raise_text(PyExc_ValueError, msg::rerank_factor_range(*rerank_factor));
    }
    // Dividing instead of multiplying keeps the check itself from overflowing; with rerank_factor
    // 100 any top_k above 184467440737095516 is refused.
    if (static_cast<uint64_t>(top_k) > std::numeric_limits<uint64_t>::max() / *rerank_factor) {
      return raise_text(PyExc_ValueError, msg::top_k_times_rerank_factor());
    }
  }
  std::vector<double> query;
  // Extracted and then checked for NaN and infinities before any lock is taken.
  if (!extract_vector(a[0], query)) return nullptr;
  if (!check_finite(query, "query vector")) return nullptr;
  JsonValue filter;
  bool filter_active = false;
  if (!filter_from_arg(a[2], has_filter, filter, filter_active)) return nullptr;
  IncludeSet include;
  if (!resolve_include(include_names, include)) return nullptr;
  std::optional<HybridParams> hybrid;
  if (has_hybrid && !parse_search_hybrid(a[8], hybrid)) return nullptr;

  std::shared_ptr<EngineCell> cell = cell_of(self);
  std::vector<SearchHit> hits;
  bool l2 = false;
  MaybeFailure failure = run_read(*cell, [&](const Engine& e) -> MaybeFailure {
    // The dimension is compared under the lock because e.d is read from the engine.
    if (query.size() != e.d) return Failure{PyExc_ValueError, msg::query_dimension_mismatch(e.d, query.size())};
    l2 = e.metric == Metric::l2;
    SearchParams p;
    p.top_k = static_cast<uint64_t>(top_k);
    p.filter = filter_active ? &filter : nullptr;
    p.ann_search_list_size = list_size;
    // An explicit _use_ann wins; otherwise the engine's auto_use_ann decides.
    p.use_ann = use_ann ? *use_ann : e.auto_use_ann();
    p.rerank_factor = rerank_factor;
    p.include_id = include.id;
    p.include_metadata = include.metadata;
    p.include_document = include.document;
    // Starts as an empty success so r holds a value before one branch replaces it.
    Result<std::vector<SearchHit>> r = std::vector<SearchHit>{};
    // Branch order: hybrid overrides nprobe, and nprobe reaches the IVF search only when the
    // metric is not l2 and an IVF index exists.
    if (hybrid) {
      r = e.hybrid_search(query, p, *hybrid);
    } else if (nprobe && !l2 && e.ivf != nullptr) {
      r = e.ivf_search(query, *nprobe, p);
    } else if (nprobe) {
      // Without a usable IVF index nprobe asks for exactness: scan everything.
      p.ann_search_list_size.reset();
      // Clearing the list size and turning ANN off makes this branch an exact scan of every row.
      p.use_ann = false;
      r = e.search(query, p);
    } else {
      r = e.search(query, p);
    }
    if (!r.ok()) return engine_error_to_pyerr(r.error());
    hits = std::move(r).value();
    return std::nullopt;
  });
  if (failure) return raise(*failure);
  // If hit_list fails, release returns nullptr and the Python error stays set.
  return hit_list(hits, include, l2).release();
}

// Validates the hybrid settings with the GIL held, then runs hybrid_search_explained under the
// read lock and turns each hit into a dict.
PyObject* db_explain(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[10];
  if (!bind_args(kExplainParams, args, nargs, kwnames, a)) return nullptr;
  std::string text;
  if (!arg_str(a[1], "text", text)) return nullptr;
  // Unsigned and not range-checked here: top_k=0 is passed to the engine as is.
  uint64_t top_k = 10;
  if (a[2] != nullptr && !arg_u64(a[2], "top_k", top_k)) return nullptr;
  std::optional<double> weight;
  if (!arg_opt_f64(a[3], "weight", weight)) return nullptr;
  std::optional<double> rrf_k;
  if (!arg_opt_f64(a[4], "rrf_k", rrf_k)) return nullptr;
  std::optional<uint64_t> oversample;
  if (!arg_opt_u64(a[5], "oversample", oversample)) return nullptr;
  bool has_filter = false;
  if (!arg_opt_dict(a[6], "filter", has_filter)) return nullptr;
  std::optional<bool> use_ann;
  if (!arg_opt_bool(a[7], "_use_ann", use_ann)) return nullptr;
  std::optional<uint64_t> list_size;
  if (!arg_opt_u64(a[8], "ann_search_list_size", list_size)) return nullptr;
  std::optional<uint64_t> rerank_factor;
  if (!arg_opt_u64(a[9], "rerank_factor", rerank_factor)) return nullptr;

  HybridParams hybrid;
  hybrid.text = std::move(text);
  if (weight) {
    // Narrowed to float before checking, so a double too large for float becomes infinity and is
    // refused; the allowed range is [0, 1].
    const float w = static_cast<float>(*weight);
    if (!std::isfinite(w) || w < 0.0f || w > 1.0f) return raise_text(PyExc_ValueError, msg::explain_weight(w));
    hybrid.weight = w;
  }
  if (rrf_k) {
    const float k = static_cast<float>(*rrf_k);
    // rrf_k must be finite and at least 1, e.g. 0.5 raises ValueError.
    if (!std::isfinite(k) || k < 1.0f) return raise_text(PyExc_ValueError, msg::explain_rrf_k(k));
    hybrid.rrf_k = k;
  }
  if (oversample) {
    // Zero is refused; any other given value replaces the HybridParams default.
    if (*oversample == 0) return raise_text(PyExc_ValueError, msg::explain_oversample());
    hybrid.oversample = *oversample;
  }
  std::vector<double> query;
  if (!extract_vector(a[0], query)) return nullptr;
  JsonValue filter;
  bool filter_active = false;
  if (!filter_from_arg(a[6], has_filter, filter, filter_active)) return nullptr;

  std::shared_ptr<EngineCell> cell = cell_of(self);
  std::vector<ExplainHit> hits;
  MaybeFailure failure = run_read(*cell, [&](const Engine& e) -> MaybeFailure {
    // Same dimension check as search, done under the lock because it reads e.d.
    if (query.size() != e.d) return Failure{PyExc_ValueError, msg::query_dimension_mismatch(e.d, query.size())};
    SearchParams p;
    p.top_k = top_k;
    p.filter = filter_active ? &filter : nullptr;
    p.ann_search_list_size = list_size;
    p.use_ann = use_ann ? *use_ann : e.auto_use_ann();
    p.rerank_factor = rerank_factor;
    Result<std::vector<ExplainHit>> r = e.hybrid_search_explained(query, p, hybrid);
    if (!r.ok()) return engine_error_to_pyerr(r.error());
    hits = std::move(r).value();
    return std::nullopt;
  });
  if (failure) return raise(*failure);
  // Each slot of the preallocated list is filled by index with a dict from explain_dict.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < hits.size(); ++i) {
    PyRef item = explain_dict(hits[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list.release();
}

}  // namespace mivo::python
