// The JSON text of the metadata files: the compact properties object of
// metadata.bin entries and metadata.wal put records.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/metadata/metadata_entries.h"

namespace mivo {

// Appends the properties as one compact JSON object, members in ascending
// byte order of their names (nested objects are kept sorted already): one
// byte form for equal properties.
void append_properties_json(std::string& out, const MetadataProperties& properties);

// Parses one JSON object (white space may surround it) into properties.
Result<MetadataProperties> properties_from_json(std::string_view text);

}  // namespace mivo

namespace mivo {

// A quick, allocation-free check that `text` is one JSON object which
// properties_from_json certainly reads: no white space, strings of printable
// ASCII without escapes, numbers without exponent, nesting below 64 levels.
// False means "not sure", never "invalid": the caller parses such a text to
// learn its verdict. `empty` tells whether the object has no member.
bool is_plain_json_object(std::string_view text, bool& empty);

}  // namespace mivo
