// Where the fields of one code sit in a CodeRecord, the fixed-size record of
// live_codes.bin that the scans score in place. Little-endian, no padding:
//   0        P = ceil(n*b/8)  packed codebook indices
//   P        S = ceil(n/8)    sign bytes; absent (S = 0) in fast mode
//   P+S      4                gamma, f32
//   P+S+4    4                norm, f32
//   P+S+8    1                deleted, 0 or 1
// n is the coded dimension and b the MSE codebook's width.
#pragma once

#include <cstdint>

namespace mivo {

struct ProdQuantizer;

struct CodeRecordLayout {
  uint64_t packed_len = 0;
  uint64_t signs_len = 0;

  static CodeRecordLayout of(uint64_t n, uint64_t mse_bits, bool fast_mode) {
    return {(n * mse_bits + 7) / 8, fast_mode ? 0 : (n + 7) / 8};
  }
  // The layout of the collection's codes (its stride is the code stride).
  static CodeRecordLayout of(const ProdQuantizer& quantizer);
  uint64_t gamma_offset() const { return packed_len + signs_len; }
  uint64_t norm_offset() const { return packed_len + signs_len + 4; }
  uint64_t deleted_offset() const { return packed_len + signs_len + 8; }
  uint64_t stride() const { return packed_len + signs_len + 9; }
};

}  // namespace mivo
