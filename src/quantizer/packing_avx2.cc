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
