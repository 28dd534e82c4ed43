// User-facing texts of the durable core of a collection: the write-ahead log,
// segment files and their compaction, the id pool and live_ids.bin, and the
// live record files. Call sites use these functions and never format such
// text inline; tests spell the texts out literally.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mivo::storage_msg {

std::string wal_header_cut();
std::string wal_entry_too_large(std::string_view id, uint64_t payload_len);
std::string wal_unsupported_version(uint32_t version);
// The one-line reasons that replay prints when it stops early; `entry` is the
// zero-based number of the entry it could not take.
std::string wal_entry_over_cap(uint64_t entry, uint64_t length);
std::string wal_payload_truncated(uint64_t entry, uint64_t length);
std::string wal_crc_truncated(uint64_t entry);
std::string wal_crc_mismatch(uint64_t entry);
std::string wal_entry_undecodable(uint64_t entry, std::string_view reason);
std::string wal_entry_wrong_code_size(uint64_t entry, uint64_t packed_len, uint64_t packed_expected,
                                      uint64_t signs_len, std::string_view signs_expected);
std::string wal_entry_wrong_raw_size(uint64_t entry, uint64_t raw_len, uint64_t raw_expected);
// Reasons a payload does not decode (inside wal_entry_undecodable).
std::string wal_field_cut(std::string_view field);
std::string wal_field_not_utf8(std::string_view field);
std::string wal_bad_deleted_flag(unsigned value);

// ---- segment files -------------------------------------------------------------
std::string segment_too_short(std::string_view name, uint64_t size);
std::string segment_record_cut(std::string_view name, uint64_t record, uint64_t count);
std::string segment_crc_mismatch(std::string_view name, uint64_t record);
std::string segment_record_undecodable(std::string_view name, uint64_t record);

// ---- compaction_state.json -----------------------------------------------------
std::string compaction_state_invalid(std::string_view reason);

// ---- id pool and live_ids.bin --------------------------------------------------
std::string id_too_long(uint64_t length);
std::string id_pool_full();
std::string id_pool_slots_exhausted();
std::string id_pool_not_found();
std::string id_pool_backend_unreadable(std::string_view backend_error);
std::string id_pool_unexpected_end();
std::string id_pool_sparse_length_mismatch(uint64_t offsets, uint64_t lens, uint64_t alive);
std::string id_pool_sparse_out_of_bounds(uint64_t slot, uint64_t start, uint64_t end,
                                         uint64_t bytes_len);
std::string id_pool_legacy_length_mismatch(uint64_t offsets, uint64_t lens, uint64_t hashes,
                                           uint64_t alive);
std::string id_pool_legacy_out_of_bounds(uint64_t slot, uint64_t start, uint64_t end,
                                         uint64_t bytes_len);
std::string id_pool_too_many_slots(uint64_t slots);
std::string id_pool_dense_count_too_large(uint64_t count, uint64_t bitset_len);
std::string id_pool_zstd(std::string_view what);

// ---- live record files -----------------------------------------------------------
// held_bytes / needed_bytes of UINT64_MAX stand for a product that overflowed.
std::string corrupt_store(std::string_view dir, std::string_view name, uint64_t held,
                          uint64_t held_bytes, uint64_t needed, uint64_t needed_bytes,
                          uint64_t stride);
std::string record_file_too_long(std::string_view path, uint64_t records, uint64_t stride);
// Broken invariants (fatal).
std::string mmap_not_initialized();
std::string record_out_of_map(uint64_t slot, uint64_t mapped_records);

}  // namespace mivo::storage_msg
