/*
 * Builds the user-facing texts for quantizer.bin and manifest.json by joining string views with
 * cat. Callers pass in paths, field names and decoder errors as views and get one owned string
 * back. Two of the texts end with the shared suffix kRestoreQuantizer.
 */
#include "storage/storage_messages.h"

#include "json/number_text.h"

namespace mivo::storage_msg {

namespace {

// Joins the parts in order with no separator, so each part must carry its own spaces and
// punctuation. The std::to_string temporaries in the list live until the full call expression
// ends, so the views stay valid.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// Begins with ". " so it follows the last inserted value directly, as in "...: <decoder error>.
// The file is not ...".
constexpr std::string_view kRestoreQuantizer =
    ". The file is not a valid quantizer state — restore it from a backup, or regenerate the database from "
    "its source vectors.";

}  // namespace

// ---- quantizer.bin -------------------------------------------------------------

std::string quantizer_not_found() { return "Quantizer state not found"; }

std::string quantizer_newer_version(std::string_view path, uint32_t version, uint32_t supported) {
  // Both versions are printed as decimals after a "v"; version 3 with supported 2 reads "<path> is
  // quantizer format v3, but this build ... reads v2".
  return cat({path, " is quantizer format v", std::to_string(version), ", but this build of mivo reads v",
              std::to_string(supported),
              ". The database was written by a newer mivo — upgrade mivo to open it."});
}

std::string quantizer_legacy_truncated(std::string_view path, std::string_view decoder_error) {
  return cat({"could not decode ", path, ": the file ends before the layout does (", decoder_error,
              "). This usually means the database was written by mivo 0.8.3 or earlier — 0.8.4 changed the dense "
              "Haar QR rotation matrix from f32 to bf16 on disk, and the two layouts are not interchangeable. "
              "Regenerate the database from its source vectors; see the \"Migration\" section of CHANGELOG 0.8.4. "
              "If it was written by 0.8.4 or later, the file is truncated and should be restored from a backup."});
}

std::string quantizer_legacy_invalid(std::string_view path, std::string_view decoder_error) {
  return cat({"could not decode ", path, ": ", decoder_error, kRestoreQuantizer});
}

std::string quantizer_body_eof() { return "io error: unexpected end of file"; }

std::string quantizer_body_bad_tag(unsigned tag) {
  return cat({"tag for enum is not valid, found ", std::to_string(tag)});
}

std::string quantizer_body_bad_bool(unsigned value) {
  return cat({"invalid u8 while decoding bool, expected 0 or 1, found ", std::to_string(value)});
}

std::string quantizer_inconsistent(std::string_view path, std::string_view field, std::string_view expected,
                                   std::string_view found) {
  // Example: field "d", expected "4", found "3" reads "could not decode <path>: d: expected 4,
  // found 3. The file is not a valid quantizer state ...".
  return cat({"could not decode ", path, ": ", field, ": expected ", expected, ", found ", found,
              kRestoreQuantizer});
}

std::string quantizer_manifest_mismatch(std::string_view path, std::string_view field, uint64_t quantizer_value,
                                        uint64_t manifest_value) {
  // The field name appears twice, once before each file's value.
  return cat({path, " holds a quantizer with ", field, "=", std::to_string(quantizer_value),
              ", but manifest.json has ", field, "=", std::to_string(manifest_value),
              "; the two files belong to different collections — restore both from the same backup."});
}

// ---- manifest.json -------------------------------------------------------------

std::string manifest_would_not_read_back(std::string_view path, std::string_view reader_error) {
  // reader_error goes in parentheses. This function only builds the text and writes nothing.
  return cat({"refusing to write ", path, ": its text would not read back (", reader_error,
              "); the previous manifest is kept"});
}

std::string index_state_alpha_not_finite(double alpha) {
  // alpha is formatted with json::format_f64, not std::to_string.
  return cat({"invalid index state: alpha must be a finite number, found ", json::format_f64(alpha)});
}

}  // namespace mivo::storage_msg
