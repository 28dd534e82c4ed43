// User-facing texts of the collection engine's open, close, flush, compaction
// and guards. Call sites use these functions and never format such text
// inline; tests spell the texts out literally. The server maps engine errors
// to HTTP statuses by their words, so these texts are part of its contract.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mivo::engine_msg {

// ---- open ----------------------------------------------------------------------
std::string dimension_mismatch(uint64_t stored, uint64_t requested);
std::string bits_mismatch(uint64_t stored, uint64_t requested);
// The metrics in their title form ("Ip", "Cosine", "L2").
std::string metric_mismatch(std::string_view stored, std::string_view requested);
std::string cloud_gs_az_unsupported();
std::string cloud_s3_unsupported();
std::string invalid_file_uri_path();
std::string file_uri_parse_error(std::string_view uri, std::string_view reason);
// A NUL byte would cut a C path short and open another directory.
std::string nul_in_path(std::string_view what);
std::string directory_locked(std::string_view dir);
std::string live_ids_missing_wal_empty();
// live_ids.bin exists (or is missing) but cannot be used while the record files
// hold flushed records: rebuilding from wal.log alone would discard them.
std::string live_ids_unusable(std::string_view dir, std::string_view reason, uint64_t records);
std::string manifest_unreadable(std::string_view path, std::string_view reason);
std::string manifest_missing(std::string_view dir, std::string_view evidence);
std::string compaction_journal_failed(std::string_view dir, std::string_view reason);

// ---- guards --------------------------------------------------------------------
std::string database_closed();
std::string live_codes_corrupt(std::string_view dir, uint64_t mapped, uint64_t slots, uint64_t required);
std::string live_vectors_corrupt(std::string_view dir, uint64_t mapped, uint64_t slots, uint64_t required);
std::string engine_unusable(std::string_view reason);
std::string close_failed_refusal();

// ---- live-file compaction --------------------------------------------------------
std::string ivf_remove_warning(std::string_view reason);
std::string ivf_backend_remove_warning(std::string_view reason);

// ---- close ---------------------------------------------------------------------
// Each wraps the failing step's own text.
std::string close_flush_for_close(std::string_view inner);
std::string flush_for_close_live_codes(std::string_view inner);
std::string flush_for_close_live_vraw(std::string_view inner);
std::string flush_for_close_wal_truncate(std::string_view inner);
std::string flush_for_close_metadata(std::string_view inner);
std::string flush_for_close_bm25(std::string_view inner);
std::string flush_for_close_persist_id_pool(std::string_view inner);
std::string close_live_codes_truncate(uint64_t slots, std::string_view inner);
std::string close_live_vraw_truncate(uint64_t slots, std::string_view inner);
std::string close_metadata(std::string_view inner);
std::string close_bm25(std::string_view inner);
std::string close_maybe_persist_state(std::string_view inner);

// ---- writes, deletes, metadata updates (engine-writes) ---------------------------
std::string id_already_exists(std::string_view id);
std::string id_does_not_exist(std::string_view id);
std::string zero_vector_normalize();
// The first value of the vector that is NaN or infinite, at `index`.
std::string vector_not_finite(std::string_view id, uint64_t index, float value);
// A finite double of the one-row write that has no float value.
std::string vector_value_out_of_range(std::string_view id, uint64_t index, double value);
// Finite values whose squares sum past the largest float.
std::string vector_norm_overflow(std::string_view id);
// The id is not echoed: its bytes would make the message itself invalid UTF-8.
std::string id_not_utf8(uint64_t length);
std::string metadata_not_utf8(std::string_view id);
std::string metadata_too_deep(std::string_view id, std::string_view field, uint64_t max_levels);
std::string metadata_not_finite(std::string_view id, std::string_view field);
// The reason an engine becomes unusable when a failed append's bytes stay in wal.log.
std::string log_rollback_failed(std::string_view path, std::string_view detail);
// ---- end of engine-writes --------------------------------------------------------

// ---- searches (engine-search) ------------------------------------------------------
// A query row of another length than the collection's dimension (row counted from 0).
std::string query_dimension_mismatch(uint64_t expected, uint64_t got, uint64_t row);
// ---- end of engine-search ----------------------------------------------------------

}  // namespace mivo::engine_msg
