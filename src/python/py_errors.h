// Every text the Python module raises, and the ways it raises them.
//
// Texts are contract: users match on them. Call sites call one of the named
// functions below and never format a message inline.
//
// A `Failure` is an exception to raise later: work done with the GIL released
// cannot touch the interpreter, so it records the exception type and text and
// the method raises it once the GIL is back.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace mivo::python {

struct Failure {
  PyObject* type = nullptr;  // one of the interpreter's static exception types
  std::string text;
};

// Raises the failure (GIL held) and returns null for the caller to return.
PyObject* raise(const Failure& f);
// Raises `type` with a UTF-8 text that may hold NUL bytes; returns null.
PyObject* raise_text(PyObject* type, std::string_view text);
// An engine error as RuntimeError with its text unchanged.
Failure engine_error_to_pyerr(const Error& e);

// The exception class of broken internal invariants. Derived from
// BaseException, so `except Exception` does not swallow a bug; created once
// and deliberately not an attribute of the module.
PyObject* panic_exception_type();
// Raises the panic exception with `text` (GIL held); returns null.
PyObject* raise_panic(std::string_view text);

// Quotes a name as error messages show it: in double quotes, with quotes,
// backslashes and control characters escaped by a backslash.
std::string quoted(std::string_view s);
// A single-precision value in plain decimal: the shortest digits that read
// back as the same float, never an exponent, no fraction when whole ("2",
// "0.1", "NaN", "inf").
std::string plain_f32(float v);

namespace msg {

// Lock and lifecycle.
std::string lock_poisoned();
std::string database_closed();
std::string no_constructor();
std::string class_not_created();
std::string subinterpreters_unsupported();
std::string panic_without_text();
std::string dict_changed_size();
std::string dict_keys_changed();

// Argument layer.
std::string argument(std::string_view name, std::string_view cause);
std::string cannot_convert(std::string_view type_name, std::string_view expected);
std::string str_to_sequence();
std::string too_many_positional(std::string_view fn, size_t min, size_t max, size_t given);
std::string unexpected_keyword(std::string_view fn, std::string_view key);
std::string multiple_values(std::string_view fn, std::string_view key);
std::string missing_required(std::string_view fn, const std::string* names, size_t count);

// Value conversions.
std::string vector_kind();
std::string vector_list_items();
std::string non_finite(std::string_view label);
std::string documents_length(size_t given, size_t rows);
std::string metadatas_length(size_t given, size_t rows);
std::string invalid_include(std::string_view name, std::string_view valid);
std::string nesting_too_deep(size_t limit);

// open and stats.
std::string nul_in_path();
std::string nul_in_collection(std::string_view name);
std::string invalid_collection(std::string_view name);
std::string dimension_required();
std::string invalid_metric(std::string_view given);
std::string invalid_rerank_precision(std::string_view lowered);
std::string int4_deprecated();
std::string bits_zero();
std::string bits_one_without_fast_mode(uint64_t bits);
std::string bits_too_large(uint64_t bits);
std::string invalid_quantizer_type(std::string_view given);
std::string dimension_zero();
std::string wal_flush_threshold_zero();

// Writes.
std::string vector_dimension_mismatch(uint64_t d, uint64_t got);
std::string id_exists(std::string_view id);
std::string id_missing(std::string_view id);
std::string invalid_mode();
std::string ids_vectors_length(size_t ids, size_t rows);
std::string vectors_non_finite();
std::string vectors_reshaped();

// Reads.
std::string offset_negative(int64_t v);
std::string limit_negative(int64_t v);
std::string len_overflow();

// Search, explain and query.
std::string top_k_positive(int64_t v);
std::string rerank_factor_range(uint64_t v);
std::string top_k_times_rerank_factor();
std::string hybrid_unknown_key(std::string_view key, std::string_view valid);
std::string hybrid_missing_text();
std::string hybrid_weight(float v);
std::string hybrid_rrf_k(float v);
std::string hybrid_oversample();
std::string hybrid_text_and_texts();
std::string hybrid_missing_text_or_texts();
std::string hybrid_texts_length(size_t texts, size_t rows);
std::string explain_weight(float v);
std::string explain_rrf_k(float v);
std::string explain_oversample();
std::string query_dimension_mismatch(uint64_t d, uint64_t got);
std::string query_row_dimension_mismatch(uint64_t d, uint64_t got, size_t row);
std::string n_results_positive(int64_t v);
std::string query_embeddings_kind();
std::string alpha_not_finite(double v);
std::string not_implemented();

}  // namespace msg
}  // namespace mivo::python
