// Helpers shared by the metadata tests.
#pragma once

#include <string>

#include "json/value.h"
#include "storage/metadata/metadata_entries.h"

namespace mivo::testing {

inline JsonValue json(const std::string& text) { return JsonValue::parse(text); }

// Top-level properties from a JSON object text.
inline MetadataProperties props(const std::string& object_text) {
  const JsonValue object = JsonValue::parse(object_text);
  MetadataProperties out;
  for (const auto& [k, v] : object.items()) out.emplace(k, v);
  return out;
}

inline VectorMetadata meta(const std::string& object_text) { return VectorMetadata{props(object_text), {}}; }

inline VectorMetadata meta(const std::string& object_text, std::string document) {
  return VectorMetadata{props(object_text), std::move(document)};
}

}  // namespace mivo::testing
