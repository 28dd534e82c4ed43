// The similarity a collection ranks by. Exact scores are similarities, higher
// is better: the dot product (ip), the cosine, or the negative Euclidean
// distance (l2). Stored as one byte; written in JSON as its lower-case name.
#pragma once

#include <cstdint>
#include <string_view>

namespace mivo {

enum class Metric : uint8_t {
  ip = 0,      // dot product
  cosine = 1,  // cosine of the angle
  l2 = 2,      // negative Euclidean distance
};

// The JSON names, indexed by the byte value.
inline constexpr std::string_view kMetricNames[] = {"ip", "cosine", "l2"};

inline std::string_view metric_name(Metric m) { return kMetricNames[static_cast<uint8_t>(m)]; }

// The capitalised form that settings-mismatch messages use ("Ip", "Cosine", "L2").
inline std::string_view metric_title(Metric m) {
  constexpr std::string_view kTitles[] = {"Ip", "Cosine", "L2"};
  return kTitles[static_cast<uint8_t>(m)];
}

}  // namespace mivo
