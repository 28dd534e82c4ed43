// Database.open and stats. Both hold the GIL throughout: open has no engine
// to lock yet, and stats is cheap enough that releasing the GIL would cost
// more than it saves.
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "python/arg_binder.h"
#include "python/database.h"
#include "python/database_methods.h"
#include "python/method_support.h"
#include "storage/bm25/text_language.h"
#include "storage/collection_files.h"

namespace mivo::python {

namespace {

// The position of each name is the slot in the `a` array that convert_open_args reads, so
// reordering this list silently shifts every argument. The count of 15 in kOpenParams and the size
// of `a` in db_open must both equal the length of this list.
constexpr const char* kOpenNames[] = {
    "path",           "dimension",  "bits",           "seed",          "metric",
    "rerank",         "fast_mode",  "rerank_precision", "collection",  "wal_flush_threshold",
    "normalize",      "quantizer_type", "text_language", "stopwords",  "split_on_punctuation"};
constexpr Params kOpenParams{"Database.open", kOpenNames, 15, 1};

// The initializers are the values used when an argument is omitted (bits 4, seed 42, metric "ip",
// fast_mode true). The optional fields keep "not given" apart from any value. When no dimension is
// given, build_open_options overwrites dimension, bits, seed and metric from the stored manifest.
struct OpenArgs {
  std::string path;
  std::optional<uint64_t> dimension;
  uint64_t bits = 4;
  uint64_t seed = 42;
  std::string metric = "ip";
  bool rerank = false;
  bool fast_mode = true;
  std::optional<std::string> rerank_precision;
  std::optional<std::string> collection;
  std::optional<uint64_t> wal_flush_threshold;
  bool normalize = false;
  std::optional<std::string> quantizer_type;
  std::optional<std::string> text_language;
  std::optional<std::vector<std::string>> stopwords;
  std::optional<bool> split_on_punctuation;
};

// A null slot means the caller did not pass that argument, so a plain field is converted only when
// its slot is non-null and otherwise keeps its OpenArgs default. The arg_opt_* helpers get the
// slot even when it is null. Conversion stops at the first failure and returns false, leaving that
// helper's exception set.
bool convert_open_args(PyObject* const* a, OpenArgs& o) {
  if (!arg_str(a[0], "path", o.path)) return false;
  if (!arg_opt_u64(a[1], "dimension", o.dimension)) return false;
  if (a[2] != nullptr && !arg_u64(a[2], "bits", o.bits)) return false;
  if (a[3] != nullptr && !arg_u64(a[3], "seed", o.seed)) return false;
  if (a[4] != nullptr && !arg_str(a[4], "metric", o.metric)) return false;
  if (a[5] != nullptr && !arg_bool(a[5], "rerank", o.rerank)) return false;
  if (a[6] != nullptr && !arg_bool(a[6], "fast_mode", o.fast_mode)) return false;
  if (!arg_opt_str(a[7], "rerank_precision", o.rerank_precision)) return false;
  if (!arg_opt_str(a[8], "collection", o.collection)) return false;
  if (!arg_opt_u64(a[9], "wal_flush_threshold", o.wal_flush_threshold)) return false;
  if (a[10] != nullptr && !arg_bool(a[10], "normalize", o.normalize)) return false;
  if (!arg_opt_str(a[11], "quantizer_type", o.quantizer_type)) return false;
  if (!arg_opt_str(a[12], "text_language", o.text_language)) return false;
  // The list is created only for a real value, so an explicit None leaves `stopwords` empty,
  // exactly as if it were omitted.
  if (!is_none_or_missing(a[13])) {
    if (!arg_str_list(a[13], "stopwords", o.stopwords.emplace())) return false;
  }
  return arg_opt_bool(a[14], "split_on_punctuation", o.split_on_punctuation);
}

// Python's str.lower() of a UTF-8 text (full Unicode lower-casing).
bool unicode_lower(const std::string& s, std::string& out) {
  // Strict decoding makes invalid UTF-8 raise UnicodeDecodeError, and the function returns false.
  // Calling the str method lower-cases non-ASCII letters the same way Python code would.
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
  if (!text) return false;
  PyRef lower = PyRef::steal(PyObject_CallMethod(text.get(), "lower", nullptr));
  return lower && utf8_of(lower.get(), out);
}

// Only bytes 'A'..'Z' change; bytes of 0x80 and above pass through untouched, so "SRHT" becomes
// "srht" but a multibyte UTF-8 letter keeps its case.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Always returns false, so a bool function can raise and fail in one `return` statement.
bool raise_value_error(const std::string& text) {
  raise_text(PyExc_ValueError, text);
  return false;
}

// Callers skip this check for an empty name. The NUL test runs first, so a name with both a NUL
// and a slash gets the NUL message. Rejecting separators, "." and ".." keeps the collection
// exactly one directory below `path`; for example "a/b" is refused.
bool check_collection_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) return raise_value_error(msg::nul_in_collection(name));
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
      name == "..") {
    return raise_value_error(msg::invalid_collection(name));
  }
  return true;
}

// Succeeds without error when the directory already exists. On failure the error code is copied
// into errno so that PyErr_SetFromErrnoWithFilenameObject builds an OSError carrying that code and
// the directory as its filename.
bool create_directory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) return true;
  errno = ec.value();
  PyRef name = PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(dir.data(), static_cast<Py_ssize_t>(dir.size())));
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
  return false;
}

// Matching is exact and lower-case; the caller lower-cases the name before calling.
std::optional<Metric> metric_from_name(const std::string& name) {
  if (name == "ip") return Metric::ip;
  if (name == "cosine") return Metric::cosine;
  if (name == "l2") return Metric::l2;
  return std::nullopt;
}

// The rerank precision names, compared after lower-casing; `deprecated` is
// set for the int4 names.
std::optional<RerankPrecision> precision_from_name(const std::string& name, bool& deprecated) {
  // Reset first, so a caller's stale true cannot survive a non-int4 match.
  deprecated = false;
  if (name == "int8" || name == "i8") return RerankPrecision::int8;
  if (name == "int4" || name == "i4") {
    deprecated = true;
    return RerankPrecision::int4;
  }
  if (name == "residual_int4" || name == "residualint4" || name == "ri4") return RerankPrecision::residualint4;
  if (name == "f16" || name == "half") return RerankPrecision::f16;
  if (name == "f32" || name == "full" || name == "float") return RerankPrecision::f32;
  if (name == "disabled" || name == "dequant") return RerankPrecision::disabled;
  return std::nullopt;
}

// Issues the int4 DeprecationWarning through warnings.warn itself, so that
// whatever the program installed there (a test's mock, a wrapper) sees it;
// false when the warning machinery raised (warnings turned into errors),
// with that exception set.
bool warn_int4_deprecated() {
  // A repeat import returns the module already cached in sys.modules.
  PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return false;
  PyRef warn = PyRef::steal(PyObject_GetAttrString(warnings.get(), "warn"));
  if (!warn) return false;
  const std::string text = msg::int4_deprecated();
  PyRef message = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return false;
  // Equivalent to warnings.warn(message, DeprecationWarning): two positional arguments and no
  // keywords.
  PyObject* call_args[] = {message.get(), PyExc_DeprecationWarning};
  PyRef result = PyRef::steal(PyObject_Vectorcall(warn.get(), call_args, 2, nullptr));
  // A null result means warn raised; a non-null result is simply discarded.
  return static_cast<bool>(result);
}

// Checks the options in their fixed order and fills the engine's options.
bool build_open_options(OpenArgs& a, OpenOptions& o) {
  // Checked before any filesystem call, because a path with an embedded NUL cannot be passed on
  // intact.
  if (a.path.find('\0') != std::string::npos) return raise_value_error(msg::nul_in_path());
  // An empty collection name counts as no collection, so the database lives directly in `path`.
  if (a.collection && !a.collection->empty() && !check_collection_name(*a.collection)) return false;

  // For example, path "/data" with collection "docs" gives "/data/docs". The directory is created
  // before any other option is checked, so an open that fails later still leaves the directory on
  // disk.
  std::string dir = a.path;
  if (a.collection && !a.collection->empty()) dir += "/" + *a.collection;
  if (!create_directory(dir)) return false;

  // Without a dimension the database must already exist. Its manifest then supplies dimension,
  // bits, seed and metric, replacing whatever bits, seed or metric the caller passed.
  if (!a.dimension) {
    const std::string manifest_path = dir + "/" + std::string(collection_files::kManifest);
    std::error_code ec;
    // If the existence check itself fails, that is treated the same as a missing manifest.
    if (!std::filesystem::exists(manifest_path, ec)) return raise_value_error(msg::dimension_required());
    Result<Manifest> m = Manifest::load(manifest_path);
    if (!m.ok()) {
      raise_text(PyExc_RuntimeError, m.error().text());
      return false;
    }
    a.dimension = m->d;
    a.bits = m->b;
    a.seed = m->seed;
    a.metric = std::string(metric_name(m->metric));
  }

  std::string metric_lower;
  // The metric is lower-cased with full Unicode rules, while the error message shows the caller's
  // original spelling.
  if (!unicode_lower(a.metric, metric_lower)) return false;
  const std::optional<Metric> metric = metric_from_name(metric_lower);
  if (!metric) return raise_value_error(msg::invalid_metric(a.metric));

  // The default depends on rerank: int8 when it is true, disabled when it is false. An explicit
  // rerank_precision overrides this either way, so rerank=False with rerank_precision="F16" yields
  // f16.
  RerankPrecision precision = a.rerank ? RerankPrecision::int8 : RerankPrecision::disabled;
  if (a.rerank_precision) {
    std::string lower;
    if (!unicode_lower(*a.rerank_precision, lower)) return false;
    bool deprecated = false;
    const std::optional<RerankPrecision> p = precision_from_name(lower, deprecated);
    if (!p) return raise_value_error(msg::invalid_rerank_precision(lower));
    // The warning is issued before the precision is applied. When warnings are turned into errors,
    // the open fails here with the warning's exception.
    if (deprecated && !warn_int4_deprecated()) return false;
    precision = *p;
  }

  // The allowed range is 1..8, and 1 is allowed only with fast_mode. Zero is tested first, so
  // bits=0 with fast_mode=False reports bits_zero.
  if (a.bits == 0) return raise_value_error(msg::bits_zero());
  if (a.bits == 1 && !a.fast_mode) return raise_value_error(msg::bits_one_without_fast_mode(a.bits));
  if (a.bits > 8) return raise_value_error(msg::bits_too_large(a.bits));

  std::optional<std::string> quantizer_type;
  if (a.quantizer_type) {
    // Unlike metric, this uses ASCII-only lowering; the error message quotes the caller's original
    // text.
    quantizer_type = ascii_lower(*a.quantizer_type);
    if (*quantizer_type != "dense" && *quantizer_type != "exact" && *quantizer_type != "srht") {
      return raise_value_error(msg::invalid_quantizer_type(*a.quantizer_type));
    }
  }
  // At this point dimension holds either the caller's value or the manifest's value. Checks run in
  // a fixed order, so a call with several bad options reports the earliest one.
  if (*a.dimension == 0) return raise_value_error(msg::dimension_zero());
  // An absent threshold is passed on as absent; only an explicit zero is rejected.
  if (a.wal_flush_threshold && *a.wal_flush_threshold == 0) {
    return raise_value_error(msg::wal_flush_threshold_zero());
  }

  std::optional<AnalyzerConfig> analyzer;
  // The analyzer is created only when at least one text option was given. Options left out keep
  // AnalyzerConfig's defaults, and a parse_text_language failure becomes a ValueError.
  if (a.text_language || a.stopwords || a.split_on_punctuation) {
    AnalyzerConfig& c = analyzer.emplace();
    if (a.text_language) c.language = *a.text_language;
    if (a.stopwords) c.stopwords = *a.stopwords;
    if (a.split_on_punctuation) c.split_on_punctuation = *a.split_on_punctuation;
    if (Status s = parse_text_language(c); !s.ok()) return raise_value_error(s.error().text());
  }

  // Both locations point to the same directory.
  o.storage_uri = dir;
  o.local_dir = dir;
  o.d = *a.dimension;
  o.bits = a.bits;
  o.seed = a.seed;
  o.metric = *metric;
  o.rerank = a.rerank;
  o.fast_mode = a.fast_mode;
  o.rerank_precision = precision;
  o.wal_flush_threshold = a.wal_flush_threshold;
  o.normalize = a.normalize;
  o.quantizer_type = std::move(quantizer_type);
  o.analyzer = std::move(analyzer);
  return true;
}

// The dict adds its own reference and the PyRef argument drops ours on return. A null value,
// meaning a failed constructor with its exception already set, yields false without touching the
// dict.
bool set_item(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef u64(uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }

}  // namespace

// Steps run in order: bind the arguments into slots, convert them, validate them and build the
// options, open the engine, then wrap it. An Engine::open failure is raised as RuntimeError with
// the engine's text.
PyObject* db_open(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[15];
  if (!bind_args(kOpenParams, args, nargs, kwnames, a)) return nullptr;
  OpenArgs open_args;
  if (!convert_open_args(a, open_args)) return nullptr;
  OpenOptions options;
  if (!build_open_options(open_args, options)) return nullptr;
  Result<std::unique_ptr<Engine>> engine = Engine::open(options);
  if (!engine.ok()) return raise(engine_error_to_pyerr(engine.error()));
  return new_database(std::move(engine).value());
}

PyObject* db_stats(PyObject* self, PyObject*) {
  // Holding the shared_ptr keeps the cell alive for the whole call.
  std::shared_ptr<EngineCell> cell = cell_of(self);
  EngineStats s;
  {
    Failure f;
    // The guard lives only in this block, so the lock is held just while stats are copied and not
    // while the dict is built. A null guard means `f` describes the failure, for example a closed
    // database.
    auto guard = read_guard(*cell, f);
    if (!guard) return raise(f);
    s = guard->engine().stats();
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The && chain stops at the first failed insertion; the PyRef destructor then frees the partly
  // filled dict.
  const bool ok = set_item(d, "vector_count", u64(s.vector_count)) &&
                  set_item(d, "segment_count", u64(s.segment_count)) &&
                  set_item(d, "buffered_vectors", u64(s.buffered_vectors)) &&
                  set_item(d, "dimension", u64(s.dimension)) && set_item(d, "bits", u64(s.bits)) &&
                  set_item(d, "metric", PyRef::steal(PyUnicode_FromStringAndSize(
                                            s.metric.data(), static_cast<Py_ssize_t>(s.metric.size())))) &&
                  set_item(d, "total_disk_bytes", u64(s.total_disk_bytes)) &&
                  set_item(d, "has_index", PyRef::borrow(s.has_index ? Py_True : Py_False)) &&
                  set_item(d, "index_nodes", u64(s.index_nodes)) &&
                  set_item(d, "live_codes_bytes", u64(s.live_codes_bytes)) &&
                  set_item(d, "live_slot_count", u64(s.live_slot_count)) &&
                  set_item(d, "live_id_count", u64(s.live_id_count)) &&
                  set_item(d, "live_vectors_count", u64(s.live_vectors_count)) &&
                  set_item(d, "live_vectors_bytes_estimate", u64(s.live_vectors_bytes_estimate)) &&
                  set_item(d, "metadata_entries", u64(s.metadata_entries)) &&
                  set_item(d, "metadata_bytes_estimate", u64(s.metadata_bytes_estimate)) &&
                  set_item(d, "ann_slot_count", u64(s.ann_slot_count)) &&
                  set_item(d, "graph_nodes", u64(s.graph_nodes)) &&
                  set_item(d, "delta_size", u64(s.delta_size)) &&
                  set_item(d, "ram_estimate_bytes", u64(s.ram_estimate_bytes));
  // Ownership of the finished dict passes to the interpreter.
  return ok ? dict.release() : nullptr;
}

}  // namespace mivo::python
