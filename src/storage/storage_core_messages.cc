/*
 * Builds the storage core's error and warning texts by joining fixed words with inserted values
 * using std::string's operator+. Numbers are inserted as decimal text and views are copied into
 * strings. Each function returns a fresh string and reads no shared state, so the only thing that
 * varies between calls is the values passed in.
 */
#include "storage/storage_core_messages.h"

namespace mivo::storage_msg {

namespace {
// Plain decimal text of the value, with no grouping or padding.
std::string num(uint64_t v) { return std::to_string(v); }
// Copies the view so it can be joined with std::string's operator+.
std::string str(std::string_view s) { return std::string(s); }
}  // namespace


// A fixed text that says nothing about how much of the header was read.
std::string wal_header_cut() { return "failed to fill whole buffer"; }

std::string wal_entry_too_large(std::string_view id, uint64_t payload_len) {
  // The limit is written into the text as a literal. For example, id "a" at 10485761 bytes reads
  // "write of id 'a' is 10485761 bytes when logged, over the 10485760-byte limit ...".
  return "write of id '" + str(id) + "' is " + num(payload_len) +
         " bytes when logged, over the 10485760-byte limit of one log entry; shorten its "
         "metadata or document";
}

std::string wal_unsupported_version(uint32_t version) {
  // The supported range is fixed text with an en dash (U+2013) between its ends, whatever version
  // is passed in.
  return "Unsupported WAL version " + num(version) +
         " (supported: 4\u2013" "6). The WAL format changed; delete wal.log to start fresh.";
}

// Each replay text from here through wal_entry_wrong_raw_size names the entry number and ends by
// saying how replay stops.
std::string wal_entry_over_cap(uint64_t entry, uint64_t length) {
  return "WAL entry " + num(entry) + " declares payload length " + num(length) +
         " bytes (> 10485760 cap); refusing to allocate and stopping replay. File is likely corrupt.";
}

std::string wal_payload_truncated(uint64_t entry, uint64_t length) {
  return "WAL entry " + num(entry) + " payload truncated (expected " + num(length) +
         " bytes, file ended early); stopping replay at last good entry.";
}

std::string wal_crc_truncated(uint64_t entry) {
  return "WAL entry " + num(entry) +
         " CRC truncated (entry payload read but CRC bytes missing); stopping replay at last good "
         "entry.";
}

std::string wal_crc_mismatch(uint64_t entry) {
  return "WAL CRC32 mismatch at entry " + num(entry) + "; truncating replay here.";
}

std::string wal_entry_undecodable(uint64_t entry, std::string_view reason) {
  // Example: entry 3 with reason "payload ends inside field x" reads "WAL entry 3 could not be
  // decoded as a logged write (payload ends inside field x); stopping replay at last good entry."
  return "WAL entry " + num(entry) + " could not be decoded as a logged write (" + str(reason) +
         "); stopping replay at last good entry.";
}

std::string wal_entry_wrong_code_size(uint64_t entry, uint64_t packed_len, uint64_t packed_expected,
                                      uint64_t signs_len, std::string_view signs_expected) {
  // signs_expected is inserted as given, while the other sizes are printed as decimal numbers.
  return "WAL entry " + num(entry) + " does not fit this collection's quantizer (packed indices " +
         num(packed_len) + " bytes, expected " + num(packed_expected) + "; sign bytes " +
         num(signs_len) + ", expected " + str(signs_expected) +
         "); stopping replay at last good entry.";
}

std::string wal_entry_wrong_raw_size(uint64_t entry, uint64_t raw_len, uint64_t raw_expected) {
  return "WAL entry " + num(entry) + " does not fit this collection's raw vectors (record " +
         num(raw_len) + " bytes, expected " + num(raw_expected) + "); stopping replay at last good entry.";
}

std::string wal_field_cut(std::string_view field) {
  return "payload ends inside field " + str(field);
}

std::string wal_field_not_utf8(std::string_view field) {
  return "field " + str(field) + " is not valid UTF-8";
}

// A flag byte of 2 reads "deleted flag is 2, expected 0 or 1".
std::string wal_bad_deleted_flag(unsigned value) {
  return "deleted flag is " + num(value) + ", expected 0 or 1";
}

std::string segment_too_short(std::string_view name, uint64_t size) {
  // Example: a 5-byte file named "seg-x" reads "segment seg-x: 5 bytes, shorter than its 8-byte
  // header".
  return "segment " + str(name) + ": " + num(size) + " bytes, shorter than its 8-byte header";
}

std::string segment_record_cut(std::string_view name, uint64_t record, uint64_t count) {
  // record and count are printed as given; the text does not say whether record counts from zero.
  return "segment " + str(name) + ": record " + num(record) + " of " + num(count) +
         " runs past the end of the file";
}

std::string segment_crc_mismatch(std::string_view name, uint64_t record) {
  return "segment " + str(name) + ": CRC32 mismatch at record " + num(record);
}

std::string segment_record_undecodable(std::string_view name, uint64_t record) {
  return "segment " + str(name) + ": record " + num(record) +
         " is not an id (UTF-8) followed by a deleted flag of 0 or 1";
}

std::string compaction_state_invalid(std::string_view reason) {
  return "compaction_state.json: " + str(reason);
}

std::string id_too_long(uint64_t length) {
  // The 65535 maximum is fixed text; nothing is checked here.
  return "id is too long (" + num(length) + " bytes, max 65535)";
}

std::string id_pool_full() {
  return "id pool byte buffer exceeds 4 GiB \u2014 too many unique IDs inserted";
}

std::string id_pool_slots_exhausted() {
  // Fixed text; the slot count in it is not taken from the pool.
  return "id pool has no slot number left (4294967295 slots in use); a flush reclaims the "
         "slots of deleted ids";
}

std::string id_pool_not_found() { return "live_ids.bin not found"; }

std::string id_pool_backend_unreadable(std::string_view backend_error) {
  return "live_ids.bin is missing locally and its backend copy cannot be read: " +
         str(backend_error);
}

std::string id_pool_unexpected_end() { return "live_ids.bin: unexpected end of data"; }

// The three lengths appear in the order offsets/lens/alive, separated by slashes, e.g. "(3/3/2)".
std::string id_pool_sparse_length_mismatch(uint64_t offsets, uint64_t lens, uint64_t alive) {
  return "corrupt sparse id pool: offsets/lens/alive length mismatch (" + num(offsets) + "/" +
         num(lens) + "/" + num(alive) + ")";
}

std::string id_pool_sparse_out_of_bounds(uint64_t slot, uint64_t start, uint64_t end,
                                         uint64_t bytes_len) {
  return "corrupt sparse id pool: slot " + num(slot) + " range " + num(start) + ".." + num(end) +
         " out of bounds (bytes len=" + num(bytes_len) + ")";
}

std::string id_pool_legacy_length_mismatch(uint64_t offsets, uint64_t lens, uint64_t hashes,
                                           uint64_t alive) {
  return "corrupt id pool (old format): offsets/lens/hashes/alive length mismatch (" +
         num(offsets) + "/" + num(lens) + "/" + num(hashes) + "/" + num(alive) + ")";
}

std::string id_pool_legacy_out_of_bounds(uint64_t slot, uint64_t start, uint64_t end,
                                         uint64_t bytes_len) {
  return "corrupt id pool (old format): slot " + num(slot) + " range " + num(start) + ".." +
         num(end) + " out of bounds (bytes len=" + num(bytes_len) + ")";
}

std::string id_pool_too_many_slots(uint64_t slots) {
  return "corrupt id pool: " + num(slots) + " slots, more than 32-bit slot numbers can address";
}

std::string id_pool_dense_count_too_large(uint64_t count, uint64_t bitset_len) {
  // The bitset size needed is computed here by rounding the count up to whole bytes: count 9 gives
  // (9 + 7) / 8 = 2 bytes, and count 8 gives 1.
  return "corrupt dense id pool: count " + num(count) + " needs " + num((count + 7) / 8) +
         " bitset bytes but the file holds " + num(bitset_len);
}

std::string id_pool_zstd(std::string_view what) {
  return "live_ids.bin: zstd: " + str(what);
}

std::string corrupt_store(std::string_view dir, std::string_view name, uint64_t held,
                          uint64_t held_bytes, uint64_t needed, uint64_t needed_bytes,
                          uint64_t stride) {
  // Each slot count is followed by its byte size in parentheses, with the stride at the end. For
  // example, held 2 (48 bytes), needed 3 (72 bytes), stride 24 reads "holds 2 slots (48 bytes) ...
  // references 3 slots (72 bytes at 24 bytes/slot)".
  return "corrupt store at " + str(dir) + ": " + str(name) + " holds " + num(held) + " slots (" +
         num(held_bytes) + " bytes) but live_ids.bin references " + num(needed) + " slots (" +
         num(needed_bytes) + " bytes at " + num(stride) +
         " bytes/slot). The file was truncated or lost - restore it from a backup or re-ingest "
         "this collection.";
}

std::string record_file_too_long(std::string_view path, uint64_t records, uint64_t stride) {
  // The product of records and stride is not computed here; both factors are printed as given.
  return str(path) + ": " + num(records) + " records of " + num(stride) +
         " bytes exceed the largest file length";
}

std::string mmap_not_initialized() { return "mmap not initialized"; }

std::string record_out_of_map(uint64_t slot, uint64_t mapped_records) {
  // Slot 10 with 8 records mapped reads "record 10 lies beyond the end of the map (8 records
  // mapped)".
  return "record " + num(slot) + " lies beyond the end of the map (" + num(mapped_records) +
         " records mapped)";
}

}  // namespace mivo::storage_msg
