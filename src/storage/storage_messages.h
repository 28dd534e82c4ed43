// User-facing texts of the collection files: quantizer.bin, manifest.json and
// the slot lists. Call sites use these functions and never format such text
// inline; tests spell the texts out literally.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mivo::storage_msg {

// ---- quantizer.bin -------------------------------------------------------------
std::string quantizer_not_found();
std::string quantizer_newer_version(std::string_view path, uint32_t version, uint32_t supported);
// A file without the magic whose body ends early: most likely the older f32
// layout of the dense rotation matrix.
std::string quantizer_legacy_truncated(std::string_view path, std::string_view decoder_error);
std::string quantizer_legacy_invalid(std::string_view path, std::string_view decoder_error);
// The body decoder's own texts.
std::string quantizer_body_eof();
std::string quantizer_body_bad_tag(unsigned tag);
std::string quantizer_body_bad_bool(unsigned value);
// A body that decodes but whose parts disagree with each other.
std::string quantizer_inconsistent(std::string_view path, std::string_view field, std::string_view expected,
                                   std::string_view found);
// quantizer.bin and manifest.json disagree on a setting (field is "d" or "b").
std::string quantizer_manifest_mismatch(std::string_view path, std::string_view field, uint64_t quantizer_value,
                                        uint64_t manifest_value);

// ---- manifest.json -------------------------------------------------------------
std::string index_state_alpha_not_finite(double alpha);
std::string manifest_would_not_read_back(std::string_view path, std::string_view reader_error);

}  // namespace mivo::storage_msg
