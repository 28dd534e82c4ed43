// The kernels behind score_ip_packed, score_ip_encoded and
// score_ip_packed_batch, and the tables the dispatcher picks them from.
// Internal to the quantizer and its tests and benchmarks.
//
// Every f32 kernel takes e = f32(gamma) * qjl_factor, already computed, and
// returns the estimate in f32; the caller widens it.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/cpu_features.h"
#include "quantizer/query.h"

namespace mivo::detail {

using PackedF32Kernel = float (*)(const PreparedQuery& prepared, const uint8_t* packed,
                                  const uint8_t* signs, size_t sign_len, float e);
using PackedI16Kernel = float (*)(const PreparedQuery& prepared, const uint8_t* packed);
using EncodedKernel = float (*)(const PreparedQuery& prepared, const uint16_t* indices,
                                const uint8_t* signs, size_t sign_len, float e);
// Scores out_len consecutive records (see score_ip_packed_batch).
using BatchKernel = void (*)(const PreparedQuery& prepared, const uint8_t* records, size_t stride,
                             const CodeRecordLayout& layout, double* out, size_t out_len);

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

// The AVX-512 one-code kernels that exist (null entries: the width keeps its
// AVX2 kernel). Null when the processor lacks the level.
struct Avx512ScoreKernels {
  std::array<PackedI16Kernel, 8> packed_i16;  // score_packed_i16_b<1..8>
};
const Avx512ScoreKernels* avx512_score_kernels();

// Fills out (lut.size() entries) with lut in units of the returned scale:
// max|lut| / 32767 (NaN skipped), or 1 when that maximum is 0. Entries are
// rounded half away from zero and clamped to i16; NaN becomes 0. The factor
// the entries were multiplied by (1 / scale, computed as 32767 / max|lut|) goes
// to *inv_scale when given; *unclamped (when given) tells whether every
// scaled entry was below 32767.5 in magnitude, so that no entry was clamped
// or NaN.
float lut_to_i16(std::span<const float> lut, int16_t* out, float* inv_scale = nullptr,
                 bool* unclamped = nullptr);

// lut_to_i16's scale, inverse and unclamped flag for a table whose largest
// |entry| that is not NaN is max_abs, and which holds a NaN when any_nan.
struct I16Scale {
  float scale = 1.0f;
  float inv = 1.0f;
  bool unclamped = false;
};
I16Scale i16_scale_of(float max_abs, bool any_nan);

// PreparedQuery::lut_f32_planes: for coordinate j, 64 bytes at 64 j; byte
// 16 q + l is byte q (little-endian) of lut[j * k + l] for l < k, 0 beyond.
void build_f32_planes(const float* lut, size_t n, size_t k, KernelVector<uint8_t>& out);
// PreparedQuery::lut_i16_planes, built for tables of up to this many levels
// (index bit 7, which makes a byte shuffle yield 0, stays clear).
constexpr size_t kMaxI16PlaneLevels = 128;
// Bytes per coordinate of lut_i16_planes: two planes of the table's levels
// rounded up to a whole number of 16-byte shuffle tables.
constexpr size_t i16_plane_bytes(size_t k) { return 2 * 16 * ((k + 15) / 16); }
// For coordinate j, i16_plane_bytes(k) bytes from i16_plane_bytes(k) j: the
// low plane, then the high plane, each half of them. Byte l of the low plane
// is the low byte of lut_i16[j * k + l], byte l of the high plane its high
// byte XOR 0x80 (the high byte + 128, so both planes are unsigned), for
// l < k; 0 beyond.
void build_i16_planes(const int16_t* lut_i16, size_t n, size_t k, KernelVector<uint8_t>& out);

// ---- Without the tables (PreparedQuery::table_free, table_free.cc) ----------

// The orders of the table roads: sequential (score_encoded_portable), lanes
// (the AVX2 f32 kernels and score_ip_encoded on AVX2) and integer (the 16-bit
// kernels: f32(exact sum of lut_i16) * lut_scale; signs and e unread).
enum class FreeRoad : uint8_t { sequential, lanes, integer };

// What the road returns for the code with the table built, bit for bit, with
// every entry formed from rotated and centroids instead: the AVX2 body for
// the lane and integer roads when the processor has it, else the portable
// twin (the reference).
float score_table_free(FreeRoad road, const PreparedQuery& prepared, const uint16_t* indices,
                       const uint8_t* signs, size_t sign_len, float e);
float score_table_free_portable(FreeRoad road, const PreparedQuery& prepared, const uint16_t* indices,
                                const uint8_t* signs, size_t sign_len, float e);
// Only call when use_avx2() holds.
float score_table_free_avx2(FreeRoad road, const PreparedQuery& prepared, const uint16_t* indices,
                            const uint8_t* signs, size_t sign_len, float e);

// lut_i16's value for the f32 entry v, as lut_to_i16 forms it: with
// `unclamped` (no entry of the query reaches 32767.5 in magnitude, none is
// NaN) the truncation form of scale_round_i16_portable, else roundf,
// clamped, NaN to 0; the two agree wherever the first applies.
inline int32_t lut_i16_entry(float v, float inv, bool unclamped) {
  const float y = v * inv;
  if (unclamped) {
    int t = static_cast<int>(y);
    const float frac = y - static_cast<float>(t);
    t += (frac >= 0.5f) - (frac <= -0.5f);
    return t;
  }
  const float scaled = std::roundf(y);
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  if (std::isnan(scaled)) return 0;
  return static_cast<int32_t>(scaled);
}

// The sign term of the lane order, added to the table sum s (as
// score_ip_packed's AVX2 kernels form it): full sign bytes into eight lanes,
// where adding +-p is the fused multiply-add by +-1 exactly; the partial last
// byte summed on its own and added to s times e; then s + e * (the lanes left
// to right).
float finish_sign_lanes(float s, const float* projected, size_t n, const uint8_t* signs, size_t sign_len,
                        float e);

// The sign sum of the sequential order: +-projected[i] for every bit below n,
// in bit order. Bits at or past n, and bytes past the n-th bit, contribute
// nothing.
float sign_sum_sequential(const float* projected, size_t n, const uint8_t* signs, size_t sign_len);

// max_abs_skipping_nan over the n x k table rotated[j] * centroids[c],
// without building it: O(n + k).
float table_free_max_abs(std::span<const float> rotated, std::span<const float> centroids,
                         bool* any_nan);

// Sequential order over unpacked indices; the reference for every other road.
// A table-free query is scored in the same order without the table.
float score_encoded_portable(const PreparedQuery& prepared, const uint16_t* indices,
                             const uint8_t* signs, size_t sign_len, float e);

}  // namespace mivo::detail
