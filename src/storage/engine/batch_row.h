// One row handed to Engine::insert_batch: an id, its vector of d values, and
// its optional metadata. A row carries metadata when its properties have a
// field or its document is present (an empty document counts as present);
// a row without metadata removes whatever metadata the id had.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/metadata/metadata_entries.h"

namespace mivo {

struct BatchRow {
  std::string id;
  std::vector<float> vector;  // exactly d values
  std::optional<std::string> document;
  MetadataProperties properties;  // top-level fields; may be empty

  bool carries_metadata() const { return !properties.empty() || document.has_value(); }
};

}  // namespace mivo
