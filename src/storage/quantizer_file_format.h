// quantizer.bin: constants shared by its writer and reader
// (quantizer_file.cc). Little-endian. Offsets from the start of the file:
//   0  magic    4 bytes "MVQZ"
//   4  version  u32, kQuantizerFileVersion; 0 is read like 1, 2 and above are refused
//   8  body     the ProdQuantizer, fields back to back:
//        u64 d, u64 n, u64 b
//        MseQuantizer: u64 d, u64 n, u64 b,
//                      u64 L1, L1 x f32 rotation_signs,
//                      u64 L2, L2 x f32 centroids,
//                      u8 tag 0 (no dense rotation) | 1, u64 L3, L3 x u16 bf16 of the matrix, row-major
//        QjlQuantizer: u64 d, u64 n,
//                      u64 L4, L4 x f32 projection_signs,
//                      u8 tag 0 | 1, u64 L5, L5 x f32 projection matrix, row-major
//        u8 fast_mode, 0 or 1
//      Bytes after fast_mode are ignored.
// Body size: 91 + 4(L1 + L2 + L4), plus 8 + 2 L3 and 8 + 4 L5 when present.
// A file that does not start with the magic is an older file: a bare body.
// Why it is shaped so, and a worked example: docs/formats/quantizer_bin.md
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mivo::quantizer_format {

inline constexpr std::string_view kMagic = "MVQZ";
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kHeaderSize = 8;
// Eight u64 fields, three u64 counts, two tags and the fast_mode byte.
inline constexpr size_t kFixedBodySize = 91;
// A body shorter than this cannot hold the six leading u64 fields.
inline constexpr size_t kMinBodySize = 48;

}  // namespace mivo::quantizer_format
