// The kernels behind score_ip_packed, score_ip_encoded and
// score_ip_packed_batch, and the tables the dispatcher picks them from.
// Internal to the quantizer and its tests and benchmarks.
//
// Every f32 kernel takes e = f32(gamma) * qjl_factor, already computed, and
// returns the estimate in f32; the caller widens it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quantizer/query.h"

namespace mivo::detail {

using PackedF32Kernel = float (*)(const PreparedQuery& prepared, const uint8_t* packed,
                                  const uint8_t* signs, size_t sign_len, float e);
using PackedI16Kernel = float (*)(const PreparedQuery& prepared, const uint8_t* packed);
using EncodedKernel = float (*)(const PreparedQuery& prepared, const uint16_t* indices,
                                const uint8_t* signs, size_t sign_len, float e);
// Scores out_len consecutive records (see score_ip_packed_batch).
using BatchKernel = void (*)(const PreparedQuery& prepared, const uint8_t* records, size_t stride,
                             const PackedCodeLayout& layout, double* out, size_t out_len);

// The accelerated kernels, one per MSE width 1..8 (entry b - 1). Only call them
// when use_avx2() is true.
struct Avx2ScoreKernels {
  std::array<PackedF32Kernel, 8> packed_f32;  // score_packed_f32_b<1..8>
  std::array<PackedI16Kernel, 8> packed_i16;  // score_packed_i16_b<1..8>
  std::array<BatchKernel, 8> batch_f32;
  std::array<BatchKernel, 8> batch_i16;
  EncodedKernel encoded;  // lane order over unpacked indices
};
const Avx2ScoreKernels& avx2_score_kernels();

// Fills out (lut.size() entries) with lut in units of the returned scale:
// max|lut| / 32767 (NaN skipped), or 1 when that maximum is 0. Entries are
// rounded half away from zero and clamped to i16; NaN becomes 0.
float lut_to_i16(std::span<const float> lut, int16_t* out);

// Layout of PreparedQuery::lut_shuffle_tables for B-bit indices, B in 1, 2,
// 4. The packed code is read in chunks of 32 bytes (256 / B coordinates).
// Byte r (0..15) of chunk c holds the 8 / B coordinates
// c * 256 / B + 8r / B + u, u = 0 .. 8/B - 1, index u at bits B*u; byte 16 + r
// holds those of c * 256 / B + 8 (16 + r) / B + u. For each (c, r, u) the tables
// hold 64 bytes, a 16-entry byte table per 128-bit half (entries past 2^B are
// 0):
//   [0, 32)   low bytes of the entries: half 0 for byte r, half 1 for byte 16 + r
//   [32, 64)  high bytes XOR 0x80 (high byte + 128) of the same entries
// Only whole chunks are laid out: floor(n * B / 256) * 8192 / B bytes.
constexpr size_t shuffle_chunk_coords(int bits) { return 256 / static_cast<size_t>(bits); }
constexpr size_t shuffle_chunk_bytes(int bits) { return 8192 / static_cast<size_t>(bits); }
void build_shuffle_tables(const int16_t* lut_i16, size_t n, int bits, KernelVector<uint8_t>& out);

// PreparedQuery::lut_f32_planes: for coordinate j, 64 bytes at 64 j; byte
// 16 q + l is byte q (little-endian) of lut[j * k + l] for l < k, 0 beyond.
void build_f32_planes(const float* lut, size_t n, size_t k, KernelVector<uint8_t>& out);

// Sequential order over unpacked indices; the reference for every other road.
float score_encoded_portable(const PreparedQuery& prepared, const uint16_t* indices,
                             const uint8_t* signs, size_t sign_len, float e);

}  // namespace mivo::detail
