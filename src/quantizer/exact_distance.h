// Exact similarity of two double-precision vectors under a metric, higher is
// better: the dot product (ip), the cosine (cosine), or minus the Euclidean
// distance (l2; also every metric byte other than ip and cosine). A cosine
// against a zero-length vector is +0.0.
//
// Pure and allocation-free; NaN and infinities propagate. The AVX2+FMA body
// and the portable body sum in different orders and agree up to rounding.
#pragma once

#include <cstddef>
#include <span>

#include "quantizer/metric.h"

namespace mivo {

// a and b hold the same number of values (only the common prefix is read).
double exact_distance(Metric metric, std::span<const double> a, std::span<const double> b);

namespace detail {
// Each sum starts at -0.0 and adds its terms in index order.
double exact_distance_portable(Metric metric, const double* a, const double* b, size_t len);
// Four f64 lanes by fused multiply-add over blocks of four, reduced as
// (lane 0 + lane 2) + (lane 1 + lane 3), then the tail in order. Only call
// when use_avx2() is true.
double exact_distance_avx2(Metric metric, const double* a, const double* b, size_t len);
}  // namespace detail

}  // namespace mivo
