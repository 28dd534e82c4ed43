// The scalar codebook: Lloyd-Max levels for one coordinate of a randomly
// rotated unit vector in `dim` dimensions, whose density is proportional to
// (1 - x^2)^((dim - 3) / 2) on [-1, 1]. Deterministic in (bits, dim).
#pragma once

#include <cstdint>
#include <vector>

namespace mivo {

// 2^bits levels in ascending order, in double precision.
std::vector<double> build_codebook(uint32_t bits, uint64_t dim);

// ln Γ(x) by the Lanczos approximation (g = 7, nine coefficients), with the
// reflection formula below 0.5.
double ln_gamma(double x);

}  // namespace mivo
