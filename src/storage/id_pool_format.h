// live_ids.bin: constants shared by its writer and reader (id_pool_file.cc).
//
// Little-endian. Three forms, told apart by the 8-byte magic at offset 0
// (seven ASCII characters and a zero byte):
//
//   dense   "MVID2D1\0"  every live id is "id-<slot>", so only liveness is kept
//     8   count    u32, the slot count
//     12  B        u64, bitset length = ceil(count / 8)
//     20  alive    B bytes; slot i live when bit (i % 8) of byte (i / 8) is 1
//
//   sparse  "MVID2S1\0"  followed by the sparse body, 32 + L + 7N bytes:
//     u64 L, L id bytes (all slots, concatenated in slot order)
//     u64 N, N x u32 offsets      (start of each slot's id in the id bytes)
//     u64 N, N x u16 lengths
//     u64 N, N x u8  alive        (1 live, 0 dead; dead slots keep their ids)
//
//   zstd    "MVID2Z1\0"  followed by one zstd frame (level 1, streamed, so the
//           frame may omit the content size) holding the sparse body
//
// The older form has no magic (any file shorter than 8 bytes or starting with
// none of the three): five sequences, each a u64 count and its elements:
// id bytes (u8), offsets (u32), lengths (u16), FNV-1a hashes (u64), alive (u8).
// It is read, never written.
//
// Hashes are not stored in the current forms; the reader recomputes them.
//
// Why it is shaped so, and a worked example: docs/formats/live_ids_bin.md
#pragma once

#include <cstdint>
#include <string_view>

namespace mivo::id_pool_format {

inline constexpr std::string_view kFileName = "live_ids.bin";

inline constexpr std::string_view kDenseMagic{"MVID2D1\0", 8};
inline constexpr std::string_view kSparseMagic{"MVID2S1\0", 8};
inline constexpr std::string_view kZstdMagic{"MVID2Z1\0", 8};
inline constexpr size_t kMagicLen = 8;

// A sparse body shorter than this is stored as it is.
inline constexpr uint64_t kCompressFrom = 4096;
// A compressed body is kept only when it saves more than this many bytes.
inline constexpr uint64_t kMinSaving = 256;
inline constexpr int kZstdLevel = 1;

}  // namespace mivo::id_pool_format
