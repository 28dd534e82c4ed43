/*
 * Builds the texts the server shows to clients and writes to its log. Functions with fixed wording
 * return a std::string_view over a string literal, which lives for the whole program, so callers
 * may keep the view. Functions with arguments return a new std::string made by fmt::format. Each
 * argument is inserted verbatim, with no quoting beyond what the pattern itself writes. A fatal_*
 * text is combined with its cause through fatal.
 */
#include "base/server_messages.h"

#include <fmt/format.h>

namespace mivo::server::msg {

std::string_view unauthenticated() {
  // The text names the expected header form, so a client learns how to authenticate whichever
  // check failed.
  return "missing or invalid authorization; expected 'Authorization: ApiKey <key>'";
}
std::string forbidden_scope(std::string_view subject, std::string_view action) {
  // forbidden_scope("svc", "write") gives: subject 'svc' does not have required write scope.
  return fmt::format("subject '{}' does not have required {} scope", subject, action);
}
std::string forbidden_tenant(std::string_view subject, std::string_view bound_tenant,
                             std::string_view requested_tenant) {
  // The tenant the subject is bound to comes first, then the tenant the request named.
  return fmt::format("subject '{}' is bound to tenant '{}' and cannot access tenant '{}'", subject,
                     bound_tenant, requested_tenant);
}
std::string forbidden_role_binding(std::string_view subject, std::string_view action,
                                   std::string_view tenant, std::string_view database) {
  // Example: subject 'svc' has no read role binding for tenant='t' database='d'.
  return fmt::format("subject '{}' has no {} role binding for tenant='{}' database='{}'", subject,
                     action, tenant, database);
}

std::string_view storage_operation_failed() { return "storage operation failed"; }
std::string_view starting_server() { return "starting mivo server"; }
std::string accept_error(std::string_view error) { return fmt::format("accept error: {}", error); }
std::string ignoring_log_directive(std::string_view directive, std::string_view reason) {
  // ignoring_log_directive("x=loud", r) gives ignoring `x=loud`: followed by r, with the piece
  // between backticks as written.
  return fmt::format("ignoring `{}`: {}", directive, reason);
}
std::string_view log_level_parse_error() {
  // The two adjacent literals are joined into one at compile time, so the returned view covers the
  // whole sentence.
  return "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
         "\"debug\", \"trace\", or a number 0-5";
}
std::string_view log_directive_parse_error() { return "invalid filter directive"; }
std::string_view handler_failed() { return "request handler failed"; }
std::string_view connection_failed() { return "connection task failed"; }
std::string_view connection_ended() { return "connection ended"; }
std::string_view io_loop_exception() { return "exception in the I/O loop"; }

std::string_view fatal_runtime() { return "Failed building the Runtime"; }
std::string_view fatal_subscriber() { return "Unable to install global subscriber"; }
std::string_view fatal_histogram_buckets() { return "invalid histogram buckets"; }
std::string_view fatal_metrics_recorder() { return "failed to install Prometheus metrics recorder"; }
std::string_view fatal_auth_store() { return "failed to load auth store"; }
std::string_view fatal_quota_store() { return "failed to load quota store"; }
std::string_view fatal_job_store() { return "failed to load job store"; }
std::string_view fatal_server_addr() { return "invalid MV_SERVER_ADDR"; }
std::string_view fatal_bind() { return "bind failed"; }
std::string_view fatal_serve() { return "server failed"; }
std::string_view fatal_data_root_lock() { return "failed to lock data root"; }
// fatal(fatal_bind(), "address in use") gives "bind failed: address in use". An empty diagnostic
// still leaves the colon and space.
std::string fatal(std::string_view fixed_text, std::string_view diagnostic) {
  return fmt::format("{}: {}", fixed_text, diagnostic);
}

std::string_view bad_socket_address() { return "invalid socket address syntax"; }
std::string_view subscriber_already_installed() { return "a global event collector is already installed"; }
std::string_view recorder_already_installed() { return "a metrics recorder is already installed"; }
std::string data_root_locked(std::string_view lock_path) {
  // The lock path opens the sentence, and the text names MV_LOCAL_ROOT as the way to move a second
  // server to another directory.
  return fmt::format(
      "{} is locked by another running mivo_server; only one server may use a data root at a "
      "time (stop the other one or set MV_LOCAL_ROOT to another directory)",
      lock_path);
}

std::string not_implemented(std::string_view handler) {
  // not_implemented("query") gives "query is not implemented yet".
  return fmt::format("{} is not implemented yet", handler);
}
std::string_view header_too_large() { return "request header fields too large"; }
std::string_view internal_handler_error() { return "internal error while handling the request"; }

std::string invalid_name(std::string_view label) {
  // The label opens the sentence, e.g. "tenant contains invalid characters or path traversal
  // sequences".
  return fmt::format("{} contains invalid characters or path traversal sequences", label);
}

// The 255-byte limit is written into the text, not passed in, so a change of the limit must be
// made here too.
std::string name_too_long(std::string_view label) { return fmt::format("{} is longer than 255 bytes", label); }
std::string collection_not_found(std::string_view collection, std::string_view tenant,
                                 std::string_view database) {
  // collection_not_found("docs", "t", "d") gives: collection 'docs' does not exist in tenant 't'
  // database 'd'.
  return fmt::format("collection '{}' does not exist in tenant '{}' database '{}'", collection, tenant, database);
}
std::string collection_already_exists(std::string_view collection, std::string_view tenant,
                                      std::string_view database) {
  return fmt::format("collection '{}' already exists in tenant '{}' database '{}'", collection, tenant, database);
}
std::string_view dimension_and_bits_zero() { return "dimension and bits must be greater than 0"; }
std::string bits_out_of_range(uint64_t bits, uint64_t min_bits, uint64_t max_bits) {
  // bits is the first parameter but appears last in the text: bits_out_of_range(9, 1, 8) gives
  // "bits must be from 1 to 8 (got 9)".
  return fmt::format("bits must be from {} to {} (got {})", min_bits, max_bits, bits);
}
std::string dimension_too_large(uint64_t dimension, uint64_t max_dimension) {
  // The same reordering applies: dimension_too_large(5000, 4096) gives "dimension must be at most
  // 4096 (got 5000)".
  return fmt::format("dimension must be at most {} (got {})", max_dimension, dimension);
}
std::string unsupported_metric(std::string_view lowered_name) {
  return fmt::format("unsupported metric '{}'; expected one of: ip, cosine, l2", lowered_name);
}
std::string_view manifest_not_utf8() { return "stream did not contain valid UTF-8"; }
std::string collection_quota_exceeded(std::string_view tenant, std::string_view database, uint64_t current,
                                      uint64_t limit) {
  // Numbers are written in decimal as given, and nothing is checked here. A call with 10 and 10
  // gives "(current=10, limit=10)".
  return fmt::format("collection quota exceeded for tenant='{}' database='{}' (current={}, limit={})", tenant,
                     database, current, limit);
}
std::string vector_quota_exceeded(std::string_view tenant, std::string_view database, uint64_t current,
                                  uint64_t projected, uint64_t limit) {
  return fmt::format("vector quota exceeded for tenant='{}' database='{}' (current={}, projected={}, limit={})",
                     tenant, database, current, projected, limit);
}
std::string disk_quota_exceeded(std::string_view tenant, std::string_view database, uint64_t current_bytes,
                                uint64_t growth_bytes, uint64_t projected_bytes, uint64_t limit_bytes) {
  // growth_bytes is shown as estimated_growth_bytes. The other values keep their parameter names.
  return fmt::format(
      "disk quota exceeded for tenant='{}' database='{}' (current_bytes={}, estimated_growth_bytes={}, "
      "projected_bytes={}, limit_bytes={})",
      tenant, database, current_bytes, growth_bytes, projected_bytes, limit_bytes);
}
std::string snapshot_disk_quota_exceeded(std::string_view tenant, std::string_view database,
                                         uint64_t current_bytes, uint64_t growth_bytes,
                                         uint64_t projected_bytes, uint64_t limit_bytes) {
  // This differs from disk_quota_exceeded only by "for snapshot enqueue" and the
  // estimated_snapshot_growth_bytes label, so the two causes stay distinguishable.
  return fmt::format(
      "disk quota exceeded for snapshot enqueue tenant='{}' database='{}' (current_bytes={}, "
      "estimated_snapshot_growth_bytes={}, projected_bytes={}, limit_bytes={})",
      tenant, database, current_bytes, growth_bytes, projected_bytes, limit_bytes);
}

std::string_view top_k_must_be_positive() { return "top_k must be greater than 0"; }
std::string_view query_embeddings_empty() { return "query_embeddings cannot be empty"; }
std::string invalid_include_field(std::string_view item, std::string_view allowed) {
  // allowed is inserted as given, so the caller supplies the list already joined.
  return fmt::format("invalid include field '{}' (allowed: {})", item, allowed);
}
std::string query_dimension_mismatch(uint64_t expected, uint64_t got) {
  // query_dimension_mismatch(128, 64) gives "query vector dimension mismatch: expected 128, got
  // 64".
  return fmt::format("query vector dimension mismatch: expected {}, got {}", expected, got);
}
std::string_view get_requires_ids_or_filter() { return "get request requires non-empty ids and/or filter"; }
std::string_view delete_requires_ids_or_filter() {
  return "delete request requires non-empty ids and/or filter";
}
std::string_view ids_empty() { return "ids cannot be empty"; }
std::string_view ids_embeddings_length_mismatch() { return "ids and embeddings length must match"; }
std::string_view metadatas_length_mismatch() { return "metadatas length must match ids length"; }
std::string_view documents_length_mismatch() { return "documents length must match ids length"; }
std::string embedding_dimension_mismatch(std::string_view id, uint64_t expected, uint64_t got) {
  return fmt::format("embedding dimension mismatch for id '{}': expected {}, got {}", id, expected, got);
}

std::string_view job_store_lock_poisoned() { return "job store lock poisoned"; }
std::string_view job_recovered_after_restart() { return "recovered after restart"; }
std::string job_budget_exhausted(uint32_t attempts, uint32_t max_attempts) {
  // The counts are shown the same way as in job_budget_exhausted_before_dispatch. Only the words
  // "before dispatch" tell the two apart.
  return fmt::format("retry budget exhausted (attempts={}, max_attempts={})", attempts, max_attempts);
}
std::string job_budget_exhausted_before_dispatch(uint32_t attempts, uint32_t max_attempts) {
  return fmt::format("retry budget exhausted before dispatch (attempts={}, max_attempts={})",
                     attempts, max_attempts);
}
std::string_view job_canceled_by_user() { return "canceled by user"; }
std::string job_not_found(std::string_view job_id) { return fmt::format("job '{}' not found", job_id); }
std::string_view job_running_not_cancelable() { return "running jobs are not cancelable in this phase"; }
std::string job_already_terminal(std::string_view job_id) {
  return fmt::format("job '{}' is already terminal", job_id);
}
std::string job_not_retryable(std::string_view job_id) {
  // The text names failed and canceled as the only states from which a retry is accepted.
  return fmt::format("job '{}' is not retryable unless failed/canceled", job_id);
}
std::string job_retry_budget_exhausted(std::string_view job_id) {
  return fmt::format("job '{}' retry budget exhausted", job_id);
}
std::string job_quota_exceeded(std::string_view tenant, std::string_view database, uint64_t active,
                               uint64_t limit) {
  return fmt::format("job quota exceeded for tenant='{}' database='{}' (active={}, limit={})", tenant,
                     database, active, limit);
}
std::string snapshot_source_missing(std::string_view collection, std::string_view tenant,
                                    std::string_view database) {
  // These are the same words as collection_not_found, so a missing snapshot source reads to a
  // client like a missing collection.
  return fmt::format("collection '{}' does not exist in tenant '{}' database '{}'", collection, tenant,
                     database);
}
std::string_view restore_missing_snapshot_name() { return "restore job missing snapshot_name"; }
std::string snapshot_not_found(std::string_view snapshot, std::string_view collection,
                               std::string_view tenant, std::string_view database) {
  // Example: snapshot 's1' not found for collection 'docs' in tenant 't' database 'd'.
  return fmt::format("snapshot '{}' not found for collection '{}' in tenant '{}' database '{}'", snapshot,
                     collection, tenant, database);
}
std::string default_snapshot_name(std::string_view created_at, std::string_view job_id) {
  // default_snapshot_name("c1", "j7") gives "snapshot_c1_j7". Both parts are joined as given, so
  // the name is as unique as their pair.
  return fmt::format("snapshot_{}_{}", created_at, job_id);
}

}  // namespace mivo::server::msg
