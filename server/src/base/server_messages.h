// Every user-facing text of the server, in one place. Clients and operators act
// on these words (and tests spell them literally), so edit none lightly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mivo::server::msg {

// Authentication and authorization.
std::string_view unauthenticated();  // the one 401 text, whatever check failed
std::string forbidden_scope(std::string_view subject, std::string_view action);
std::string forbidden_tenant(std::string_view subject, std::string_view bound_tenant,
                             std::string_view requested_tenant);
std::string forbidden_role_binding(std::string_view subject, std::string_view action,
                                   std::string_view tenant, std::string_view database);

// Log events.
std::string_view storage_operation_failed();
std::string_view starting_server();
std::string accept_error(std::string_view error);
std::string ignoring_log_directive(std::string_view directive, std::string_view reason);
std::string_view log_level_parse_error();
std::string_view log_directive_parse_error();
std::string_view handler_failed();     // an internal error escaped a handler
std::string_view connection_failed();  // a connection's task ended by an exception
std::string_view connection_ended();   // a connection closed on a read error
std::string_view io_loop_exception();  // an exception escaped a completion handler

// Fatal start-up steps: "<fixed text>: <diagnostic of the cause>".
std::string_view fatal_runtime();
std::string_view fatal_subscriber();
std::string_view fatal_histogram_buckets();
std::string_view fatal_metrics_recorder();
std::string_view fatal_auth_store();
std::string_view fatal_quota_store();
std::string_view fatal_job_store();
std::string_view fatal_server_addr();
std::string_view fatal_bind();
std::string_view fatal_serve();
std::string_view fatal_data_root_lock();
std::string fatal(std::string_view fixed_text, std::string_view diagnostic);

// Causes shown after the fixed texts.
std::string_view bad_socket_address();
std::string_view subscriber_already_installed();
std::string_view recorder_already_installed();
std::string data_root_locked(std::string_view lock_path);

// Answers of the HTTP layer.
std::string not_implemented(std::string_view handler);
std::string_view header_too_large();
std::string_view internal_handler_error();

// Collections, their directories and the quota checks.
std::string invalid_name(std::string_view label);
std::string name_too_long(std::string_view label);
std::string collection_not_found(std::string_view collection, std::string_view tenant,
                                 std::string_view database);
std::string collection_already_exists(std::string_view collection, std::string_view tenant,
                                      std::string_view database);
std::string_view dimension_and_bits_zero();
std::string bits_out_of_range(uint64_t bits, uint64_t min_bits, uint64_t max_bits);
std::string dimension_too_large(uint64_t dimension, uint64_t max_dimension);
std::string unsupported_metric(std::string_view lowered_name);
std::string_view manifest_not_utf8();
std::string collection_quota_exceeded(std::string_view tenant, std::string_view database, uint64_t current,
                                      uint64_t limit);
std::string vector_quota_exceeded(std::string_view tenant, std::string_view database, uint64_t current,
                                  uint64_t projected, uint64_t limit);
std::string disk_quota_exceeded(std::string_view tenant, std::string_view database, uint64_t current_bytes,
                                uint64_t growth_bytes, uint64_t projected_bytes, uint64_t limit_bytes);
std::string snapshot_disk_quota_exceeded(std::string_view tenant, std::string_view database,
                                         uint64_t current_bytes, uint64_t growth_bytes,
                                         uint64_t projected_bytes, uint64_t limit_bytes);
// Jobs: record texts, job route answers and job failures.
std::string_view job_store_lock_poisoned();
std::string_view job_recovered_after_restart();
std::string job_budget_exhausted(uint32_t attempts, uint32_t max_attempts);
std::string job_budget_exhausted_before_dispatch(uint32_t attempts, uint32_t max_attempts);
std::string_view job_canceled_by_user();
std::string job_not_found(std::string_view job_id);
std::string_view job_running_not_cancelable();
std::string job_already_terminal(std::string_view job_id);
std::string job_not_retryable(std::string_view job_id);
std::string job_retry_budget_exhausted(std::string_view job_id);
std::string job_quota_exceeded(std::string_view tenant, std::string_view database, uint64_t active,
                               uint64_t limit);
std::string snapshot_source_missing(std::string_view collection, std::string_view tenant,
                                    std::string_view database);
std::string_view restore_missing_snapshot_name();
std::string snapshot_not_found(std::string_view snapshot, std::string_view collection,
                               std::string_view tenant, std::string_view database);
// The name of a snapshot job given none: "snapshot_{created_at}_{job_id}".
std::string default_snapshot_name(std::string_view created_at, std::string_view job_id);

// The vector routes (query, get, add, upsert, delete).
std::string_view top_k_must_be_positive();
std::string_view query_embeddings_empty();
std::string invalid_include_field(std::string_view item, std::string_view allowed);
std::string query_dimension_mismatch(uint64_t expected, uint64_t got);
std::string_view get_requires_ids_or_filter();
std::string_view delete_requires_ids_or_filter();
std::string_view ids_empty();
std::string_view ids_embeddings_length_mismatch();
std::string_view metadatas_length_mismatch();
std::string_view documents_length_mismatch();
std::string embedding_dimension_mismatch(std::string_view id, uint64_t expected, uint64_t got);

}  // namespace mivo::server::msg
