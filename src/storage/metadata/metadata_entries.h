// The per-slot metadata the store holds, as the index, the filter and the
// files see it.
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
