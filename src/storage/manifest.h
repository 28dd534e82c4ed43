// manifest.json: the settings a collection was created with and the counters
// and records the engine keeps up to date. Pretty JSON, two-space indentation,
// keys in the declaration order of the structs below.
//
// The reader accepts an object or the positional array form of every record,
// skips unknown keys at every level, refuses a key given twice, and gives
// absent optional keys the defaults written in the structs (the required keys
// have no default worth naming). A manifest read and written back keeps its
// version and loses only the keys the reader skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "quantizer/prod.h"
#include "storage/bm25/analyzer_config.h"
#include "quantizer/metric.h"
#include "quantizer/rerank_precision.h"

namespace mivo {

// The parameters of the graph build behind the current graph index.
struct IndexState {
  uint64_t max_degree = 0;
  uint64_t ef_construction = 200;
  uint64_t search_list_size = 0;
  // Always finite: JSON has no text for NaN or infinities, so a non-finite
  // alpha would make the manifest unreadable. make() refuses one.
  double alpha = 0.0;
  uint64_t indexed_nodes = 0;

  // The index state of a finished graph build, or an error for a non-finite alpha.
  static Result<IndexState> make(uint64_t max_degree, uint64_t ef_construction, uint64_t search_list_size,
                                 double alpha, uint64_t indexed_nodes);

  bool operator==(const IndexState&) const = default;
};

// The layout version new collections write. Informational: any version is
// read, and a manifest keeps the version it was read with.
inline constexpr uint32_t kManifestVersion = 2;

struct Manifest {
  uint32_t version = kManifestVersion;
  uint64_t d = 0;
  uint64_t b = 0;
  uint64_t seed = 0;
  uint64_t vector_count = 0;
  std::string storage_uri;
  // A copy of the quantizer that older manifests embedded; kept and written
  // back, never used (the quantizer comes from quantizer.bin).
  std::optional<ProdQuantizer> quantizer;
  Metric metric = Metric::ip;
  std::optional<IndexState> index_state;
  bool fast_mode = false;
  bool rerank_enabled = true;
  RerankPrecision rerank_precision = RerankPrecision::disabled;
  bool normalize = false;
  // "dense", "srht", "exact" or empty.
  std::string quantizer_type;
  std::optional<AnalyzerConfig> analyzer;

  // The pretty JSON text; equal values give equal bytes.
  std::string to_json_pretty() const;
  // Replaces the file whole through a ".tmp" sibling, so a crash never
  // leaves a torn manifest behind. Refuses (writing nothing) a manifest whose
  // text would not read back: one whose index state holds a non-finite
  // alpha, and any other the reader would refuse.
  Status write_file(const std::string& path) const;
  // The JSON reader's error text (with line and column) on failure.
  static Result<Manifest> from_json(std::string_view text);
  // Reads the whole file, which must be UTF-8, then from_json.
  static Result<Manifest> load(const std::string& path);

  bool operator==(const Manifest&) const = default;
};

}  // namespace mivo
