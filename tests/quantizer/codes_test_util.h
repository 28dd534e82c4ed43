// Helpers shared by the vector-code tests.
#pragma once

#include "test_support.h"

#include <cmath>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/rng.h"

namespace mivo::testing_util {

using ::mivo::test::fatal_text;

// A uniformly random direction in d dimensions.
inline std::vector<float> random_unit(ChaChaRng& rng, size_t d) {
  std::vector<float> v(d);
  double norm = 0.0;
  for (auto& x : v) {
    x = static_cast<float>(standard_normal(rng));
    norm += double(x) * double(x);
  }
  const double inv = 1.0 / std::sqrt(norm);
  for (auto& x : v) x = static_cast<float>(x * inv);
  return v;
}

inline double dot(const std::vector<float>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += double(a[i]) * b[i];
  return s;
}

}  // namespace mivo::testing_util
