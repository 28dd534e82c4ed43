// The JSON forms of the manifest's records, for the reader and the writer
// (json/reader.h, json/writer.h). Declared here once so that every file that
// embeds one of these records reads and writes it the same way.
#pragma once

#include "json/reader.h"
#include "json/writer.h"
#include "storage/manifest.h"

namespace mivo {

bool read_json(json::Reader& r, Metric& v);
void write_json(json::Writer& w, const Metric& v);
bool read_json(json::Reader& r, RerankPrecision& v);
void write_json(json::Writer& w, const RerankPrecision& v);
bool read_json(json::Reader& r, IndexState& v);
void write_json(json::Writer& w, const IndexState& v);
bool read_json(json::Reader& r, AnalyzerConfig& v);
void write_json(json::Writer& w, const AnalyzerConfig& v);
// The dense rotation matrix travels as bf16 bit patterns (integers 0..65535).
bool read_json(json::Reader& r, MseQuantizer& v);
void write_json(json::Writer& w, const MseQuantizer& v);
bool read_json(json::Reader& r, QjlQuantizer& v);
void write_json(json::Writer& w, const QjlQuantizer& v);
bool read_json(json::Reader& r, ProdQuantizer& v);
void write_json(json::Writer& w, const ProdQuantizer& v);
bool read_json(json::Reader& r, Manifest& v);
void write_json(json::Writer& w, const Manifest& v);

}  // namespace mivo
