// wal.log: constants shared by the log writer (wal_writer.cc) and its reader
// (wal_reader.cc).
//
// Little-endian. Offsets from the start of the file:
//   0  magic    4 bytes "MVWV"
//   4  version  u32; 6 when written; 4, 5 and 6 are read
//   8  entries  back to back until the end of the file; no count, no trailer
//
// One version-6 (and version-5) entry:
//   u64 L     payload length (at most kMaxPayload)
//   L bytes   payload, one logged write (below)
//   u32 CRC   CRC-32 (IEEE) over the 8 length bytes as stored, then the payload
// A version-4 entry is the same without the CRC.
//
// Payload, fields in this order (49 fixed bytes plus the five byte strings):
//   u64 + bytes   id, UTF-8
//   u64 + bytes   packed codebook indices, ceil(n*b/8) bytes; empty for a delete
//   u64 + bytes   sign bytes of the residual sketch
//   f32           gamma
//   f32           norm
//   u64 + bytes   metadata JSON, UTF-8
//   u8            deleted, 0 or 1
//   u64 + bytes   the write's live_vectors.bin record, exactly as stored;
//                 empty for a delete and when the collection keeps no raw
//                 vectors (absent in versions 4 and 5)
// Bytes after the last field are ignored.
//
// Example: deleting id "x" logs a 64-byte entry: length 52, payload
// {u64 1, 'x', u64 0, u64 0, f32 0, f32 0, u64 2, "{}", 1, u64 0}, then the CRC.
//
// Why it is shaped so, and a worked example: docs/formats/wal_log.md
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mivo::wal_format {

inline constexpr std::string_view kFileName = "wal.log";
inline constexpr std::string_view kMagic = "MVWV";
inline constexpr uint32_t kVersion = 6;
// Entries of this version carry no CRC.
inline constexpr uint32_t kVersionWithoutCrc = 4;
// Entries of versions up to this one carry no raw-vector record.
inline constexpr uint32_t kVersionWithoutRaw = 5;
inline constexpr size_t kHeaderSize = 8;

inline constexpr size_t kLengthSize = 8;
inline constexpr size_t kCrcSize = 4;
// The fixed part of a payload: five u64 lengths, two f32 and the deleted byte.
inline constexpr size_t kPayloadFixed = 49;
// A damaged length field must not make replay allocate more than this.
inline constexpr uint64_t kMaxPayload = 10 * 1024 * 1024;

// Appends go through one buffer of this size.
inline constexpr size_t kWriteBuffer = 4 * 1024 * 1024;

}  // namespace mivo::wal_format
