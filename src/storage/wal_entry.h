// One logged write, as the engine builds it (WalEntry) and as the log stores
// it (WalEntryPacked, whose codebook indices are packed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mivo {

struct WalEntry {
  std::string id;
  std::vector<uint16_t> indices;   // n codebook indices; empty for a delete
  std::vector<uint8_t> qjl_signs;  // sign bytes, as quantization produced them
  std::string metadata_json;       // the engine writes "{}" for a delete
  float gamma = 0.0f;
  float norm = 0.0f;
  bool deleted = false;

  bool operator==(const WalEntry&) const = default;
};

struct WalEntryPacked {
  std::string id;
  std::string packed_indices;  // ceil(n*b/8) bytes; empty for a delete
  std::string qjl_signs;
  float gamma = 0.0f;
  float norm = 0.0f;
  std::string metadata_json;
  bool deleted = false;

  bool operator==(const WalEntryPacked&) const = default;
};

// Appends the payload encoding of one entry (layout in wal_format.h).
void encode_wal_payload(const WalEntryPacked& e, std::string& out);
// The same from the parts, so a writer can encode without building a
// WalEntryPacked first.
void encode_wal_payload(std::string_view id, std::string_view packed_indices,
                        std::string_view qjl_signs, float gamma, float norm,
                        std::string_view metadata_json, bool deleted, std::string& out);

// Decodes a payload; ids and metadata must be valid UTF-8 and the deleted
// byte 0 or 1; bytes after the last field are ignored. On failure returns
// false and sets `reason` to what was wrong.
bool decode_wal_payload(std::string_view payload, WalEntryPacked& out, std::string& reason);

}  // namespace mivo
