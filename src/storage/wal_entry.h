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
  // The write's live_vectors.bin record exactly as stored, so replay restores
  // the rerank vector bit for bit; empty for a delete, when the collection
  // keeps no raw vectors, and in entries of logs older than version 6.
  std::vector<uint8_t> raw_vector;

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
  std::string raw_vector;

  bool operator==(const WalEntryPacked&) const = default;
};

// Appends the payload encoding of one entry in the current version (layout in
// wal_format.h).
void encode_wal_payload(const WalEntryPacked& e, std::string& out);
// The same from the parts, so a writer can encode without building a
// WalEntryPacked first.
void encode_wal_payload(std::string_view id, std::string_view packed_indices,
                        std::string_view qjl_signs, float gamma, float norm,
                        std::string_view metadata_json, bool deleted, std::string_view raw_vector,
                        std::string& out);

// Decodes a payload of a log of the given version (versions 4 and 5 have no
// raw-vector field); ids and metadata must be valid UTF-8 and the deleted
// byte 0 or 1; bytes after the last field are ignored. On failure returns
// false and sets `reason` to what was wrong.
bool decode_wal_payload(std::string_view payload, uint32_t version, WalEntryPacked& out,
                        std::string& reason);

}  // namespace mivo
