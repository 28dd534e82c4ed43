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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace mivo {

class ColumnPanels;

namespace detail {

// The dense rotation matrix copied into column panels (matvec.h), which the
// rotation of one vector streams once from front to back with the bits of
// the row-by-row product. The copy is in bf16 when every entry is a bf16
// value (as after the matrix is read back from its stored form): half the
// matrix's size. Otherwise it is in f32, its size again, and only made for
// matrices of at most kMaxF32PanelBytes: a larger one streams from the
// last-level cache about as slowly as the matrix itself (no gain measured
// at d = 1536), so the rotation keeps the row-by-row product there.
// Made by the first rotation and kept while the quantizer lives; safe to
// reach from any number of threads. It belongs to one quantizer object: a
// copy or an assignment starts without one, and any two compare equal.
class RotationPanelsCache {
 public:
  RotationPanelsCache() noexcept;
  RotationPanelsCache(const RotationPanelsCache&) noexcept;
  RotationPanelsCache& operator=(const RotationPanelsCache&);
  ~RotationPanelsCache();
  bool operator==(const RotationPanelsCache&) const { return true; }

  static constexpr size_t kMaxF32PanelBytes = size_t{4} << 20;

  // The panels of the row-major d x d `matrix`, made on first use, or null
  // when the matrix gets none (see above). The matrix is not supposed to
  // change after that; a copy that no longer matches it (another buffer or
  // size, or other bits at one of a few sampled entries) is replaced.
  const ColumnPanels* get(const std::vector<float>& matrix, size_t d) const;
  // Bytes of the current copy; 0 before the first rotation or without one.
  size_t memory_bytes() const;

 private:
  struct Entry;
  mutable std::atomic<const Entry*> current_{nullptr};
  mutable std::mutex mutex_;
  // Every copy made, so that a replaced one stays valid for a thread still
  // reading it.
  mutable std::vector<std::unique_ptr<const Entry>> made_;
};

}  // namespace detail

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
  // Not part of the stored form: the dense rotation's copy for rotate().
  detail::RotationPanelsCache rotation_panels;

  // Hadamard rotation with n = next_pow2(d) signs drawn from `seed`.
  static MseQuantizer new_srht(uint64_t d, uint64_t b, uint64_t seed);
  // Dense orthogonal rotation drawn from `seed`.
  static MseQuantizer new_dense(uint64_t d, uint64_t b, uint64_t seed);

  bool is_dense() const { return rotation_matrix.has_value(); }
  size_t levels() const { return centroids.size(); }

  // out (exactly n values) = the rotated x. The dense form reads the first
  // min(x.size(), d) values of x; the Hadamard form needs x.size() == d.
  // The dense form has the bits of matvec_in_order over rotation_matrix; it
  // reads the matrix through rotation_panels, made by the first call, when
  // there is such a copy.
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
