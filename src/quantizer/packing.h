// Packed code indices: n indices of b bits each as a little-endian bit stream
// of ceil(n*b/8) bytes. Index i occupies stream bits i*b .. i*b + b - 1, least
// significant bit first; stream bit k is bit k % 8 of byte k / 8. Bits past
// n*b - 1 are 0. For b = 8 the stream is one byte per index; for b = 4 byte k
// holds index 2k in its low nibble and index 2k + 1 in its high nibble.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mivo {

struct ProdQuantizer;

// ceil(n*b/8).
size_t packed_indices_len(uint64_t n, uint64_t b);
// ceil(n*b/8) for the quantizer's n and MSE width.
size_t packed_indices_len(const ProdQuantizer& quantizer);

// Packs n indices with the quantizer's MSE width; fatal when indices.size()
// != n. Bits of an index at or above bit b are dropped.
std::vector<uint8_t> pack_mse_indices(const ProdQuantizer& quantizer,
                                      std::span<const uint16_t> indices);

// Writes n indices into out[0 .. n-1] and leaves the rest of out untouched.
// Fatal when packed is not ceil(n*b/8) bytes or out holds fewer than n.
void unpack_mse_indices(const ProdQuantizer& quantizer, std::span<const uint8_t> packed,
                        std::span<uint16_t> out);

// The same stream for an explicit width b in 1..16 (fatal otherwise); no
// length checks beyond that. pack_indices sets every byte of
// out[0 .. packed_indices_len(n, b) - 1], whatever it held before, and writes
// nothing past it; unpack_indices writes exactly n entries of out and reads
// nothing past the stream.
void pack_indices(std::span<const uint16_t> indices, uint64_t b, std::span<uint8_t> out);
void unpack_indices(std::span<const uint8_t> packed, uint64_t b, size_t n, uint16_t* out);

namespace detail {
// AVX2 b = 4 decoder: 32 indices per 16 bytes; handles floor(n/32)*32
// indices and returns how many it wrote. Only call when use_avx2() is true.
size_t unpack4_avx2(const uint8_t* packed, size_t n, uint16_t* out);
// AVX2 decoder for b = 1..7: 16 indices per step while a step's 16-byte reads
// stay inside the ceil(n*b/8)-byte stream; returns how many indices it wrote
// (a multiple of 16; 0 for other widths). Only call when use_avx2() is true.
size_t unpack_narrow_avx2(const uint8_t* packed, uint64_t b, size_t n, uint16_t* out);
// AVX2 encoder for b = 1..7: 16 indices per step into the first bytes of the
// ceil(n*b/8)-byte stream, never storing past it; returns how many indices it
// packed (a multiple of 16; 0 for other widths). Only call when use_avx2().
size_t pack_narrow_avx2(const uint16_t* indices, uint64_t b, size_t n, uint8_t* out);
}  // namespace detail

}  // namespace mivo
