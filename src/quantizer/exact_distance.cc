/*
 * Computes an exact similarity between two double vectors over the length of the shorter span. The
 * work is dispatched to the AVX2+FMA body or the portable one.
 */
#include "quantizer/exact_distance.h"

#include <algorithm>
#include <cmath>

#include "common/cpu_features.h"

namespace mivo {

double exact_distance(Metric metric, std::span<const double> a, std::span<const double> b) {
  const size_t len = std::min(a.size(), b.size());
  if (use_avx2()) return detail::exact_distance_avx2(metric, a.data(), b.data(), len);
  return detail::exact_distance_portable(metric, a.data(), b.data(), len);
}

namespace detail {

double exact_distance_portable(Metric metric, const double* a, const double* b, size_t len) {
  switch (metric) {
    case Metric::ip: {
      // Starting at -0.0 keeps a sum made only of -0.0 products at -0.0.
      double dot = -0.0;
      for (size_t i = 0; i < len; ++i) dot = dot + a[i] * b[i];
      return dot;
    }
    case Metric::cosine: {
      double dot = -0.0, aa = -0.0, bb = -0.0;
      for (size_t i = 0; i < len; ++i) {
        dot = dot + a[i] * b[i];
        aa = aa + a[i] * a[i];
        bb = bb + b[i] * b[i];
      }
      // A zero norm on either side, including len 0, yields +0.0 instead of a division by zero.
      if (aa == 0.0 || bb == 0.0) return 0.0;
      return dot / (std::sqrt(aa) * std::sqrt(bb));
    }
    default: {
      double sum = -0.0;
      for (size_t i = 0; i < len; ++i) {
        const double diff = a[i] - b[i];
        sum = sum + diff * diff;
      }
      return -std::sqrt(sum);
    }
  }
}

}  // namespace detail
}  // namespace mivo
