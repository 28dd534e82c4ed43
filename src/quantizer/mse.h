// The first stage of a vector code: a seeded random rotation followed by one
// scalar-codebook index per rotated coordinate.
//
// Two rotations exist. The dense one is a d x d random orthogonal matrix; the
// Hadamard one flips signs, pads to the next power of two and applies the
// normalised Walsh-Hadamard transform. Rotation and reconstruction run in
// single precision; reconstructions are handed out widened to double.
//
// The fields are public and in the order of the stored form: the quantizer
// file writes and reads them one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mivo {

// Indices are u16, so a codebook may have at most this many levels.
inline constexpr uint64_t kMaxCodebookLevels = 65536;

struct MseQuantizer {
  uint64_t d = 0;  // length of the input vectors
  uint64_t n = 0;  // coded dimension: d (dense) or next_pow2(d) (Hadamard)
  uint64_t b = 0;  // bits per index; the codebook has 2^b levels
  // Hadamard rotation: n values of +1 or -1. Dense rotation: empty.
  std::vector<float> rotation_signs;
  // The codebook levels for (b, n), ascending, rounded to f32.
  std::vector<float> centroids;
  // Dense rotation: d*d values, row-major, M with rotate(x) = M x.
  std::optional<std::vector<float>> rotation_matrix;

  // Hadamard rotation with n = next_pow2(d) signs drawn from `seed`.
  static MseQuantizer new_srht(uint64_t d, uint64_t b, uint64_t seed);
  // Dense orthogonal rotation drawn from `seed`.
  static MseQuantizer new_dense(uint64_t d, uint64_t b, uint64_t seed);

  bool is_dense() const { return rotation_matrix.has_value(); }
  size_t levels() const { return centroids.size(); }

  // out (exactly n values) = the rotated x. The dense form reads the first
  // min(x.size(), d) values of x; the Hadamard form needs x.size() == d.
  void rotate(std::span<const float> x, std::span<float> out) const;

  // The reconstruction of n indices in the input space (d values). Fatal
  // when the count is not n or an index is not below the number of levels.
  std::vector<double> dequantize(std::span<const uint16_t> indices) const;
  void dequantize_into(std::span<const uint16_t> indices, std::span<double> out) const;

  bool operator==(const MseQuantizer&) const = default;
};

// Index of the level nearest to v among ascending `levels`; a tie goes to
// the lower index, and NaN gives 0.
uint16_t nearest_level(float v, std::span<const float> levels);

// nearest_level of every value, out[i] for values[i]; the same indices.
void nearest_levels(std::span<const float> values, std::span<const float> levels, uint16_t* out);

// The 2^bits levels for dimension `dim`, rounded to f32. Fatal when there
// would be more than kMaxCodebookLevels of them.
std::vector<float> codebook_levels_f32(uint64_t bits, uint64_t dim);

}  // namespace mivo
