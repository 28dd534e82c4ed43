// The AVX2 body of the sign distances over the IVF lists' copy. Nibble
// layouts (b <= 4): two units a step, their 16 bytes each XORed with the
// unit's query bits and masked to the top bits, the bits of each nibble
// counted by a table lookup into byte counters (low nibbles: codes 0..15,
// high nibbles: codes 16..31; one half of the register per unit), widened
// into 16-bit sums before a byte can overflow. Byte layouts (b = 8): one
// unit a step, bit 7 of each code's byte. The counts are the portable
// body's: integers, added in any order.
#include <immintrin.h>

#include <algorithm>

#include "common/platform.h"
#include "storage/ivf/ivf_probe_data.h"

namespace mivo::detail {

MIVO_TARGET_AVX2 void ivf_sign_distances_avx2(const ScanShape& s, const uint8_t* block, const uint8_t* unit_masks,
                                              uint8_t top, uint32_t* out) {
  const __m256i top_bits = _mm256_set1_epi8(static_cast<char>(top));
  const __m256i zero = _mm256_setzero_si256();
  __m256i sum_lo = zero, sum_hi = zero;  // 16-bit sums: codes 0..15, codes 16..31
  if (s.nibbles()) {
    const __m256i low4 = _mm256_set1_epi8(0x0f);
    const __m256i popcount4 = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                               0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    // At most unit_coords bits a nibble a step: the byte counters are
    // widened before 255 can be passed.
    const size_t flush_every = 255 / s.unit_coords;
    for (size_t start = 0; start < s.units; start += 2 * flush_every) {
      const size_t stop = std::min(s.units, start + 2 * flush_every);
      __m256i bytes_lo = zero, bytes_hi = zero;
      for (size_t u = start; u < stop; u += 2) {  // units: a multiple of 4
        const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + u * 16));
        const __m256i query = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(unit_masks + u * 16));
        const __m256i x = _mm256_and_si256(_mm256_xor_si256(codes, query), top_bits);
        bytes_lo = _mm256_add_epi8(bytes_lo, _mm256_shuffle_epi8(popcount4, _mm256_and_si256(x, low4)));
        bytes_hi = _mm256_add_epi8(bytes_hi,
                                   _mm256_shuffle_epi8(popcount4, _mm256_and_si256(_mm256_srli_epi16(x, 4), low4)));
      }
      // Byte i (first unit of a step) and byte 16 + i (second) both count code i.
      sum_lo = _mm256_add_epi16(sum_lo, _mm256_cvtepu8_epi16(_mm256_castsi256_si128(bytes_lo)));
      sum_lo = _mm256_add_epi16(sum_lo, _mm256_cvtepu8_epi16(_mm256_extracti128_si256(bytes_lo, 1)));
      sum_hi = _mm256_add_epi16(sum_hi, _mm256_cvtepu8_epi16(_mm256_castsi256_si128(bytes_hi)));
      sum_hi = _mm256_add_epi16(sum_hi, _mm256_cvtepu8_epi16(_mm256_extracti128_si256(bytes_hi, 1)));
    }
  } else {
    // Bytes: bit 7 of each code's byte, one unit a step.
    const __m256i one = _mm256_set1_epi8(1);
    for (size_t start = 0; start < s.units; start += 255) {
      const size_t stop = std::min(s.units, start + 255);
      __m256i bytes = zero;
      for (size_t u = start; u < stop; ++u) {
        const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + u * 32));
        const __m256i query = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(unit_masks + u * 32));
        const __m256i x = _mm256_and_si256(_mm256_xor_si256(codes, query), top_bits);
        bytes = _mm256_add_epi8(bytes, _mm256_and_si256(_mm256_srli_epi16(x, 7), one));
      }
      sum_lo = _mm256_add_epi16(sum_lo, _mm256_cvtepu8_epi16(_mm256_castsi256_si128(bytes)));
      sum_hi = _mm256_add_epi16(sum_hi, _mm256_cvtepu8_epi16(_mm256_extracti128_si256(bytes, 1)));
    }
  }
  alignas(32) uint16_t lo[16], hi[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lo), sum_lo);
  _mm256_store_si256(reinterpret_cast<__m256i*>(hi), sum_hi);
  for (size_t i = 0; i < 16; ++i) {
    out[i] = lo[i];
    out[16 + i] = hi[i];
  }
}

}  // namespace mivo::detail
