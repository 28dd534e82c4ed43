// create_index, update_index and create_coarse_index: the approximate index
// builds, each under the write lock with the GIL released for its whole run.
#include <cmath>
#include <optional>

#include "python/arg_binder.h"
#include "python/database.h"
#include "python/database_methods.h"
#include "python/method_support.h"

namespace mivo::python {

namespace {

// This order fixes the slots of `a[]` in convert_graph_args: a[0] is max_degree and a[4] is
// n_refinements.
constexpr const char* kGraphNames[] = {"max_degree", "ef_construction", "search_list_size", "alpha",
                                       "n_refinements"};
constexpr const char* kCoarseNames[] = {"n_clusters"};
constexpr Params kCoarseParams{"Database.create_coarse_index", kCoarseNames, 1, 0};

// These defaults are kept whenever the matching argument is missing or None.
constexpr uint64_t kDefaultMaxDegree = 32;
constexpr uint64_t kDefaultSearchListSize = 128;
constexpr double kDefaultAlpha = 1.2;
constexpr uint64_t kDefaultRefinements = 5;
constexpr uint64_t kDefaultClusters = 256;

// Wider construction lists pay off at low dimension, where each candidate is
// cheap to score.
uint64_t default_ef_construction(uint64_t d) {
  // For example, d = 384 gives 400, d = 768 gives 300 and d = 1536 gives 200.
  if (d <= 384) return 400;
  if (d <= 1024) return 300;
  return 200;
}

struct GraphArgs {
  uint64_t max_degree = kDefaultMaxDegree;
  // This stays empty until the build runs, because its default depends on the dimension, which is
  // read from the engine under the lock.
  std::optional<uint64_t> ef_construction;
  uint64_t search_list_size = kDefaultSearchListSize;
  double alpha = kDefaultAlpha;
  uint64_t n_refinements = kDefaultRefinements;
};

bool convert_graph_args(const char* fn, Args args, Py_ssize_t nargs, PyObject* kwnames, GraphArgs& g) {
  // Params is built on each call because the function name in `fn`, used by bind_args, differs
  // between create_index and update_index.
  const Params params{fn, kGraphNames, 5, 0};
  PyObject* a[5];
  if (!bind_args(params, args, nargs, kwnames, a)) return false;
  if (!is_none_or_missing(a[0]) && !arg_u64(a[0], "max_degree", g.max_degree)) return false;
  // Unlike the other four arguments, this one goes straight to arg_opt_u64, which decides how a
  // missing or None value leaves it.
  if (!arg_opt_u64(a[1], "ef_construction", g.ef_construction)) return false;
  if (!is_none_or_missing(a[2]) && !arg_u64(a[2], "search_list_size", g.search_list_size)) return false;
  if (!is_none_or_missing(a[3]) && !arg_f64(a[3], "alpha", g.alpha)) return false;
  if (!is_none_or_missing(a[4]) && !arg_u64(a[4], "n_refinements", g.n_refinements)) return false;
  // A non-finite alpha could not be stored in manifest.json; refusing it
  // here saves a whole build that would fail at its very end.
  if (!std::isfinite(g.alpha)) {
    raise_text(PyExc_ValueError, msg::alpha_not_finite(g.alpha));
    return false;
  }
  return true;
}

// `kUpdate` picks between update_index and create_index at compile time. Both share the same
// argument handling.
template <bool kUpdate>
PyObject* build_graph(const char* fn, PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  GraphArgs g;
  if (!convert_graph_args(fn, args, nargs, kwnames, g)) return nullptr;
  std::shared_ptr<EngineCell> cell = cell_of(self);
  return none_or_raise(run_write(*cell, [&](Engine& e) {
    // `e.d` is read inside the body, so the default ef is computed under the write lock from the
    // engine's own dimension.
    const uint64_t ef = g.ef_construction ? *g.ef_construction : default_ef_construction(e.d);
    if constexpr (kUpdate) {
      // The engine takes n_refinements before alpha, which is the reverse of the Python keyword
      // order, so arguments must not be matched by position.
      return failure_of(e.update_index(g.max_degree, ef, g.search_list_size, g.n_refinements, g.alpha));
    } else {
      return failure_of(e.create_index(g.max_degree, ef, g.search_list_size, g.n_refinements, g.alpha));
    }
  }));
}

}  // namespace

PyObject* db_create_index(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return build_graph<false>("Database.create_index", self, args, nargs, kwnames);
}

PyObject* db_update_index(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return build_graph<true>("Database.update_index", self, args, nargs, kwnames);
}

PyObject* db_create_coarse_index(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_args(kCoarseParams, args, nargs, kwnames, a)) return nullptr;
  uint64_t n_clusters = kDefaultClusters;
  // Only an absent argument keeps the default of 256. Unlike the graph arguments, None is not
  // skipped here and is handed to arg_u64.
  if (a[0] != nullptr && !arg_u64(a[0], "n_clusters", n_clusters)) return nullptr;
  std::shared_ptr<EngineCell> cell = cell_of(self);
  return none_or_raise(run_write(*cell, [&](Engine& e) { return failure_of(e.create_coarse_index(n_clusters)); }));
}

}  // namespace mivo::python
