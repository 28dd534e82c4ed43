// The similarity a collection ranks by. Stored as one byte; exact scores are
// oriented so that higher is better for every metric.
#pragma once

#include <cstdint>

namespace mivo {

enum class Metric : uint8_t {
  ip = 0,      // dot product
  cosine = 1,  // cosine of the angle
  l2 = 2,      // negative Euclidean distance
};

}  // namespace mivo
