/*
 * Builds a scalar codebook by Lloyd iteration. density_grid samples the coordinate density for dim
 * as weighted points inside (-1, 1). build_codebook starts from evenly spaced levels, then
 * repeatedly sets cell boundaries at the midpoints and moves each level to its cell's weighted
 * mean. ln_gamma supplies the density's log normalising constant.
 */
#include "quantizer/codebook.h"

#include <algorithm>
#include <cmath>

namespace mivo {

double ln_gamma(double x) {
  // The reflection Γ(x)Γ(1 - x) = π / sin(πx) sends small x to 1 - x, where the series applies.
  if (x < 0.5) {
    constexpr double kPi = 3.14159265358979323846;
    return std::log(kPi / std::sin(kPi * x)) - ln_gamma(1.0 - x);
  }
  static constexpr double p[9] = {
      0.99999999999980993,     676.5203681218851,     -1259.1392167224028,
      771.32342877765313,      -176.61502916214059,   12.507343278686905,
      -0.13857109526572012,    9.9843695780195716e-6, 1.5056327351493116e-7,
  };
  double a = p[0];
  for (int i = 1; i < 9; ++i) a += p[i] / (x + static_cast<double>(i - 1));
  const double t = x + 6.5;
  return std::log(a) + (std::log(t) * (x - 0.5) + 0.9189385332046727 - t);
}

namespace {

struct GridPoint {
  double x;
  double w;
};

// Sample points of the coordinate density on [-1, 1]; empty for dim < 2,
// where the density is not integrable and the start levels stand.
std::vector<GridPoint> density_grid(uint64_t dim) {
  std::vector<GridPoint> grid;
  if (dim < 2) return grid;
  constexpr int kPoints = 20000;
  const double h = 2.0 / 19999.0;
  const double df = static_cast<double>(dim);
  // ln of the normalising constant Γ(dim/2) / (√π Γ((dim-1)/2)).
  const double log_norm = (ln_gamma(df * 0.5) - 0.5723649429247001) - ln_gamma((df - 1.0) * 0.5);
  // For dim = 3 the exponent is 0 and log_norm is ln(1/2), so every point weighs h/2: a uniform
  // density on the interval.
  const double exponent = (df - 3.0) * 0.5;
  grid.reserve(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    const double x = static_cast<double>(i) * h - 1.0;
    if (std::fabs(x) >= 1.0) continue;
    const double m = std::max(1.0 - x * x, 0.0);
    // x*x can round to exactly 1 for x just inside ±1; skipping that point avoids log(0).
    if (m == 0.0) continue;
    const double w = std::exp(std::log(m) * exponent + log_norm) * h;
    if (w > 1e-10) grid.push_back({x, w});
  }
  return grid;
}

}  // namespace

std::vector<double> build_codebook(uint32_t bits, uint64_t dim) {
  const size_t levels_count = size_t{1} << bits;
  const std::vector<GridPoint> grid = density_grid(dim);

  // Start levels sit evenly in [-c, c]. For bits = 2 and dim = 16, c = 0.75 and the levels are
  // -0.5625, -0.1875, 0.1875, 0.5625.
  const double c = std::min(3.0 / std::sqrt(static_cast<double>(dim)), 0.99);
  std::vector<double> levels(levels_count);
  const double L = static_cast<double>(levels_count);
  for (size_t i = 0; i < levels_count; ++i) levels[i] = (static_cast<double>(i) + 0.5) * (c + c) / L - c;

  std::vector<double> bounds(levels_count > 0 ? levels_count - 1 : 0);
  std::vector<double> sum_wx(levels_count), sum_w(levels_count);
  // With an empty grid no level moves, so change stays 0, the first pass breaks, and the start
  // levels are returned.
  for (int pass = 0; pass < 1000; ++pass) {
    for (size_t k = 0; k + 1 < levels_count; ++k) bounds[k] = (levels[k] + levels[k + 1]) * 0.5;
    std::fill(sum_wx.begin(), sum_wx.end(), 0.0);
    std::fill(sum_w.begin(), sum_w.end(), 0.0);
    for (const GridPoint& p : grid) {
      // Cell = number of boundaries strictly below x; a point on a boundary
      // belongs to the lower cell.
      const size_t cell = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), p.x) - bounds.begin());
      sum_wx[cell] += p.x * p.w;
      sum_w[cell] += p.w;
    }
    double change = 0.0;
    for (size_t i = 0; i < levels_count; ++i) {
      // A cell with no weight keeps its level.
      if (sum_w[i] > 0.0) {
        const double next = sum_wx[i] / sum_w[i];
        const double delta = std::fabs(next - levels[i]);
        if (delta > change) change = delta;  // a NaN change never wins
        levels[i] = next;
      }
    }
    if (change < 1e-7) break;
  }
  return levels;
}

}  // namespace mivo
