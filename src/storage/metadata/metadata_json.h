// The JSON text of the metadata files: the compact properties object of
// metadata.bin entries and metadata.wal put records.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/metadata/metadata_entries.h"

namespace mivo {

// Appends the properties as one compact JSON object, members in the map's
// iteration order.
void append_properties_json(std::string& out, const MetadataProperties& properties);

// Parses one JSON object (white space may surround it) into properties.
Result<MetadataProperties> properties_from_json(std::string_view text);

}  // namespace mivo
