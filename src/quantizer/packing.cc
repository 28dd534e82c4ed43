#include "quantizer/packing.h"

#include <string>

#include "common/cpu_features.h"
#include "common/error.h"
#include "quantizer/prod.h"

namespace mivo {

size_t packed_indices_len(uint64_t n, uint64_t b) {
  return static_cast<size_t>((n * b + 7) / 8);
}

size_t packed_indices_len(const ProdQuantizer& quantizer) {
  return packed_indices_len(quantizer.n, quantizer.mse_quantizer.b);
}

void pack_indices(std::span<const uint16_t> indices, uint64_t b, std::span<uint8_t> out) {
  if (b == 8) {
    for (size_t i = 0; i < indices.size(); ++i) out[i] = static_cast<uint8_t>(indices[i]);
    return;
  }
  const uint32_t mask = b >= 16 ? 0xffffu : ((1u << b) - 1u);
  uint64_t bit = 0;
  for (const uint16_t index : indices) {
    // Up to 16 value bits starting anywhere in a byte span at most 3 bytes.
    uint32_t v = (index & mask) << (bit % 8);
    size_t byte = static_cast<size_t>(bit / 8);
    while (v != 0) {
      out[byte++] |= static_cast<uint8_t>(v & 0xffu);
      v >>= 8;
    }
    bit += b;
  }
}

namespace {

void unpack_general(const uint8_t* packed, uint64_t b, size_t first, size_t n, uint16_t* out) {
  const uint32_t mask = b >= 16 ? 0xffffu : ((1u << b) - 1u);
  const size_t bytes = packed_indices_len(n, b);
  for (size_t i = first; i < n; ++i) {
    const uint64_t bit = static_cast<uint64_t>(i) * b;
    const size_t byte = static_cast<size_t>(bit / 8);
    const unsigned shift = static_cast<unsigned>(bit % 8);
    // Gather only the bytes the index spans, never reading past the stream.
    const size_t span = (shift + b + 7) / 8;
    uint32_t v = 0;
    for (size_t k = 0; k < span && byte + k < bytes; ++k) {
      v |= static_cast<uint32_t>(packed[byte + k]) << (8 * k);
    }
    out[i] = static_cast<uint16_t>((v >> shift) & mask);
  }
}

}  // namespace

void unpack_indices(std::span<const uint8_t> packed, uint64_t b, size_t n, uint16_t* out) {
  if (b == 8) {
    for (size_t i = 0; i < n; ++i) out[i] = packed[i];
    return;
  }
  size_t done = 0;
  if (b == 4 && n >= 32 && use_avx2()) done = detail::unpack4_avx2(packed.data(), n, out);
  unpack_general(packed.data(), b, done, n, out);
}

std::vector<uint8_t> pack_mse_indices(const ProdQuantizer& quantizer,
                                      std::span<const uint16_t> indices) {
  if (indices.size() != quantizer.n) {
    fatal("pack_mse_indices: indices.len() must equal quantizer.n (" +
          std::to_string(quantizer.n) + ")");
  }
  const uint64_t b = quantizer.mse_quantizer.b;
  std::vector<uint8_t> out(packed_indices_len(quantizer.n, b), 0);
  pack_indices(indices, b, out);
  return out;
}

void unpack_mse_indices(const ProdQuantizer& quantizer, std::span<const uint8_t> packed,
                        std::span<uint16_t> out) {
  const uint64_t b = quantizer.mse_quantizer.b;
  const size_t expected = packed_indices_len(quantizer.n, b);
  if (packed.size() != expected) {
    fatal("unpack_mse_indices: packed.len() must equal ceil(n*b/8) (" + std::to_string(expected) +
          ")");
  }
  if (out.size() < quantizer.n) {
    fatal("unpack_mse_indices: out.len() must be at least quantizer.n (" +
          std::to_string(quantizer.n) + ")");
  }
  unpack_indices(packed, b, static_cast<size_t>(quantizer.n), out.data());
}

}  // namespace mivo
