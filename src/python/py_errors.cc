/*
 * Converts failures into Python exceptions and builds every message text the module raises.
 * raise_text is the single path to the interpreter: it decodes UTF-8 with replacement and sets the
 * exception. raise replays a Failure recorded while the GIL was released, and
 * engine_error_to_pyerr makes such a record from an engine error. The panic class is created
 * lazily on first use. quoted and plain_f32 format names and floats, and the msg functions combine
 * fixed wording with those numbers and names.
 */
#include "python/py_errors.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "python/py_ref.h"

namespace mivo::python {

PyObject* raise_text(PyObject* type, std::string_view text) {
  // With "replace", invalid UTF-8 becomes U+FFFD, so any message can be raised. If decoding itself
  // fails (out of memory), that error stays set instead of `type`. Either way the result is null.
  PyRef s = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!s) return nullptr;
  PyErr_SetObject(type, s.get());
  return nullptr;
}

PyObject* raise(const Failure& f) { return raise_text(f.type, f.text); }

// Every engine error becomes a RuntimeError, with no mapping by kind.
Failure engine_error_to_pyerr(const Error& e) { return Failure{PyExc_RuntimeError, e.text()}; }

PyObject* panic_exception_type() {
  // Created on first use with the GIL held and never released: the class
  // must outlive every module object, as a panic can be raised at any time.
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "mivo.PanicException",
        "A broken internal invariant of the engine. Derived from BaseException so that it is\n"
        "not caught by `except Exception`; the Database it came from should be re-opened.",
        PyExc_BaseException, nullptr);
    // Without this class no panic could ever be raised, so the process reports the pending error
    // to stderr and aborts rather than return null.
    if (t == nullptr) {
      PyErr_Print();
      std::fputs("mivo: cannot create the panic exception class\n", stderr);
      std::abort();
    }
    return t;
  }();
  return type;
}

PyObject* raise_panic(std::string_view text) { return raise_text(panic_exception_type(), text); }

// For example, the name a"b followed by a tab becomes "a\"b\t" including the surrounding quotes.
// The input is treated as raw bytes.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char buf[16];
    // Named escapes are handled first; `continue` skips the generic checks below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // The C1 control characters U+0080..U+009F.
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string plain_f32(float v) {
  // Non-finite values are handled first because to_chars would spell them differently.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // 64 bytes cover the longest fixed output: the largest float has 39 integer digits, and the
  // smallest subnormal (about 1.4e-45, shortest digits "1e-45") needs "0." plus 45 decimals, 48
  // characters with a sign.
  char buf[64];
  // Fixed format without a precision: the shortest digits that round-trip.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace msg {
namespace {
std::string fmt_u(uint64_t v) { return std::to_string(v); }
std::string fmt_i(int64_t v) { return std::to_string(v); }
// Singular only for exactly 1, so 0 reads "arguments".
std::string arguments_word(size_t n) { return n == 1 ? "argument" : "arguments"; }
}  // namespace

std::string lock_poisoned() { return "database lock poisoned: a previous operation panicked; re-open the database"; }
std::string database_closed() {
  return "database is closed: every file handle and memory map has been released; re-open it with "
         "Database.open()";
}
std::string no_constructor() { return "No constructor defined"; }
std::string class_not_created() { return "cannot create the class Database"; }
std::string subinterpreters_unsupported() {
  return "mivo does not support sub-interpreters: it can be imported by one interpreter per process only";
}
std::string panic_without_text() { return "the engine panicked without a message"; }
std::string dict_changed_size() { return "dictionary changed size during iteration"; }
std::string dict_keys_changed() { return "dictionary keys changed during iteration"; }

std::string argument(std::string_view name, std::string_view cause) {
  return "argument '" + std::string(name) + "': " + std::string(cause);
}
std::string cannot_convert(std::string_view type_name, std::string_view expected) {
  return "'" + std::string(type_name) + "' object cannot be converted to '" + std::string(expected) + "'";
}
std::string str_to_sequence() { return "a str cannot be taken as a sequence of str"; }
// For example, ("Database.open", 1, 15, 16) gives "Database.open() takes from 1 to 15 positional
// arguments but 16 were given". When min equals max the count appears alone, with the singular
// word for 1.
std::string too_many_positional(std::string_view fn, size_t min, size_t max, size_t given) {
  std::string s = std::string(fn) + "() takes ";
  if (min == max) {
    s += std::to_string(max) + " positional " + arguments_word(max);
  } else {
    s += "from " + std::to_string(min) + " to " + std::to_string(max) + " positional arguments";
  }
  return s + " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
}
std::string unexpected_keyword(std::string_view fn, std::string_view key) {
  return std::string(fn) + "() got an unexpected keyword argument '" + std::string(key) + "'";
}
std::string multiple_values(std::string_view fn, std::string_view key) {
  return std::string(fn) + "() got multiple values for argument '" + std::string(key) + "'";
}
// Two names are joined with " and ", three or more with commas and ", and" before the last; names
// a, b, c give "'a', 'b', and 'c'". A count of 0 ends with a dangling ": ".
std::string missing_required(std::string_view fn, const std::string* names, size_t count) {
  std::string s = std::string(fn) + "() missing " + std::to_string(count) + " required positional " +
                  arguments_word(count) + ": ";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) s += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
    s += "'" + names[i] + "'";
  }
  return s;
}

std::string vector_kind() {
  return "vector must be a numpy ndarray (float32 or float64) or a Python list of numbers";
}
std::string vector_list_items() { return "vector list elements must be numeric (int or float)"; }
std::string non_finite(std::string_view label) {
  return std::string(label) + " contains non-finite values (NaN or Inf)";
}
std::string documents_length(size_t given, size_t rows) {
  return "documents length " + fmt_u(given) + " does not match ids/vectors length " + fmt_u(rows);
}
std::string metadatas_length(size_t given, size_t rows) {
  return "metadatas length " + fmt_u(given) + " does not match ids/vectors length " + fmt_u(rows);
}
std::string invalid_include(std::string_view name, std::string_view valid) {
  return "invalid include field " + quoted(name) + "; valid values are: " + std::string(valid);
}
std::string nesting_too_deep(size_t limit) {
  return "metadata nests lists, tuples and dicts deeper than " + fmt_u(limit) +
         " levels (or contains itself); flatten it";
}

std::string nul_in_path() { return "path must not contain a NUL byte"; }
std::string nul_in_collection(std::string_view name) {
  return "invalid collection name " + quoted(name) + ": must not contain a NUL byte";
}
std::string invalid_collection(std::string_view name) {
  return "invalid collection name " + quoted(name) + ": must be a single path component with no separators";
}
std::string dimension_required() { return "dimension is required when opening a new database"; }
std::string invalid_metric(std::string_view given) { return "Invalid metric: " + std::string(given); }
// Receives the already lower-cased name, so "INT9" is reported as 'int9'.
std::string invalid_rerank_precision(std::string_view lowered) {
  return "Invalid rerank_precision: '" + std::string(lowered) +
         "'. Use 'int8' (default), 'residual_int4' (compression-first), 'int4' (deprecated), 'f16', 'f32', or "
         "None.";
}
std::string int4_deprecated() {
  return "rerank_precision='int4' is deprecated and strictly dominated by rerank=False at every benchmarked "
         "(dim, bits) cell. Use rerank_precision='residual_int4' for compression-first rerank (~31% disk "
         "savings vs int8 at near-int8 recall on b=4 cells), or rerank=False for the smallest disk footprint.";
}
std::string bits_zero() { return "bits must be >= 1"; }
std::string bits_one_without_fast_mode(uint64_t bits) {
  return "bits must be >= 2 when fast_mode=False (1 bit is reserved for QJL residual); got bits=" + fmt_u(bits);
}
std::string bits_too_large(uint64_t bits) {
  return "bits must be <= 8; got " + fmt_u(bits) +
         " (values above 8 cause exponential codebook-generation slowdown)";
}
std::string invalid_quantizer_type(std::string_view given) {
  return "Invalid quantizer_type: '" + std::string(given) + "'. Valid values: 'dense', 'exact', 'srht'.";
}
std::string dimension_zero() { return "dimension must be > 0"; }
std::string wal_flush_threshold_zero() { return "wal_flush_threshold must be >= 1"; }

std::string vector_dimension_mismatch(uint64_t d, uint64_t got) {
  return "vector dimension mismatch: expected " + fmt_u(d) + ", got " + fmt_u(got);
}
std::string id_exists(std::string_view id) { return "ID '" + std::string(id) + "' already exists"; }
std::string id_missing(std::string_view id) { return "ID '" + std::string(id) + "' does not exist"; }
std::string invalid_mode() { return "Invalid mode"; }
std::string ids_vectors_length(size_t ids, size_t rows) {
  return "ids length (" + fmt_u(ids) + ") does not match number of vectors (" + fmt_u(rows) + ")";
}
std::string vectors_non_finite() { return "vectors contain non-finite values (NaN or Inf)"; }
std::string vectors_reshaped() { return "vectors changed shape while insert_batch was writing it"; }

// fmt_i keeps the sign: -3 gives "offset must be >= 0, got -3".
std::string offset_negative(int64_t v) { return "offset must be >= 0, got " + fmt_i(v); }
std::string limit_negative(int64_t v) { return "limit must be >= 0, got " + fmt_i(v); }
std::string len_overflow() { return "the number of vectors does not fit in Py_ssize_t"; }

std::string top_k_positive(int64_t v) { return "top_k must be a positive integer, got " + fmt_i(v); }
std::string rerank_factor_range(uint64_t v) { return "rerank_factor must be between 1 and 100, got " + fmt_u(v); }
std::string top_k_times_rerank_factor() { return "top_k * rerank_factor is too large"; }
std::string hybrid_unknown_key(std::string_view key, std::string_view valid) {
  return "hybrid: unknown key " + quoted(key) + "; valid keys: " + std::string(valid);
}
std::string hybrid_missing_text() { return "hybrid: missing required key 'text'"; }
// Floats go through plain_f32, so 1.5f prints as "1.5" and 2.0f as "2".
std::string hybrid_weight(float v) { return "hybrid.weight must be in [0.0, 1.0], got " + plain_f32(v); }
std::string hybrid_rrf_k(float v) { return "hybrid.rrf_k must be >= 1.0, got " + plain_f32(v); }
std::string hybrid_oversample() { return "hybrid.oversample must be >= 1"; }
std::string hybrid_text_and_texts() {
  return "hybrid: pass either 'texts' (per-query) or 'text' (broadcast), not both";
}
std::string hybrid_missing_text_or_texts() { return "hybrid: missing 'text' (single) or 'texts' (per-query)"; }
std::string hybrid_texts_length(size_t texts, size_t rows) {
  return "hybrid.texts has " + fmt_u(texts) + " entries but query_embeddings has " + fmt_u(rows) + " rows";
}
std::string explain_weight(float v) { return "weight must be between 0.0 and 1.0, got " + plain_f32(v); }
std::string explain_rrf_k(float v) { return "rrf_k must be >= 1.0, got " + plain_f32(v); }
std::string explain_oversample() { return "oversample must be >= 1"; }
std::string query_dimension_mismatch(uint64_t d, uint64_t got) {
  return "query dimension mismatch: expected " + fmt_u(d) + ", got " + fmt_u(got);
}
std::string query_row_dimension_mismatch(uint64_t d, uint64_t got, size_t row) {
  return "query dimension mismatch: expected " + fmt_u(d) + ", got " + fmt_u(got) + " (row " + fmt_u(row) + ")";
}
std::string n_results_positive(int64_t v) { return "n_results must be a positive integer, got " + fmt_i(v); }
std::string query_embeddings_kind() { return "query_embeddings must be a 2-D numpy array (float32 or float64)"; }
// The double is narrowed to float before printing, so NaN and infinities print as "NaN", "inf" and
// "-inf".
std::string alpha_not_finite(double v) {
  return "alpha must be a finite number, got " + plain_f32(static_cast<float>(v));
}
std::string not_implemented() { return "not implemented"; }

}  // namespace msg
}  // namespace mivo::python
