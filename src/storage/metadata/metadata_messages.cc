/*
 * Builds, by plain string concatenation, the error and warning texts declared in
 * metadata_messages.h. Each function only formats its arguments, and magic values are shown as
 * decimal byte lists through magic_list.
 */
#include "storage/metadata/metadata_messages.h"

namespace mivo::metadata_msg {
namespace {

// "M2S2" -> "[77, 50, 83, 50]"
std::string magic_list(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    // The cast through unsigned char prints bytes of 0x80 and above as 128 to 255 rather than as
    // negative numbers. An empty input gives "[]".
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  out += "]";
  return out;
}

}  // namespace

std::string filter_too_deep(size_t max_depth) {
  // The text names MAX_FILTER_DEPTH but shows the value passed in as max_depth.
  return "filter nesting exceeds MAX_FILTER_DEPTH (" + std::to_string(max_depth) + "); reduce $and/$or nesting";
}

std::string unknown_top_level_operator(std::string_view key) {
  return "unknown top-level filter operator '" + std::string(key) + "'";
}

std::string unknown_field_operator(std::string_view op, std::string_view field) {
  return "unknown filter operator '" + std::string(op) + "' on field '" + std::string(field) + "'";
}

std::string short_read() { return "failed to fill whole buffer"; }

std::string invalid_snapshot_magic(std::string_view path, std::string_view expected_old,
                                   std::string_view expected_new, std::string_view found) {
  // The accepted magics are listed old first, then new, followed by the bytes actually found.
  return "invalid metadata magic in " + std::string(path) + ": expected " + magic_list(expected_old) + " or " +
         magic_list(expected_new) + ", found " + magic_list(found);
}

std::string docs_container_too_short(std::string_view path) {
  return "corrupt docs container in " + std::string(path) + ": too short";
}

std::string unsupported_docs_codec(unsigned codec, std::string_view path) {
  return "unsupported docs codec " + std::to_string(codec) + " in " + std::string(path);
}

std::string invalid_docs_magic(std::string_view path, std::string_view expected, std::string_view found) {
  return "invalid docs magic in " + std::string(path) + ": expected " + magic_list(expected) + ", found " +
         magic_list(found);
}

std::string zstd_truncated() { return "incomplete zstd frame: the data ends inside a frame"; }

std::string invalid_utf8_sequence(size_t bytes, size_t index) {
  // Both numbers are written in decimal as given; this function does not check them.
  return "invalid utf-8 sequence of " + std::to_string(bytes) + " bytes from index " + std::to_string(index);
}

std::string incomplete_utf8_sequence(size_t index) {
  return "incomplete utf-8 byte sequence from index " + std::to_string(index);
}

std::string wal_torn_tail(std::string_view path, uint64_t offset, size_t applied) {
  // The text stays on one line, so the caller can print it with a single newline.
  return "WARNING: " + std::string(path) + " ends in a record cut short at byte " + std::to_string(offset) +
         " (an append was interrupted); replayed the " + std::to_string(applied) +
         " records before it and ignored the rest";
}


std::string text_too_long(size_t size) {
  // The figure in the text equals kMaxTextSize, 0xFFFFFFFF; only the reported size changes from
  // call to call.
  return "metadata text of " + std::to_string(size) +
         " bytes is too long: properties and documents are stored with 32-bit lengths (at most 4294967295 "
         "bytes each)";
}

}  // namespace mivo::metadata_msg
