// The metadata of one vector: its top-level JSON properties (a hash map,
// unordered) and an optional document text (an empty text is a present
// document). The store holds one per slot; the write-ahead log carries it in
// its compact JSON form (storage/vector_metadata.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "json/value.h"

namespace mivo {

struct VectorMetadata {
  std::unordered_map<std::string, JsonValue> properties;
  std::optional<std::string> document;
};

// The top-level properties of one slot: member name -> value, unordered.
using MetadataProperties = decltype(VectorMetadata::properties);

// Every slot that has metadata.
using MetadataEntries = std::unordered_map<uint32_t, VectorMetadata>;

}  // namespace mivo
