// Every user-facing text of the metadata store, its files and the filter
// language.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mivo::metadata_msg {

// Filter validation.
std::string filter_too_deep(size_t max_depth);
std::string unknown_top_level_operator(std::string_view key);
std::string unknown_field_operator(std::string_view op, std::string_view field);

// File loading. Magics are shown as the list of their byte values.
std::string short_read();
std::string invalid_snapshot_magic(std::string_view path, std::string_view expected_old,
                                   std::string_view expected_new, std::string_view found);
std::string docs_container_too_short(std::string_view path);
std::string unsupported_docs_codec(unsigned codec, std::string_view path);
std::string invalid_docs_magic(std::string_view path, std::string_view expected, std::string_view found);
std::string zstd_truncated();
std::string invalid_utf8_sequence(size_t bytes, size_t index);
std::string incomplete_utf8_sequence(size_t index);

// The one line printed to standard error when metadata.wal ends in a record
// cut short by an interrupted append.
std::string wal_torn_tail(std::string_view path, uint64_t offset, size_t applied);

std::string text_too_long(size_t size);

}  // namespace mivo::metadata_msg
