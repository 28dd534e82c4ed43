// Encoding and decoding of metadata.idx, the persisted value index.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/metadata/metadata_index.h"

namespace mivo {

// The whole file for `index`, emptied lists included.
std::string encode_metadata_index(const MetadataIndex& index);

// The index held by a whole metadata.idx, or nothing when the file cannot be
// used: wrong magic, a block length or count beyond the bytes that follow, a
// block that does not decode, or a posting list that is not strictly
// ascending. Never allocates more than the input could describe.
std::optional<MetadataIndex> decode_metadata_index(std::string_view file);

}  // namespace mivo
