// How live_vectors.bin keeps the copy of each raw vector that reranking
// reads. Stored as one byte; written in JSON as its name.
#pragma once

#include <cstdint>
#include <string_view>

namespace mivo {

enum class RerankPrecision : uint8_t {
  disabled = 0,
  int8 = 1,
  int4 = 2,
  residualint4 = 3,
  f16 = 4,
  f32 = 5,
};

// The JSON names, indexed by the byte value.
inline constexpr std::string_view kRerankPrecisionNames[] = {"disabled", "int8", "int4",
                                                             "residualint4", "f16", "f32"};

inline std::string_view rerank_precision_name(RerankPrecision p) {
  return kRerankPrecisionNames[static_cast<uint8_t>(p)];
}

}  // namespace mivo
