#include <immintrin.h>

#include "common/platform.h"
#include "quantizer/packing.h"

namespace mivo::detail {

// Each 16 packed bytes hold 32 four-bit indices: byte k gives index 2k (low
// nibble) and 2k + 1 (high nibble). Interleaving the nibbles restores index
// order, and widening to u16 gives the output.
MIVO_TARGET_AVX2 size_t unpack4_avx2(const uint8_t* packed, size_t n, uint16_t* out) {
  const __m128i low_mask = _mm_set1_epi8(0x0f);
  const size_t groups = n / 32;
  for (size_t g = 0; g < groups; ++g) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + 16 * g));
    const __m128i lo = _mm_and_si128(bytes, low_mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_mask);
    const __m128i first = _mm_unpacklo_epi8(lo, hi);   // indices 0..15
    const __m128i second = _mm_unpackhi_epi8(lo, hi);  // indices 16..31
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * g), _mm256_cvtepu8_epi16(first));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * g + 16),
                        _mm256_cvtepu8_epi16(second));
  }
  return groups * 32;
}

}  // namespace mivo::detail

namespace mivo::detail {

namespace {

// Per-lane constants of the narrow decoder for width B: index j of a group
// sits at bit j*B, i.e. in the two bytes starting at byte j*B/8, shifted up by
// s = j*B % 8. The shuffle puts those two bytes into 16-bit lane j; the
// multiplier 2^(8-s) lifts the index to bits 8..8+B-1 (bits above fall off
// the top), so a shift right by 8 and the mask leave it alone.
template <unsigned B>
struct NarrowConstants {
  alignas(32) uint8_t shuffle[32];
  alignas(32) uint16_t multiplier[16];
  constexpr NarrowConstants() : shuffle{}, multiplier{} {
    for (unsigned j = 0; j < 8; ++j) {
      const unsigned byte = j * B / 8, shift = j * B % 8;
      for (unsigned half = 0; half < 2; ++half) {
        shuffle[16 * half + 2 * j] = static_cast<uint8_t>(byte);
        shuffle[16 * half + 2 * j + 1] = static_cast<uint8_t>(byte + 1);
        multiplier[8 * half + j] = static_cast<uint16_t>(1u << (8 - shift));
      }
    }
  }
};

template <unsigned B>
constexpr NarrowConstants<B> kNarrow{};

// Two groups of eight indices (2*B bytes) per step: the low 128-bit lane
// decodes the first group, the high lane the second.
template <unsigned B>
MIVO_TARGET_AVX2 size_t unpack_narrow(const uint8_t* packed, size_t bytes, size_t n,
                                      uint16_t* out) {
  static_assert(B >= 1 && B <= 7);
  const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(kNarrow<B>.shuffle));
  const __m256i multiplier =
      _mm256_load_si256(reinterpret_cast<const __m256i*>(kNarrow<B>.multiplier));
  const __m256i mask = _mm256_set1_epi16(static_cast<short>((1u << B) - 1u));
  size_t k = 0;
  // Each step reads 16 bytes at its second group's start; stop while that
  // stays inside the stream.
  for (; 16 * (k + 1) <= n && 2 * k * B + B + 16 <= bytes; ++k) {
    const uint8_t* p = packed + 2 * k * B;
    const __m256i raw = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + B)), 1);
    const __m256i pairs = _mm256_shuffle_epi8(raw, shuffle);
    const __m256i lifted = _mm256_mullo_epi16(pairs, multiplier);
    const __m256i v = _mm256_and_si256(_mm256_srli_epi16(lifted, 8), mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * k), v);
  }
  return 16 * k;
}

// The reverse, also two groups per step. Bits of different indices never
// overlap, so adding is or-ing: one multiply-add joins index pairs into
// 2B-bit values in 32-bit lanes, a shift joins those into 4B-bit values in
// 64-bit lanes, and a second shift joins the two halves of each 128-bit lane
// into the group's 8B bits (at most 56, so one 64-bit word).
template <unsigned B>
MIVO_TARGET_AVX2 size_t pack_narrow(const uint16_t* in, size_t bytes, size_t n, uint8_t* out) {
  static_assert(B >= 1 && B <= 7);
  const __m256i mask = _mm256_set1_epi16(static_cast<short>((1u << B) - 1u));
  const __m256i pair = _mm256_set1_epi32(static_cast<int>((1u << B) << 16 | 1u));
  const __m256i low32 = _mm256_set1_epi64x(0xffffffffLL);
  size_t k = 0;
  // Each step stores 8 bytes at its second group's start; the bytes past that
  // group are zeros the next step overwrites, and none may lie past the
  // stream.
  for (; 16 * (k + 1) <= n && 2 * k * B + B + 8 <= bytes; ++k) {
    const __m256i v = _mm256_and_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16 * k)), mask);
    const __m256i pairs = _mm256_madd_epi16(v, pair);
    const __m256i quads =
        _mm256_or_si256(_mm256_and_si256(pairs, low32), _mm256_srli_epi64(pairs, 32 - 2 * B));
    const __m256i groups =
        _mm256_or_si256(quads, _mm256_slli_epi64(_mm256_srli_si256(quads, 8), 4 * B));
    uint8_t* p = out + 2 * k * B;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(groups));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + B), _mm256_extracti128_si256(groups, 1));
  }
  return 16 * k;
}

}  // namespace

MIVO_TARGET_AVX2 size_t pack_narrow_avx2(const uint16_t* in, uint64_t b, size_t n, uint8_t* out) {
  const size_t bytes = static_cast<size_t>((n * b + 7) / 8);
  switch (b) {
    case 1: return pack_narrow<1>(in, bytes, n, out);
    case 2: return pack_narrow<2>(in, bytes, n, out);
    case 3: return pack_narrow<3>(in, bytes, n, out);
    case 4: return pack_narrow<4>(in, bytes, n, out);
    case 5: return pack_narrow<5>(in, bytes, n, out);
    case 6: return pack_narrow<6>(in, bytes, n, out);
    case 7: return pack_narrow<7>(in, bytes, n, out);
    default: return 0;
  }
}

MIVO_TARGET_AVX2 size_t unpack_narrow_avx2(const uint8_t* packed, uint64_t b, size_t n,
                                           uint16_t* out) {
  const size_t bytes = static_cast<size_t>((n * b + 7) / 8);
  switch (b) {
    case 1: return unpack_narrow<1>(packed, bytes, n, out);
    case 2: return unpack_narrow<2>(packed, bytes, n, out);
    case 3: return unpack_narrow<3>(packed, bytes, n, out);
    case 4: return unpack_narrow<4>(packed, bytes, n, out);
    case 5: return unpack_narrow<5>(packed, bytes, n, out);
    case 6: return unpack_narrow<6>(packed, bytes, n, out);
    case 7: return unpack_narrow<7>(packed, bytes, n, out);
    default: return 0;
  }
}

}  // namespace mivo::detail
