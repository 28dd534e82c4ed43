#include "quantizer/packing.h"

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "common/cpu_features.h"
#include "common/error.h"
#include "common/platform.h"
#include "quantizer/prod.h"

namespace mivo {

size_t packed_indices_len(uint64_t n, uint64_t b) {
  return static_cast<size_t>((n * b + 7) / 8);
}

size_t packed_indices_len(const ProdQuantizer& quantizer) {
  return packed_indices_len(quantizer.n, quantizer.mse_quantizer.b);
}

namespace {

// Eight b-bit indices fill exactly b bytes, so the stream is a sequence of
// b-byte groups. Each coder below handles one group in registers: the group's
// bits are assembled in (or taken from) a 128-bit little-endian word held as
// two u64 halves, with every shift a compile-time constant for its width.
constexpr size_t kGroup = 8;

template <size_t Len>
MIVO_ALWAYS_INLINE uint64_t load_le(const uint8_t* p) {
  static_assert(Len <= 8);
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v = 0;
    std::memcpy(&v, p, Len);
    return v;
  } else {
    uint64_t v = 0;
    for (size_t k = 0; k < Len; ++k) v |= uint64_t{p[k]} << (8 * k);
    return v;
  }
}

template <size_t Len>
MIVO_ALWAYS_INLINE void store_le(uint8_t* p, uint64_t v) {
  static_assert(Len <= 8);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, Len);
  } else {
    for (size_t k = 0; k < Len; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
  }
}

// The group's b bytes as low and high words; `Wide` loads 8 bytes per word
// when the caller knows they are inside the stream (the extra bytes belong to
// the next group and are masked away).
template <unsigned B, bool Wide>
MIVO_ALWAYS_INLINE void load_group(const uint8_t* p, uint64_t& lo, uint64_t& hi) {
  if constexpr (B <= 8) {
    lo = load_le<Wide ? 8 : B>(p);
    hi = 0;
  } else {
    lo = load_le<8>(p);
    hi = load_le<Wide ? 8 : B - 8>(p + 8);
  }
}

template <unsigned B, bool Wide>
MIVO_ALWAYS_INLINE void store_group(uint8_t* p, uint64_t lo, uint64_t hi) {
  if constexpr (B <= 8) {
    store_le<Wide ? 8 : B>(p, lo);
  } else {
    store_le<8>(p, lo);
    store_le<Wide ? 8 : B - 8>(p + 8, hi);
  }
}

template <unsigned B, size_t J>
MIVO_ALWAYS_INLINE uint16_t take(uint64_t lo, uint64_t hi) {
  constexpr uint64_t kMask = (uint64_t{1} << B) - 1;
  constexpr size_t kAt = J * B;
  if constexpr (kAt + B <= 64) {
    return static_cast<uint16_t>((lo >> kAt) & kMask);
  } else if constexpr (kAt >= 64) {
    return static_cast<uint16_t>((hi >> (kAt - 64)) & kMask);
  } else {
    return static_cast<uint16_t>(((lo >> kAt) | (hi << (64 - kAt))) & kMask);
  }
}

template <unsigned B, size_t J>
MIVO_ALWAYS_INLINE void put(uint64_t& lo, uint64_t& hi, uint16_t index) {
  constexpr uint64_t kMask = (uint64_t{1} << B) - 1;
  constexpr size_t kAt = J * B;
  const uint64_t v = index & kMask;
  if constexpr (kAt + B <= 64) {
    lo |= v << kAt;
  } else if constexpr (kAt >= 64) {
    hi |= v << (kAt - 64);
  } else {
    lo |= v << kAt;
    hi |= v >> (64 - kAt);
  }
}

// Four indices per 64-bit store: half the store traffic of one store each.
template <unsigned B, size_t... J>
MIVO_ALWAYS_INLINE void decode_group(uint64_t lo, uint64_t hi, uint16_t* out,
                                     std::index_sequence<J...>) {
  uint64_t w[2] = {0, 0};
  ((w[J / 4] |= uint64_t{take<B, J>(lo, hi)} << (16 * (J % 4))), ...);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, w, sizeof(w));
  } else {
    ((out[J] = take<B, J>(lo, hi)), ...);
  }
}

template <unsigned B, size_t... J>
MIVO_ALWAYS_INLINE void encode_group(const uint16_t* in, uint64_t& lo, uint64_t& hi,
                                     std::index_sequence<J...>) {
  lo = 0;
  hi = 0;
  (put<B, J>(lo, hi, in[J]), ...);
}

using Seq = std::make_index_sequence<kGroup>;

// Packs indices first .. n-1 (first a multiple of 8) into their bytes of the
// packed_indices_len(n, B)-byte stream at out.
template <unsigned B>
void pack_fixed(const uint16_t* in, size_t first, size_t n, uint8_t* out) {
  const size_t groups = n / kGroup;
  const size_t bytes = packed_indices_len(n, B);
  uint64_t lo, hi;
  size_t g = first / kGroup;
  // Full-word stores spill zeros into the next group's bytes, which that
  // group then overwrites; only groups with 8 bytes of slack after their
  // last word take this road, so nothing lands past the stream.
  for (; g < groups && (g + 1) * B + (B <= 8 ? 8 - B : 16 - B) <= bytes; ++g) {
    encode_group<B>(in + g * kGroup, lo, hi, Seq{});
    store_group<B, true>(out + g * B, lo, hi);
  }
  for (; g < groups; ++g) {
    encode_group<B>(in + g * kGroup, lo, hi, Seq{});
    store_group<B, false>(out + g * B, lo, hi);
  }
  const size_t rest = n - groups * kGroup;
  if (rest != 0) {
    // Zero padding indices give zero padding bits.
    uint16_t tail[kGroup] = {};
    std::memcpy(tail, in + groups * kGroup, rest * sizeof(uint16_t));
    uint8_t buf[16];
    encode_group<B>(tail, lo, hi, Seq{});
    store_group<B, false>(buf, lo, hi);
    std::memcpy(out + groups * B, buf, bytes - groups * B);
  }
}

// Writes indices first .. n-1 (first a multiple of 8) from the
// packed_indices_len(n, B) bytes at packed.
template <unsigned B>
void unpack_fixed(const uint8_t* packed, size_t first, size_t n, uint16_t* out) {
  const size_t groups = n / kGroup;
  const size_t bytes = packed_indices_len(n, B);
  uint64_t lo, hi;
  size_t g = first / kGroup;
  for (; g < groups && (g + 1) * B + (B <= 8 ? 8 - B : 16 - B) <= bytes; ++g) {
    load_group<B, true>(packed + g * B, lo, hi);
    decode_group<B>(lo, hi, out + g * kGroup, Seq{});
  }
  for (; g < groups; ++g) {
    load_group<B, false>(packed + g * B, lo, hi);
    decode_group<B>(lo, hi, out + g * kGroup, Seq{});
  }
  const size_t rest = n - groups * kGroup;
  if (rest != 0) {
    uint8_t buf[16] = {};
    std::memcpy(buf, packed + groups * B, bytes - groups * B);
    uint16_t tail[kGroup];
    load_group<B, false>(buf, lo, hi);
    decode_group<B>(lo, hi, tail, Seq{});
    std::memcpy(out + groups * kGroup, tail, rest * sizeof(uint16_t));
  }
}

using PackFn = void (*)(const uint16_t*, size_t, size_t, uint8_t*);
using UnpackFn = void (*)(const uint8_t*, size_t, size_t, uint16_t*);

template <size_t... W>
constexpr std::array<PackFn, sizeof...(W)> pack_table(std::index_sequence<W...>) {
  return {&pack_fixed<W + 1>...};
}
template <size_t... W>
constexpr std::array<UnpackFn, sizeof...(W)> unpack_table(std::index_sequence<W...>) {
  return {&unpack_fixed<W + 1>...};
}

// Indexed by b - 1.
constexpr auto kPack = pack_table(std::make_index_sequence<16>{});
constexpr auto kUnpack = unpack_table(std::make_index_sequence<16>{});

}  // namespace

void pack_indices(std::span<const uint16_t> indices, uint64_t b, std::span<uint8_t> out) {
  MIVO_CHECK(b >= 1 && b <= 16, "pack_indices: b must be in 1..16");
  if (b == 8) {
    // One byte per index: a narrowing copy the compiler vectorizes.
    uint8_t* MIVO_RESTRICT dst = out.data();
    const uint16_t* MIVO_RESTRICT src = indices.data();
    for (size_t i = 0; i < indices.size(); ++i) dst[i] = static_cast<uint8_t>(src[i]);
    return;
  }
  size_t done = 0;
  if (b < 8 && use_avx2()) {
    done = detail::pack_narrow_avx2(indices.data(), b, indices.size(), out.data());
  }
  kPack[b - 1](indices.data(), done, indices.size(), out.data());
}

void unpack_indices(std::span<const uint8_t> packed, uint64_t b, size_t n, uint16_t* out) {
  MIVO_CHECK(b >= 1 && b <= 16, "unpack_indices: b must be in 1..16");
  if (b == 8) {
    const uint8_t* MIVO_RESTRICT src = packed.data();
    uint16_t* MIVO_RESTRICT dst = out;
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    return;
  }
  size_t done = 0;
  if (b < 8 && use_avx2()) {
    done = b == 4 ? detail::unpack4_avx2(packed.data(), n, out)
                  : detail::unpack_narrow_avx2(packed.data(), b, n, out);
  }
  kUnpack[b - 1](packed.data(), done, n, out);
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
