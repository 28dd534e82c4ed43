// The AVX2 gather of 4- and 8-bit codes into a scan block: the records'
// packed bytes are transposed 32 bytes at a time, 16 records by 16 bytes
// per 128-bit half (four rounds of byte, word, dword and qword
// interleaves), so that one register then holds byte t of 16 records. With
// 4 bits the low and high nibbles of records 0..15 and 16..31 then pair into
// the units of coordinates 2t and 2t + 1; with 8 bits, and for the sign
// bytes of normal mode, the two halves are the 32 bytes of row t.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "common/platform.h"
#include "quantizer/gather_scan.h"

namespace mivo::detail {
namespace {

constexpr size_t kCodes = ScanShape::kBlockCodes;

// Bytes [off, off + 32) of each of 16 rows (a row past `count` reads as
// zeros; bytes past `len` of a row too), transposed per 128-bit half: on
// return r[t] holds byte off + t of the 16 rows in its low half and byte
// off + 16 + t in its high half.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void load_transposed(const uint8_t* const* rows, size_t count,
                                                         size_t base, size_t off, size_t len,
                                                         __m256i* r) {
  const size_t take = std::min<size_t>(32, len - off);
  for (size_t i = 0; i < 16; ++i) {
    if (i >= count) {
      r[i] = _mm256_setzero_si256();
    } else if (take == 32) {
      r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[i] + base + off));
    } else {
      alignas(32) uint8_t tmp[32] = {};
      std::memcpy(tmp, rows[i] + base + off, take);
      r[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(tmp));
    }
  }
  __m256i s1[16], s2[16], s3[16];
  // s1[2g + h]: rows 2g, 2g + 1, bytes 8h .. 8h + 7, as 16-bit pairs.
  for (int g = 0; g < 8; ++g) {
    s1[2 * g] = _mm256_unpacklo_epi8(r[2 * g], r[2 * g + 1]);
    s1[2 * g + 1] = _mm256_unpackhi_epi8(r[2 * g], r[2 * g + 1]);
  }
  // s2[4q + c]: rows 4q .. 4q + 3, bytes 4c .. 4c + 3, as 32-bit quads.
  for (int q = 0; q < 4; ++q) {
    for (int h = 0; h < 2; ++h) {
      s2[4 * q + 2 * h] = _mm256_unpacklo_epi16(s1[4 * q + h], s1[4 * q + 2 + h]);
      s2[4 * q + 2 * h + 1] = _mm256_unpackhi_epi16(s1[4 * q + h], s1[4 * q + 2 + h]);
    }
  }
  // s3[8o + e]: rows 8o .. 8o + 7, bytes 2e and 2e + 1, as 64-bit octets.
  for (int o = 0; o < 2; ++o) {
    for (int c = 0; c < 4; ++c) {
      s3[8 * o + 2 * c] = _mm256_unpacklo_epi32(s2[8 * o + c], s2[8 * o + 4 + c]);
      s3[8 * o + 2 * c + 1] = _mm256_unpackhi_epi32(s2[8 * o + c], s2[8 * o + 4 + c]);
    }
  }
  // r[t]: the 16 rows' byte t.
  for (int e = 0; e < 8; ++e) {
    r[2 * e] = _mm256_unpacklo_epi64(s3[e], s3[8 + e]);
    r[2 * e + 1] = _mm256_unpackhi_epi64(s3[e], s3[8 + e]);
  }
}

// Byte t of records 0..31, for t < len (the records' bytes from `base` on),
// as 32 bytes at dst + 32 t: one row of a block's byte units or sign bytes.
MIVO_TARGET_AVX2 MIVO_ALWAYS_INLINE void store_byte_rows(const uint8_t* const* recs, size_t lo_count,
                                                         size_t hi_count, size_t base, size_t len,
                                                         uint8_t* dst) {
  __m256i a[16], b[16];
  for (__m256i& v : b) v = _mm256_setzero_si256();
  for (size_t off = 0; off < len; off += 32) {
    load_transposed(recs, lo_count, base, off, len, a);
    if (hi_count != 0) load_transposed(recs + 16, hi_count, base, off, len, b);
    for (size_t t = 0; t < 16; ++t) {
      const size_t byte0 = off + t, byte1 = off + 16 + t;
      if (byte0 < len) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + kCodes * byte0),
                            _mm256_permute2x128_si256(a[t], b[t], 0x20));
      }
      if (byte1 < len) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + kCodes * byte1),
                            _mm256_permute2x128_si256(a[t], b[t], 0x31));
      }
    }
  }
}

}  // namespace

MIVO_TARGET_AVX2 void gather_block_avx2(const ScanShape& s, const CodeRecordLayout& records,
                                        const uint8_t* const* recs, size_t count, uint8_t* block) {
  const size_t packed = static_cast<size_t>(records.packed_len);
  const size_t n = static_cast<size_t>(s.n);
  const size_t lo_count = std::min<size_t>(count, 16);
  const size_t hi_count = count > 16 ? count - 16 : 0;
  if (s.bits == 8) {
    // Byte j of a record is coordinate j, a unit of its own.
    store_byte_rows(recs, lo_count, hi_count, 0, packed, block);
    std::memset(block + kCodes * n, 0, kCodes * (s.units - n));
  } else {
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i high = _mm256_set1_epi8(static_cast<char>(0xf0));
    __m256i a[16], b[16];
    // A short list (a neighbour list often is) leaves records 16..31 empty:
    // their half is zeros without a transpose.
    for (__m256i& v : b) v = _mm256_setzero_si256();
    for (size_t off = 0; off < packed; off += 32) {
      load_transposed(recs, lo_count, 0, off, packed, a);
      if (hi_count != 0) load_transposed(recs + 16, hi_count, 0, off, packed, b);
      for (size_t t = 0; t < 16; ++t) {
        // Byte `byte` holds coordinates 2 byte (low nibble) and 2 byte + 1.
        const __m256i even = _mm256_or_si256(_mm256_and_si256(a[t], low),
                                             _mm256_slli_epi16(_mm256_and_si256(b[t], low), 4));
        const __m256i odd = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(a[t], 4), low),
                                            _mm256_and_si256(b[t], high));
        const size_t byte0 = off + t, byte1 = off + 16 + t;
        if (byte0 < packed) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + 32 * byte0),
                              _mm256_permute2x128_si256(even, odd, 0x20));
        }
        if (byte1 < packed) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + 32 * byte1),
                              _mm256_permute2x128_si256(even, odd, 0x31));
        }
      }
    }
    // Units past the coordinates (an odd n's last high nibble, the padding to
    // whole quads) hold zeros.
    std::memset(block + 16 * n, 0, 16 * (s.units - n));
  }
  if (s.fast_mode) return;
  store_byte_rows(recs, lo_count, hi_count, packed, s.sign_len, block + s.signs_offset);
  uint8_t* gamma = block + s.gamma_offset;
  std::memset(gamma, 0, 4 * kCodes);
  for (size_t i = 0; i < count; ++i) std::memcpy(gamma + 4 * i, recs[i] + records.gamma_offset(), 4);
}

}  // namespace mivo::detail
