/*
 * Gives each manifest record a JSON form as read_json and write_json overloads, so nested members
 * such as the quantizer records inside a Manifest are read and written by the same functions.
 * Every reader first resets its target to the struct's defaults and then lets read_record fill its
 * required and defaulted fields. write_file encodes pretty text, decodes that text again, and only
 * then replaces the file. load reads the file, demands UTF-8 and decodes it. The dense rotation
 * matrix is stored as bf16 bit patterns and widened back to floats when read.
 */
#include "storage/manifest.h"

#include <cmath>

#include "common/file.h"
#include "json/json_messages.h"
#include "storage/bf16.h"
#include "storage/manifest_json.h"
#include "storage/replace_file.h"
#include "storage/storage_messages.h"

namespace mivo {

// ---- enums ------------------------------------------------------------------

bool read_json(json::Reader& r, Metric& v) { return r.read_enum(kMetricNames, v); }
// Enums are written as their name strings, not as numbers; the reader looks the name up in
// kMetricNames.
void write_json(json::Writer& w, const Metric& v) { w.write_string(metric_name(v)); }

bool read_json(json::Reader& r, RerankPrecision& v) { return r.read_enum(kRerankPrecisionNames, v); }
void write_json(json::Writer& w, const RerankPrecision& v) { w.write_string(rerank_precision_name(v)); }

// ---- IndexState ---------------------------------------------------------------

Result<IndexState> IndexState::make(uint64_t max_degree, uint64_t ef_construction, uint64_t search_list_size,
                                    double alpha, uint64_t indexed_nodes) {
  // isfinite refuses NaN and both infinities; any finite alpha, including zero or a negative
  // value, is accepted, and the other counts are not checked.
  if (!std::isfinite(alpha)) return Error(storage_msg::index_state_alpha_not_finite(alpha));
  return IndexState{max_degree, ef_construction, search_list_size, alpha, indexed_nodes};
}

bool read_json(json::Reader& r, IndexState& v) {
  // Resetting first is what makes with_default work: a key the record leaves out keeps the struct
  // default. A manifest without ef_construction therefore reads back 200, not a value left over
  // from an earlier read into the same object.
  v = IndexState{};
  return r.read_record("IndexState", [&](json::Fields& f) {
    f.required("max_degree", v.max_degree);
    f.with_default("ef_construction", v.ef_construction);
    f.required("search_list_size", v.search_list_size);
    f.required("alpha", v.alpha);
    f.required("indexed_nodes", v.indexed_nodes);
  });
}

void write_json(json::Writer& w, const IndexState& v) {
  w.begin_object();
  w.member("max_degree", v.max_degree);
  w.member("ef_construction", v.ef_construction);
  w.member("search_list_size", v.search_list_size);
  w.member("alpha", v.alpha);
  w.member("indexed_nodes", v.indexed_nodes);
  w.end_object();
}

// ---- AnalyzerConfig -------------------------------------------------------------

bool read_json(json::Reader& r, AnalyzerConfig& v) {
  v = AnalyzerConfig{};
  return r.read_record("AnalyzerConfig", [&](json::Fields& f) {
    f.with_default("language", v.language);
    f.with_default("stopwords", v.stopwords);
    f.with_default("split_on_punctuation", v.split_on_punctuation);
  });
}

void write_json(json::Writer& w, const AnalyzerConfig& v) {
  w.begin_object();
  w.member("language", v.language);
  w.member("stopwords", v.stopwords);
  w.member("split_on_punctuation", v.split_on_punctuation);
  w.end_object();
}

// ---- the embedded quantizer -------------------------------------------------------

bool read_json(json::Reader& r, MseQuantizer& v) {
  v = MseQuantizer{};
  // The stored integers are read into this separate optional and widened to floats below; when the
  // key is absent, both it and v.rotation_matrix stay empty.
  std::optional<std::vector<uint16_t>> matrix_bf16;
  const bool ok = r.read_record("MseQuantizer", [&](json::Fields& f) {
    f.required("d", v.d);
    f.required("n", v.n);
    f.required("b", v.b);
    f.required("rotation_signs", v.rotation_signs);
    f.required("centroids", v.centroids);
    f.with_default("rotation_matrix", matrix_bf16);
  });
  // Conversion runs only after the whole record has been read.
  if (!ok) return false;
  if (matrix_bf16) {
    std::vector<float> m(matrix_bf16->size());
    // Widening a bf16 pattern gives an exact float, but writing goes through f32_to_bf16, which
    // keeps only bf16 precision. A matrix that is written and read back is therefore a
    // reduced-precision copy of the original floats.
    for (size_t i = 0; i < m.size(); ++i) m[i] = bf16_to_f32((*matrix_bf16)[i]);
    v.rotation_matrix = std::move(m);
  }
  return true;
}

void write_json(json::Writer& w, const MseQuantizer& v) {
  w.begin_object();
  w.member("d", v.d);
  w.member("n", v.n);
  w.member("b", v.b);
  w.member("rotation_signs", v.rotation_signs);
  w.member("centroids", v.centroids);
  // The key is always written; a missing matrix becomes an explicit null rather than an absent
  // key.
  w.key("rotation_matrix");
  if (v.rotation_matrix) {
    w.begin_array();
    for (const float x : *v.rotation_matrix) w.write_u64(f32_to_bf16(x));
    w.end_array();
  } else {
    w.write_null();
  }
  w.end_object();
}

bool read_json(json::Reader& r, QjlQuantizer& v) {
  v = QjlQuantizer{};
  return r.read_record("QjlQuantizer", [&](json::Fields& f) {
    f.required("d", v.d);
    f.required("n", v.n);
    f.required("projection_signs", v.projection_signs);
    f.with_default("projection_matrix", v.projection_matrix);
  });
}

void write_json(json::Writer& w, const QjlQuantizer& v) {
  w.begin_object();
  w.member("d", v.d);
  w.member("n", v.n);
  w.member("projection_signs", v.projection_signs);
  w.member("projection_matrix", v.projection_matrix);
  w.end_object();
}

bool read_json(json::Reader& r, ProdQuantizer& v) {
  v = ProdQuantizer{};
  return r.read_record("ProdQuantizer", [&](json::Fields& f) {
    f.required("d", v.d);
    f.required("n", v.n);
    f.required("b", v.b);
    f.required("mse_quantizer", v.mse_quantizer);
    f.required("qjl_quantizer", v.qjl_quantizer);
    f.with_default("fast_mode", v.fast_mode);
  });
}

void write_json(json::Writer& w, const ProdQuantizer& v) {
  w.begin_object();
  w.member("d", v.d);
  w.member("n", v.n);
  w.member("b", v.b);
  w.member("mse_quantizer", v.mse_quantizer);
  w.member("qjl_quantizer", v.qjl_quantizer);
  w.member("fast_mode", v.fast_mode);
  w.end_object();
}

// ---- Manifest -----------------------------------------------------------------------

bool read_json(json::Reader& r, Manifest& v) {
  v = Manifest{};
  return r.read_record("Manifest", [&](json::Fields& f) {
    // Six keys are required, and a manifest missing any of them fails to read; every later key
    // falls back to the struct default.
    f.required("version", v.version);
    f.required("d", v.d);
    f.required("b", v.b);
    f.required("seed", v.seed);
    f.required("vector_count", v.vector_count);
    f.required("storage_uri", v.storage_uri);
    f.with_default("quantizer", v.quantizer);
    f.with_default("metric", v.metric);
    f.with_default("index_state", v.index_state);
    f.with_default("fast_mode", v.fast_mode);
    f.with_default("rerank_enabled", v.rerank_enabled);
    f.with_default("rerank_precision", v.rerank_precision);
    f.with_default("normalize", v.normalize);
    f.with_default("quantizer_type", v.quantizer_type);
    f.with_default("analyzer", v.analyzer);
  });
}

void write_json(json::Writer& w, const Manifest& v) {
  w.begin_object();
  w.member("version", v.version);
  w.member("d", v.d);
  w.member("b", v.b);
  w.member("seed", v.seed);
  w.member("vector_count", v.vector_count);
  w.member("storage_uri", v.storage_uri);
  // The embedded quantizer key is written only when there is a quantizer and is left out
  // otherwise. with_default then leaves it empty on read, so its presence or absence survives a
  // round trip.
  if (v.quantizer) w.member("quantizer", *v.quantizer);
  w.member("metric", v.metric);
  w.member("index_state", v.index_state);
  w.member("fast_mode", v.fast_mode);
  w.member("rerank_enabled", v.rerank_enabled);
  w.member("rerank_precision", v.rerank_precision);
  w.member("normalize", v.normalize);
  w.member("quantizer_type", v.quantizer_type);
  w.member("analyzer", v.analyzer);
  w.end_object();
}

std::string Manifest::to_json_pretty() const { return json::encode(*this, json::Style::kPretty); }

Status Manifest::write_file(const std::string& path) const {
  // This is checked before encoding so that a non-finite alpha gets its own error naming the
  // value, rather than the generic read-back failure. An empty index_state needs no check.
  if (index_state && !std::isfinite(index_state->alpha)) {
    return Error(storage_msg::index_state_alpha_not_finite(index_state->alpha));
  }
  const std::string text = to_json_pretty();
  // The text must read back: a value JSON cannot spell (an infinite or NaN
  // float of an embedded quantizer, written as null) or a string that is not
  // UTF-8 would leave a collection that no longer opens.
  if (Result<Manifest> back = from_json(text); !back.ok())
    return Error(storage_msg::manifest_would_not_read_back(path, back.error().text()));
  return replace_file(path, text);
}

// The reader's error text becomes the Result's error; the decoded values get no further checks
// here.
Result<Manifest> Manifest::from_json(std::string_view text) { return json::decode<Manifest>(text); }

Result<Manifest> Manifest::load(const std::string& path) {
  MIVO_ASSIGN_OR_RETURN(std::string text, read_file(path));
  // UTF-8 is checked on the raw bytes before parsing, so a file with invalid bytes gets the
  // dedicated not-UTF-8 error instead of a parse error at some line and column.
  if (!json::is_valid_utf8(text)) return Error(std::string(json::not_utf8_stream()));
  return from_json(text);
}

}  // namespace mivo
