// Randomized Hadamard rotation: flip signs by a fixed random ±1 vector, pad
// with zeros to the next power of two n, apply the unnormalised fast
// Walsh-Hadamard transform and scale by 1/sqrt(n). Single precision.
//
// Length contracts are invariants of the callers; a violation is fatal.
#pragma once

#include <cstddef>
#include <span>

namespace mivo {

// Smallest power of two >= d; 1 for d = 0 and d = 1.
size_t next_pow2(size_t d);

// In-place unnormalised Walsh-Hadamard transform. The length must be a power
// of two (0 and 1 leave the data unchanged). Uses the AVX2 twin when available;
// both give identical bits.
void fwht(std::span<float> values);
void fwht_portable(std::span<float> values);

// out (exactly next_pow2(x.size()) values) = (1/sqrt(n)) * H * D * x_padded.
// Only the first n entries of `signs` are read.
void hadamard_rotate(std::span<const float> x, std::span<const float> signs, std::span<float> out);

// The inverse: out.size() fixes d; y holds exactly next_pow2(d) values.
// Uses a per-thread scratch buffer that grows as needed and is never shrunk.
void hadamard_rotate_inverse(std::span<const float> y, std::span<const float> signs,
                             std::span<float> out);

namespace detail {
// AVX2 twins; only call when use_avx2() is true.
void fwht_avx2(float* v, size_t n);
void scale_avx2(float* v, size_t n, float s);
}  // namespace detail

}  // namespace mivo
