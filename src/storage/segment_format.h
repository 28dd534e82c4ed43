// Segment files seg-NNNNNNNN.bin: constants shared by their writer and
// reader (segment.cc).
//
// Little-endian. Offsets from the start of the file:
//   0   count    u64, the number of records
//   8   magic    4 bytes "MVSG"
//   12  records  `count` records, back to back; nothing follows the last
//
// One record:
//   u32 L     record length = 9 + id length
//   L bytes   u64 id length, the id (UTF-8), u8 deleted (0 or 1)
//   u32 CRC   CRC-32 (IEEE) over the 4 length bytes as stored, then the L bytes
//
// Older layout, read but never written: no magic (bytes 8..11 are something
// else, or the file ends before byte 12); records start at offset 8 and carry
// no CRC.
//
// Example: records (a, live) and (bc, deleted) make 8 + 4 + (4 + 10 + 4) +
// (4 + 11 + 4) = 49 bytes.
//
// Why it is shaped so, and a worked example: docs/formats/segment_files.md
#pragma once

#include <cstddef>
#include <string_view>

namespace mivo::segment_format {

inline constexpr std::string_view kMagic = "MVSG";
inline constexpr size_t kCountSize = 8;
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kLengthSize = 4;
inline constexpr size_t kCrcSize = 4;

inline constexpr std::string_view kNamePrefix = "seg-";
inline constexpr std::string_view kNameSuffix = ".bin";
// Segment numbers are zero-padded to at least this many digits.
inline constexpr int kNameDigits = 8;

}  // namespace mivo::segment_format
