// The residual sign sketch: one bit per random projection of the quantization
// residual (a quantized Johnson-Lindenstrauss transform). With the residual's
// length it corrects inner-product estimates and refines reconstructions.
//
// Three forms: Hadamard (n = next_pow2(d) signs), dense (a d x d Gaussian
// matrix, used as drawn) and empty (dense fast mode; never projects).
// Projections run in single precision.
//
// Sign bytes: ceil(m/8) bytes for m projections; projection i is bit i % 8 of
// byte i / 8 (least significant bit first), set when its value is >= 0. Bits
// past m - 1 are 0.
//
// Fields are public and in the order of the stored form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quantizer/mse.h"

namespace mivo {

struct QjlQuantizer {
  uint64_t d = 0;  // length of the residual vectors
  uint64_t n = 0;  // number of projections m: next_pow2(d) (Hadamard) or d
  // Hadamard form: n values of +1 or -1; otherwise empty.
  std::vector<float> projection_signs;
  // Dense form: d*d Gaussian values, row-major; otherwise absent.
  std::optional<std::vector<float>> projection_matrix;
  // Not part of the stored form: the dense matrix's column panels for
  // project(), made by its first call (the same copy, with the same limits,
  // as the dense rotation's; see RotationPanelsCache).
  detail::RotationPanelsCache projection_panels;

  // Hadamard form. Callers pass the collection seed XOR kQjlSeedXor.
  static QjlQuantizer new_srht(uint64_t d, uint64_t seed);
  // Dense Gaussian form. Callers pass the collection seed XOR kQjlSeedXor.
  static QjlQuantizer new_dense(uint64_t d, uint64_t seed);
  // Empty form: no signs, no matrix, n = d.
  static QjlQuantizer new_empty(uint64_t d);

  bool is_dense() const { return projection_matrix.has_value(); }
  // ceil(n / 8): the length of one vector's sign bytes.
  size_t sign_bytes() const { return static_cast<size_t>((n + 7) / 8); }

  // out (exactly n values) = the projection of x. The dense form reads the
  // first min(x.size(), d) values of x, with the bits of matvec_in_order over
  // projection_matrix (through projection_panels when there is such a copy);
  // the Hadamard form needs x.size() == d. Fatal on the empty form.
  void project(std::span<const float> x, std::span<float> out) const;

  // Sign bytes of the projected residual (d values, rounded to f32 first).
  std::vector<uint8_t> quantize_signs(std::span<const double> residual) const;

  bool operator==(const QjlQuantizer&) const = default;
};

// XORed into the collection seed to seed the sketch, so that its randomness is
// unrelated to the MSE rotation's.
inline constexpr uint64_t kQjlSeedXor = 0xdeadbeefULL;

// The sketch's contribution to a reconstruction: out (d values) =
// f32(gamma) * factor * back-projection of the +-1 vector of the sign bits.
// `signs` must cover n bits.
void qjl_dequantize_rows_job(const QjlQuantizer& qjl, std::span<const uint8_t> signs, double gamma,
                             float factor, std::span<double> out);

}  // namespace mivo
