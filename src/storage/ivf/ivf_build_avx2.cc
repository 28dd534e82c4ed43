// The AVX2 body of the IVF assignment's inner loop: the portable loop
// compiled for eight lanes. The centres are independent sums, so lanes hold
// different centres and each centre still adds its products in coordinate
// order; with contraction off the products and sums round exactly as in the
// portable body.
#include "common/platform.h"
#include "storage/ivf/ivf_build.h"

namespace mivo::detail {

MIVO_TARGET_AVX2 void ivf_accumulate_avx2(const float* v, const float* by_coord, size_t n, uint64_t k,
                                          float* acc) {
  float* MIVO_RESTRICT out = acc;
  for (size_t j = 0; j < n; ++j) {
    const float vj = v[j];
    const float* MIVO_RESTRICT row = by_coord + j * k;
    for (uint64_t c = 0; c < k; ++c) out[c] += vj * row[c];
  }
}

}  // namespace mivo::detail
