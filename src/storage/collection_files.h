// Names of the files of a collection directory that the settings, quantizer
// and slot-list code reads and writes; each name is spelled here once. The log,
// segment and record files keep their names beside their formats
// (wal_format.h, segment_format.h, id_pool_format.h, ...).
#pragma once

#include <string_view>

namespace mivo::collection_files {

inline constexpr std::string_view kManifest = "manifest.json";
inline constexpr std::string_view kQuantizer = "quantizer.bin";
inline constexpr std::string_view kGraphIds = "graph_ids.json";
inline constexpr std::string_view kDeltaIds = "delta_ids.json";

// Appended to a file name for the sibling that a whole-file replacement
// writes before renaming it over the file.
inline constexpr std::string_view kTmpSuffix = ".tmp";

}  // namespace mivo::collection_files
