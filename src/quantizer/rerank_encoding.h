// Raw-vector records for reranking: encoding a vector into its slot's record,
// decoding a record back to double precision, the dot product of a query with
// a stored residual, and the rescoring of one candidate.
//
// Records (little-endian; the record of slot s starts at byte s * size of
// live_vectors.bin, no header):
//   int8          0: scale f32 | 4 + i: q_i, i8 in -127..127
//   int4          0: scale f32 | 4 + p: element 2p in the low nibble, 2p + 1 in
//                 the high nibble, each i4 in -8..7 (written only -7..7); for
//                 odd d the last high nibble is 0
//   residualint4  as int4, holding r = x - norm * (MSE reconstruction of the code)
//   f16           2i: binary16
//   f32, disabled 4i: binary32
// The scale is the largest |x_i| (NaN skipped), at least 1e-9f. NaN elements
// encode as 0 in the integer precisions and as NaN in f16 and f32.
//
// Encoding writes into the shared mapping and runs only on the engine's write
// road, which its caller serialises; decoding and scoring only read and may
// run from many search threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quantizer/metric.h"
#include "quantizer/rerank_precision.h"

namespace mivo {

struct ProdQuantizer;

// ---- one record -----------------------------------------------------------------

// r_i = x_i - f32(m_i) * nu in f32, with m the MSE reconstruction of `indices`
// and nu = max(|x| in f32, 1e-9). x holds d values (fatal otherwise).
std::vector<float> rerank_residual(const ProdQuantizer& quantizer, std::span<const float> x,
                                   std::span<const uint16_t> indices);

// Writes x into `record` in the precision's layout. residualint4 encodes
// `residual` instead and stops with "ResidualInt4 requires precomputed_residual"
// without one. A record too short for the values is fatal.
void encode_raw_record(RerankPrecision precision, std::span<uint8_t> record,
                       std::span<const float> x,
                       std::optional<std::span<const float>> residual);

// The code a residualint4 record was taken against: its n indices and the
// norm stored with it.
struct ResidualBase {
  std::span<const uint16_t> indices;
  float norm = 0.0f;
};

// Decodes out.size() values (d) of `record`. residualint4 needs `base`
// (fatal without it). A record too short for d values is fatal.
void decode_raw_record(const ProdQuantizer& quantizer, RerankPrecision precision,
                       std::span<const uint8_t> record, const ResidualBase* base,
                       std::span<double> out);

// sum_i (q'_i * scale / 7) * query_i over the nibbles of a record in the
// residualint4 layout, whatever precision it was written in; one element per
// query value. Reads the nibbles in place.
double residual_record_dot(std::span<const uint8_t> record, std::span<const double> query);

// ---- records of a collection ------------------------------------------------------

// A memory-mapped file of fixed-size records: `records` whole records of
// `stride` bytes from `data`; data is null while the file is not mapped.
struct RecordView {
  uint8_t* data = nullptr;
  uint64_t records = 0;
  uint64_t stride = 0;

  // The record of `slot`. Fatal "mmap not initialized" without a map, and
  // fatal for a slot outside it.
  std::span<uint8_t> record(uint64_t slot) const;
};

// The raw-vector operations of one collection over its record files: the
// code records of live_codes.bin and, when the collection keeps raw vectors,
// the records of live_vectors.bin. The engine builds one over its maps; it
// owns nothing and is valid as long as the maps are.
struct RawVectorStore {
  const ProdQuantizer* quantizer = nullptr;
  Metric metric = Metric::ip;
  RerankPrecision precision = RerankPrecision::disabled;
  RecordView codes;
  std::optional<RecordView> vectors;

  // Computes the residual for residualint4, then encode_raw_vector.
  void store_raw_vector(uint64_t slot, std::span<const float> x,
                        std::span<const uint16_t> indices) const;
  // Nothing without a raw-vector file.
  void encode_raw_vector(uint64_t slot, std::span<const float> x,
                         std::optional<std::span<const float>> residual) const;
  // d values; zeros without a raw-vector file. residualint4 adds the slot's
  // code reconstruction times the norm stored in its code record.
  std::vector<double> decode_raw_vector(uint64_t slot) const;
  // 0.0 without a raw-vector file or with d = 0; q holds d values.
  double residual_dot(uint64_t slot, std::span<const double> q) const;
  // ip: base + residual_dot; cosine: base + factor * residual_dot; l2:
  // exact_distance(l2, q, decode_raw_vector(slot)).
  double rerank_score(uint64_t slot, std::span<const double> q, double base, double factor) const;
};

}  // namespace mivo
