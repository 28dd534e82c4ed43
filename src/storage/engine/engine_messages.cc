/*
 * Builds the text of the engine's error and warning messages, one function per case, each
 * returning a new std::string made from its arguments. Numbers are written in decimal through num.
 * The wrap helpers put a fixed prefix naming the failed step in front of an inner error's text, so
 * a close or flush failure reads as a chain of steps. The functions hold no state and can be
 * called in any order.
 */
#include "storage/engine/engine_messages.h"

#include <cmath>
#include <cstdio>

namespace mivo::engine_msg {

namespace {

// Plain decimal text of an unsigned count or byte size, as std::to_string writes it.
std::string num(uint64_t v) { return std::to_string(v); }

// The prefix followed by the inner message, unchanged; an empty inner message leaves just the
// prefix.
std::string wrap(std::string_view prefix, std::string_view inner) {
  std::string out(prefix);
  out.append(inner);
  return out;
}

}  // namespace

// Example: a collection stored with d=128 and opened with d=256 reads "dimension mismatch:
// manifest has d=128, requested d=256".
std::string dimension_mismatch(uint64_t stored, uint64_t requested) {
  return "dimension mismatch: manifest has d=" + num(stored) + ", requested d=" + num(requested);
}

std::string bits_mismatch(uint64_t stored, uint64_t requested) {
  return "bits mismatch: manifest has b=" + num(stored) + ", requested b=" + num(requested);
}

// The metric names are printed as given; nothing here checks them against the known metrics.
std::string metric_mismatch(std::string_view stored, std::string_view requested) {
  return "metric mismatch: manifest has " + std::string(stored) + ", requested " + std::string(requested);
}

std::string cloud_gs_az_unsupported() {
  return "gs:// and az:// cloud storage are not yet supported. Use s3:// (requires the `cloud` feature) or a "
         "local path.";
}

std::string cloud_s3_unsupported() {
  return "s3:// storage requires the optional `cloud` feature, which this build does not include. Rebuild "
         "with the cloud feature enabled (cmake -DMIVO_CLOUD=ON) or use a local path or file:// URI.";
}

std::string invalid_file_uri_path() { return "Invalid file URI path"; }

std::string file_uri_parse_error(std::string_view uri, std::string_view reason) {
  return "invalid file URI '" + std::string(uri) + "': " + std::string(reason);
}

std::string nul_in_path(std::string_view what) {
  return std::string(what) + " contains a NUL byte; paths and locations must not contain NUL bytes";
}

// The directory is printed as passed, without quotes around it.
std::string directory_locked(std::string_view dir) {
  return "collection directory " + std::string(dir) +
         " is already open in another engine (in this process or another one); close it there first, since "
         "two engines on one directory would overwrite each other's files";
}

std::string live_ids_missing_wal_empty() {
  return "live_ids.bin missing and WAL is empty; database state appears corrupt";
}

std::string live_ids_unusable(std::string_view dir, std::string_view reason, uint64_t records) {
  return "corrupt store at " + std::string(dir) + ": live_ids.bin cannot be used (" + std::string(reason) +
         ") while live_codes.bin holds " + num(records) +
         " records; rebuilding from wal.log would discard them. Restore live_ids.bin from a backup or "
         "re-ingest this collection.";
}

std::string manifest_unreadable(std::string_view path, std::string_view reason) {
  return "corrupt store: " + std::string(path) + " cannot be read (" + std::string(reason) +
         "); the collection's settings are unknown, so it cannot be opened. Restore manifest.json from a "
         "backup.";
}

// evidence names the file found in the directory that shows a collection was already there.
std::string manifest_missing(std::string_view dir, std::string_view evidence) {
  return "corrupt store at " + std::string(dir) + ": manifest.json is missing but " + std::string(evidence) +
         " exists; refusing to create a new collection over existing data. Restore manifest.json from a "
         "backup or remove the directory.";
}

std::string compaction_journal_failed(std::string_view dir, std::string_view reason) {
  return "failed to finish an interrupted live-file compaction in " + std::string(dir) + ": " +
         std::string(reason);
}

std::string database_closed() { return "database is closed: reopen it before running queries"; }

// mapped, slots and required are printed in that order; for 10 slots needing 40 bytes each and a
// 200-byte map, it reads "maps 200 bytes but 10 slots require 400 bytes".
std::string live_codes_corrupt(std::string_view dir, uint64_t mapped, uint64_t slots, uint64_t required) {
  return "corrupt store at " + std::string(dir) + ": live_codes.bin maps " + num(mapped) + " bytes but " +
         num(slots) + " slots require " + num(required) +
         " bytes. The file was truncated or lost - restore it from a backup or re-ingest this collection.";
}

std::string live_vectors_corrupt(std::string_view dir, uint64_t mapped, uint64_t slots, uint64_t required) {
  return "corrupt store at " + std::string(dir) + ": live_vectors.bin maps " + num(mapped) + " bytes but " +
         num(slots) + " slots require " + num(required) +
         " bytes. The file was truncated or lost - restore it from a backup or re-ingest this collection.";
}

std::string engine_unusable(std::string_view reason) {
  return "database is unusable after a failed operation (" + std::string(reason) +
         "); close it and open it again to recover from its files";
}

std::string close_failed_refusal() {
  return "database close failed part-way: call close again (or reopen the collection) before any other "
         "operation";
}

// Unlike the other messages, the two warnings end in a newline, so each can be written as a line
// of its own.
std::string ivf_remove_warning(std::string_view reason) {
  return "WARNING: failed to remove stale ivf.bin during compaction (" + std::string(reason) +
         "); reopen will detect the staleness and drop it.\n";
}

std::string ivf_backend_remove_warning(std::string_view reason) {
  return "WARNING: failed to remove stale ivf.bin from backend during compaction (" + std::string(reason) +
         "); reopen will detect the staleness and drop it.\n";
}

// Each wrap below names the step of close or flush_for_close that failed; the inner text is the
// failing call's own message.
std::string close_flush_for_close(std::string_view inner) { return wrap("close: flush_for_close failed: ", inner); }
std::string flush_for_close_live_codes(std::string_view inner) {
  return wrap("flush_for_close: live_codes.flush failed: ", inner);
}
std::string flush_for_close_live_vraw(std::string_view inner) {
  return wrap("flush_for_close: live_vraw.flush failed: ", inner);
}
std::string flush_for_close_wal_truncate(std::string_view inner) {
  return wrap("flush_for_close: wal.truncate failed: ", inner);
}
std::string flush_for_close_metadata(std::string_view inner) {
  return wrap("flush_for_close: metadata.flush failed: ", inner);
}
std::string flush_for_close_bm25(std::string_view inner) { return wrap("flush_for_close: bm25.flush failed: ", inner); }
std::string flush_for_close_persist_id_pool(std::string_view inner) {
  return wrap("flush_for_close: persist_id_pool failed: ", inner);
}
// The truncate messages carry the slot count the file was being cut to.
std::string close_live_codes_truncate(uint64_t slots, std::string_view inner) {
  return "close: live_codes.truncate_to(" + num(slots) + ") failed: " + std::string(inner);
}
std::string close_live_vraw_truncate(uint64_t slots, std::string_view inner) {
  return "close: live_vraw.truncate_to(" + num(slots) + ") failed: " + std::string(inner);
}
std::string close_metadata(std::string_view inner) { return wrap("close: metadata.flush failed: ", inner); }
std::string close_bm25(std::string_view inner) { return wrap("close: bm25.flush failed: ", inner); }
std::string close_maybe_persist_state(std::string_view inner) {
  return wrap("close: maybe_persist_state(true) failed: ", inner);
}

// ---- writes, deletes, metadata updates (engine-writes) ---------------------------

std::string id_already_exists(std::string_view id) { return "ID '" + std::string(id) + "' already exists"; }

std::string id_does_not_exist(std::string_view id) { return "ID '" + std::string(id) + "' does not exist"; }

std::string zero_vector_normalize() { return "Cannot normalize a zero vector: L2 norm is zero"; }

// NaN is named first; otherwise the sign picks "inf" or "-inf", so negative infinity at index 3
// gives "value -inf at index 3".
std::string vector_not_finite(std::string_view id, uint64_t index, float value) {
  const char* what = std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  return "invalid vector for ID '" + std::string(id) + "': value " + what + " at index " + num(index) +
         "; every value must be a finite number";
}

std::string vector_value_out_of_range(std::string_view id, uint64_t index, double value) {
  // %g keeps the text short: 1e39 prints as "1e+39" and the largest double as "1.79769e+308", well
  // within the 32 bytes.
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return "invalid vector for ID '" + std::string(id) + "': value " + text + " at index " + num(index) +
         " is outside the single-precision range; every value must be a finite number below 3.4e38 in magnitude";
}

std::string vector_norm_overflow(std::string_view id) {
  return "invalid vector for ID '" + std::string(id) +
         "': the sum of its squared values overflows single precision; values must be small enough for "
         "its L2 norm to be finite";
}

// Only the id's length in bytes is printed, not the bytes themselves.
std::string id_not_utf8(uint64_t length) {
  return "invalid id: an id of " + num(length) + " bytes is not valid UTF-8; ids must be valid UTF-8 text";
}

std::string metadata_not_utf8(std::string_view id) {
  return "invalid metadata for ID '" + std::string(id) +
         "': its field names, strings and document must be valid UTF-8 text";
}

// max_levels appears twice, once as the limit exceeded and once as the allowed depth; 32 gives
// "deeper than 32 levels; nesting must be at most 32 levels".
std::string metadata_too_deep(std::string_view id, std::string_view field, uint64_t max_levels) {
  return "invalid metadata for ID '" + std::string(id) + "': field '" + std::string(field) +
         "' nests arrays and objects deeper than " + num(max_levels) + " levels; nesting must be at most " +
         num(max_levels) + " levels";
}

std::string metadata_not_finite(std::string_view id, std::string_view field) {
  return "invalid metadata for ID '" + std::string(id) + "': field '" + std::string(field) +
         "' holds NaN or an infinite number; numbers must be finite";
}

// path is the log file that was appended to, and detail is the error from trying to cut it back.
std::string log_rollback_failed(std::string_view path, std::string_view detail) {
  return "a failed append left a partial entry in " + std::string(path) + " that could not be cut off (" +
         std::string(detail) + ")";
}

// ---- end of engine-writes --------------------------------------------------------

// ---- searches (engine-search) ------------------------------------------------------

std::string query_dimension_mismatch(uint64_t expected, uint64_t got, uint64_t row) {
  // For expected 128, got 64 and row 2, it reads "query dimension mismatch: expected 128, got 64
  // (row 2)".
  return "query dimension mismatch: expected " + num(expected) + ", got " + num(got) + " (row " + num(row) + ")";
}

// ---- end of engine-search ----------------------------------------------------------

}  // namespace mivo::engine_msg
