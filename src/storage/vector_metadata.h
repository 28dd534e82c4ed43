// The compact JSON record of one vector's metadata, as the write-ahead log
// carries it: {"properties":{...},"document":"..." or null}, no white space.
// The top-level properties come in the map's iteration order; objects nested
// in values come key-sorted. Empty properties and no document encode to the
// 33 bytes {"properties":{},"document":null}.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/metadata/metadata_entries.h"

namespace mivo {

std::string vector_metadata_to_json(const VectorMetadata& m);

// Accepts the object form (unknown keys skipped, "properties" required,
// "document" absent, null or a string) and the array form
// [properties, document]. Errors are the JSON reader's texts.
Result<VectorMetadata> vector_metadata_from_json(std::string_view text);

}  // namespace mivo
