/*
 * Builds the plain-text rejections for the three body steps and decodes a buffered body into each
 * JSON route's request type. The Content-Type, buffering and path-parameter checks each return a
 * BodyRejection with a fixed status and a text joined from the prefixes below. Decoding goes
 * through decode_body, which hands any reader failure to json_body_rejection to pick between 400
 * and 422. extract_route_body selects the extract_* function by handler name and wraps its result
 * in the JsonBody variant, so the pipeline handles a single result type for every route.
 */
#include "api/request_body.h"

#include "json/reader.h"
#include "api/media_type.h"

namespace mivo::server {

namespace {

// ---- the rejection texts ----
constexpr std::string_view kUnsupportedMediaType = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";
constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";
constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShapePrefix = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kInvalidUtf8InPathPrefix = "Invalid URL: Invalid UTF-8 in `";

// Joins prefix and rest into the text; for example body_too_large gives 413 with "Failed to buffer
// the request body: length limit exceeded".
BodyRejection plain(unsigned status, std::string_view prefix, std::string_view rest) {
  std::string text(prefix);
  text += rest;
  return BodyRejection{status, std::move(text)};
}

template <class T>
BodyResult<T> decode_body(std::string_view body) {
  // The body's rest after its value is not examined, and the location of a
  // failure inside a member or element leads the message.
  json::Reader r(body, json::ReaderOptions{.track_path = true, .ignore_rest = true});
  T value{};
  // On failure the reader's error becomes the rejection. On success the value converts implicitly
  // into a BodyResult holding it.
  if (!json::Decode<T>::read(r, value)) return json_body_rejection(r.error());
  return value;
}

}  // namespace

Response to_response(const BodyRejection& rejection) {
  return Response::plain_text(rejection.status, rejection.text);
}

std::optional<BodyRejection> check_json_content_type(std::optional<std::string_view> content_type) {
  // Anything is_json_content_type does not accept gets 415, with a fixed text that never repeats
  // the header's value.
  if (is_json_content_type(content_type)) return std::nullopt;
  return BodyRejection{415, std::string(kUnsupportedMediaType)};
}

BodyRejection body_too_large() { return plain(413, kBufferPrefix, kLengthLimitExceeded); }

// The transport's own error text is appended unchanged after the buffering prefix, with 400 rather
// than the 413 kept for an oversized body.
BodyRejection body_read_failed(std::string_view transport_error) {
  return plain(400, kBufferPrefix, transport_error);
}

BodyRejection json_body_rejection(const json::ReadError& error) {
  std::string message;
  // The location leads only when the reader recorded one. A failure inside member "ids" reads
  // "ids: " followed by the reader's text, and a failure at the top level has no prefix.
  if (!error.path.empty()) {
    message = error.path;
    message += ": ";
  }
  message += error.text();
  // Well-formed JSON of the wrong shape is 422; everything else the reader
  // refuses (bad syntax, too deep, leftover array elements) is 400.
  return error.syntax ? plain(400, kSyntaxPrefix, message) : plain(422, kShapePrefix, message);
}

// For name "tenant" with bytes that are not UTF-8, the answer is 400 with "Invalid URL: Invalid
// UTF-8 in `tenant`". Valid bytes give no rejection.
std::optional<BodyRejection> check_path_param(std::string_view name, std::string_view decoded) {
  if (json::is_valid_utf8(decoded)) return std::nullopt;
  std::string text(kInvalidUtf8InPathPrefix);
  text += name;
  text.push_back('`');
  return BodyRejection{400, std::move(text)};
}

// Each extract_* is a named instantiation of decode_body, so callers outside this file never see
// the template.
BodyResult<CreateCollectionRequest> extract_create_collection_request(std::string_view body) {
  return decode_body<CreateCollectionRequest>(body);
}
BodyResult<AddVectorsRequest> extract_add_vectors_request(std::string_view body) {
  return decode_body<AddVectorsRequest>(body);
}
BodyResult<UpsertVectorsRequest> extract_upsert_vectors_request(std::string_view body) {
  return decode_body<UpsertVectorsRequest>(body);
}
BodyResult<DeleteVectorsRequest> extract_delete_vectors_request(std::string_view body) {
  return decode_body<DeleteVectorsRequest>(body);
}
BodyResult<GetVectorsRequest> extract_get_vectors_request(std::string_view body) {
  return decode_body<GetVectorsRequest>(body);
}
BodyResult<QueryVectorsRequest> extract_query_vectors_request(std::string_view body) {
  return decode_body<QueryVectorsRequest>(body);
}
BodyResult<CompactRequest> extract_compact_request(std::string_view body) {
  return decode_body<CompactRequest>(body);
}
BodyResult<IndexRequest> extract_index_request(std::string_view body) {
  return decode_body<IndexRequest>(body);
}
BodyResult<SnapshotRequest> extract_snapshot_request(std::string_view body) {
  return decode_body<SnapshotRequest>(body);
}
BodyResult<RestoreRequest> extract_restore_request(std::string_view body) {
  return decode_body<RestoreRequest>(body);
}

namespace {

template <class T>
BodyResult<JsonBody> as_json_body(BodyResult<T> r) {
  // A rejection passes through unchanged; a value is moved into the JsonBody alternative of its
  // own type.
  if (!r.ok()) return r.rejection();
  return JsonBody(std::move(r.value()));
}

}  // namespace

// Names are compared exactly, in this order, and the first match returns. A name not listed
// reaches fatal instead of returning a result.
BodyResult<JsonBody> extract_route_body(std::string_view handler_name, std::string_view body) {
  if (handler_name == "create_collection_handler") return as_json_body(extract_create_collection_request(body));
  if (handler_name == "add_vectors_handler") return as_json_body(extract_add_vectors_request(body));
  if (handler_name == "upsert_vectors_handler") return as_json_body(extract_upsert_vectors_request(body));
  if (handler_name == "delete_vectors_handler") return as_json_body(extract_delete_vectors_request(body));
  if (handler_name == "get_vectors_handler") return as_json_body(extract_get_vectors_request(body));
  if (handler_name == "query_vectors_handler") return as_json_body(extract_query_vectors_request(body));
  if (handler_name == "compact_job_handler") return as_json_body(extract_compact_request(body));
  if (handler_name == "index_job_handler") return as_json_body(extract_index_request(body));
  if (handler_name == "snapshot_job_handler") return as_json_body(extract_snapshot_request(body));
  if (handler_name == "restore_job_handler") return as_json_body(extract_restore_request(body));
  fatal("no JSON body is declared for " + std::string(handler_name));
}

}  // namespace mivo::server
