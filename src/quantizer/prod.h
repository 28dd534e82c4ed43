// The product quantizer of a collection: the MSE stage codes every rotated
// coordinate as a codebook index; in normal mode the QJL stage adds the
// residual's length (gamma) and the signs of its random projections. One
// bit per coordinate of the configured width goes to the sketch in normal
// mode, none in fast mode.
//
// Immutable after construction and shared read-only by every thread. The
// fields are public and in the order of the stored form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quantizer/mse.h"
#include "quantizer/qjl.h"

namespace mivo {

// The code of one vector as quantization yields it.
struct EncodedVector {
  std::vector<uint16_t> indices;   // n codebook indices
  std::vector<uint8_t> qjl_signs;  // ceil(n/8) sign bytes; all zero in fast mode
  double gamma = 0.0;              // residual length; 0 in fast mode

  bool operator==(const EncodedVector&) const = default;
};

struct ProdQuantizer {
  uint64_t d = 0;  // input dimension
  uint64_t n = 0;  // coded dimension, the MSE stage's n
  uint64_t b = 0;  // the collection's total bits per coordinate
  MseQuantizer mse_quantizer;
  QjlQuantizer qjl_quantizer;
  bool fast_mode = false;

  // Dense rotation, normal mode: MSE width b - 1 plus a dense Gaussian sketch.
  static ProdQuantizer new_dense(uint64_t d, uint64_t b, uint64_t seed);
  // Dense rotation, fast mode: MSE width b, empty sketch.
  static ProdQuantizer new_dense_fast(uint64_t d, uint64_t b, uint64_t seed);
  // Hadamard rotation, normal mode: MSE width b - 1 plus a Hadamard sketch.
  static ProdQuantizer new_srht(uint64_t d, uint64_t b, uint64_t seed);
  // Hadamard rotation, fast mode: MSE width b; the sketch is drawn and kept
  // but never used.
  static ProdQuantizer new_srht_fast(uint64_t d, uint64_t b, uint64_t seed);

  // The rotation a new collection gets. Without a type it is Hadamard for
  // d > 1023 and dense otherwise; "dense" and "exact" choose the dense
  // rotation, any other type the Hadamard one.
  static bool uses_dense_rotation(uint64_t d, std::optional<std::string_view> quantizer_type);
  // The quantizer a new collection gets: that rotation, in the given mode.
  static ProdQuantizer for_collection(uint64_t d, uint64_t b, uint64_t seed,
                                      std::optional<std::string_view> quantizer_type,
                                      bool fast_mode);

  // Bit width of one packed index (the MSE stage's b).
  uint64_t index_bits() const { return mse_quantizer.b; }
  // ceil(n/8): sign bytes of one code in normal mode.
  size_t sign_bytes() const { return static_cast<size_t>((n + 7) / 8); }

  // x must hold exactly d values (fatal otherwise).
  EncodedVector quantize(std::span<const float> x) const;

  // One code per row, in row order. Every row must hold d values; all are
  // checked before any work. Batches of 64 or more rows under the dense
  // rotation are rotated by one matrix product; large batches use the worker
  // pool. A row's rotated values may differ from quantize()'s in the last
  // bits, since the product sums in another order.
  std::vector<EncodedVector> quantize_batch(std::span<const std::span<const float>> rows) const;
  std::vector<EncodedVector> quantize_batch(const std::vector<std::vector<float>>& rows) const;

  // The per-row step of the batch path: quantize rows[row] given its n
  // rotated coordinates.
  EncodedVector quantize_batch_row(size_t row, std::span<const float> rotated,
                                   std::span<const std::span<const float>> rows) const;

  // The approximate vector (d values) of a code. In normal mode `signs` must
  // hold exactly ceil(m/8) bytes; fast mode ignores signs and gamma.
  std::vector<double> dequantize(std::span<const uint16_t> indices,
                                 std::span<const uint8_t> signs, double gamma) const;

  bool operator==(const ProdQuantizer&) const = default;
};

}  // namespace mivo
