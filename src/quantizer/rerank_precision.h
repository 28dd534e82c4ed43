// How a collection stores the raw-vector copy it reranks against: one
// fixed-size record per slot of live_vectors.bin. Stored as one byte.
#pragma once

#include <cstdint>
#include <string_view>

namespace mivo {

enum class RerankPrecision : uint8_t {
  disabled = 0,      // rerank from the codes; a record, where written, is plain f32
  int8 = 1,          // f32 scale, then d signed bytes: x_i ~ q_i * scale / 127
  int4 = 2,          // f32 scale, then ceil(d/2) bytes of two signed nibbles: x_i ~ q_i * scale / 7
  residualint4 = 3,  // as int4, holding the residual to the code's reconstruction
  f16 = 4,           // d IEEE binary16 values
  f32 = 5,           // d IEEE binary32 values
};

// The JSON names, indexed by the byte value.
inline constexpr std::string_view kRerankPrecisionNames[] = {"disabled", "int8", "int4",
                                                             "residualint4", "f16", "f32"};

inline std::string_view rerank_precision_name(RerankPrecision p) {
  return kRerankPrecisionNames[static_cast<uint8_t>(p)];
}

// Bytes of one record for dimension d.
constexpr uint64_t bytes_per_vector(RerankPrecision precision, uint64_t d) {
  switch (precision) {
    case RerankPrecision::int8:
      return d + 4;
    case RerankPrecision::int4:
    case RerankPrecision::residualint4:
      return (d + 1) / 2 + 4;
    case RerankPrecision::f16:
      return 2 * d;
    case RerankPrecision::disabled:
    case RerankPrecision::f32:
    default:
      return 4 * d;
  }
}

}  // namespace mivo
