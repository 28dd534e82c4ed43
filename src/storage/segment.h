// Segment files: at every flush the writes buffered since the last flush are
// stored as one segment, one record per logged write (its id and whether it
// was a delete). Segments live only in the storage backend. Layout in
// segment_format.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mivo {

class StorageBackend;

struct SegmentRecord {
  std::string id;
  bool deleted = false;

  bool operator==(const SegmentRecord&) const = default;
};

// One entry of a collection's segment list.
struct SegmentInfo {
  std::string name;       // the backend key
  uint64_t record_count;  // from the header
  bool has_magic;         // false for the older layout

  bool operator==(const SegmentInfo&) const = default;
};

// "seg-" + number zero-padded to at least 8 digits + ".bin".
std::string segment_name(uint64_t number);

// The number of a name "seg-<digits>.bin": an unsigned decimal u64, one
// leading '+' allowed, no overflow; none for anything else.
std::optional<uint64_t> parse_segment_number(std::string_view name);

// The whole file for the records, in order.
std::string encode_segment(const std::vector<SegmentRecord>& records);

// Reads and checks every record the header counts (CRCs when the file has the
// magic; each record a UTF-8 id and a deleted byte of 0 or 1). Bytes after the
// last counted record are not examined. The count is never trusted for an
// allocation: records are collected as they are read. `name` only labels the
// errors.
Result<std::vector<SegmentRecord>> decode_segment(std::string_view bytes, std::string_view name);

// Stores the records under `key` with one backend put and returns the entry
// for the segment list.
Result<SegmentInfo> write_segment(StorageBackend& backend, const std::string& key,
                                  const std::vector<SegmentRecord>& records);

}  // namespace mivo
