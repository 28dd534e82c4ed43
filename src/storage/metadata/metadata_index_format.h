// Constants shared by the writer and reader of metadata.idx, the persisted
// metadata value index. Little-endian, no checksum:
//   0        magic "M2IX"
//   4        u64 L1, then L1 bytes of block 1 (values)
//   12+L1    u64 L2, then L2 bytes of block 2 (numbers); later bytes unread
// Block 1: u64 field count; per field: u64 name length, name,
//          u64 key count; per key: u64 key length, index key text,
//          u64 slot count, u32 slots ascending.
// Block 2: u64 field count; per field: u64 name length, name,
//          u64 entry count; per entry: u64 number key, u64 slot count,
//          u32 slots ascending.
// The empty index is 36 bytes: magic, 8, 0 (u64), 8, 0 (u64).
#pragma once

#include <cstddef>
#include <string_view>

namespace mivo::metadata_index_format {

inline constexpr std::string_view kMagic = "M2IX";
inline constexpr size_t kMagicSize = 4;
inline constexpr size_t kLengthSize = 8;

}  // namespace mivo::metadata_index_format
