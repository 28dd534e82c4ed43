// Constants shared by the writers and readers of metadata.bin,
// metadata.docs.zst and metadata.wal. Little-endian, no checksums.
//
// metadata.bin (snapshot of the properties):
//   0   magic "M2S2" (written) or "M2S1" (read only)
//   4   u64 entry count N
//   12  N entries: u32 slot, u32 length L, L bytes of JSON text
//       "M2S2": the slot's properties as one compact JSON object
//       "M2S1": the whole {"properties", "document"} record
//
// metadata.docs.zst (documents), a container around one documents block:
//   0   magic "M2DZ"
//   4   u8 codec: 0 = block stored, 1/3/6 = one zstd frame at that level
//   5   payload to end of file
// A file not starting with "M2DZ" is read as a bare zstd stream of the block.
// Documents block:
//   0   magic "M2D1"
//   4   u64 document count M
//   12  M documents: u32 slot, u32 length D, D bytes of UTF-8
//
// metadata.wal (changes since the last snapshot), appended in place:
//   0   magic "M2WA"
//   4   records to end of file, no count:
//       put:    u8 0, u32 slot, u32 J, J bytes properties JSON,
//               u8 document flag (1 = present; any other value = none),
//               [u32 D, D bytes document]
//       delete: u8 1, u32 slot
// A record of any other type ends the replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mivo::metadata_format {

inline constexpr std::string_view kSnapshotMagic = "M2S2";
inline constexpr std::string_view kSnapshotMagicV1 = "M2S1";
inline constexpr std::string_view kDocsContainerMagic = "M2DZ";
inline constexpr std::string_view kDocsBlockMagic = "M2D1";
inline constexpr std::string_view kWalMagic = "M2WA";

inline constexpr size_t kMagicSize = 4;
// Magic plus the u64 count.
inline constexpr size_t kSnapshotHeaderSize = 12;
inline constexpr size_t kDocsBlockHeaderSize = 12;
// Smallest snapshot entry and smallest document: u32 slot + u32 length.
inline constexpr size_t kMinEntrySize = 8;

inline constexpr uint8_t kWalPut = 0;
inline constexpr uint8_t kWalDelete = 1;
inline constexpr uint8_t kWalHasDocument = 1;

// Documents codec by block length: stored below 8 KiB, then zstd levels 1,
// 3 and 6 from 8 KiB, 256 KiB and 2 MiB. The codec byte is the level.
inline constexpr size_t kDocsZstdLevel1From = 8192;
inline constexpr size_t kDocsZstdLevel3From = 262144;
inline constexpr size_t kDocsZstdLevel6From = 2097152;
inline constexpr uint8_t kCodecStored = 0;

// Each text is stored with a u32 length.
inline constexpr uint64_t kMaxTextSize = 0xFFFFFFFFull;

// Snapshot and documents go through a write buffer of this size.
inline constexpr size_t kWriteBufferSize = 8192;

}  // namespace mivo::metadata_format
