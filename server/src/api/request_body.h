// The JSON body of a request, from its Content-Type to the typed request.
//
// Per JSON route, in order, the first failure answering:
//   1. the Content-Type, checked before any byte of the body is read (415);
//   2. the body, buffered whole up to kMaxJsonBodyBytes (413 as soon as a
//      byte more arrives; 400 when the transport fails);
//   3. the strict JSON reader into the route's request type (400 for text
//      that is not well-formed JSON or nests too deep, 422 for well-formed
//      JSON of the wrong shape).
// Step 1 is part of admission (pipeline.h), before the session reads any of
// the body; step 2 is the session's (HTTP/1.1 or HTTP/2), with the helpers
// below; step 3 runs in the pipeline just before the handler, through the
// route's extract_* function (extract_route_body). Rejections are plain text,
// not the API error shape, and carry no request id: they are answered before
// any handler runs. Their texts all live in request_body.cc.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api/http_message.h"
#include "api/request_types.h"

namespace mivo::json {
struct ReadError;
}

namespace mivo::server {

// The most bytes a JSON body may have; one more is refused.
inline constexpr size_t kMaxJsonBodyBytes = 2'097'152;

// A request turned away before its handler ran: the status and the plain-text
// body, sent as "text/plain; charset=utf-8".
struct BodyRejection {
  unsigned status = 0;
  std::string text;
  bool operator==(const BodyRejection&) const = default;
};

// A request value, or the rejection that ends the request.
template <class T>
class [[nodiscard]] BodyResult {
 public:
  BodyResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  BodyResult(BodyRejection r) : v_(std::in_place_index<1>, std::move(r)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const BodyRejection& rejection() const { return std::get<1>(v_); }

 private:
  std::variant<T, BodyRejection> v_;
};

// The plain-text response of a rejection.
Response to_response(const BodyRejection& rejection);

// Step 1: 415 unless the first Content-Type header (nothing when absent) names JSON.
std::optional<BodyRejection> check_json_content_type(std::optional<std::string_view> content_type);

// Step 2: the answers of the buffering.
BodyRejection body_too_large();                                   // 413
BodyRejection body_read_failed(std::string_view transport_error);  // 400

// Step 3: the answer for a failed read of the buffered body.
BodyRejection json_body_rejection(const json::ReadError& error);

// A path parameter whose percent-decoded bytes are not UTF-8 is refused with
// 400 naming the parameter (`name` without its colon, for example "tenant").
std::optional<BodyRejection> check_path_param(std::string_view name, std::string_view decoded);

// Step 3 for each JSON route. The body is read from its first byte to the
// end of its top-level value; whatever follows that value is ignored.
BodyResult<CreateCollectionRequest> extract_create_collection_request(std::string_view body);
BodyResult<AddVectorsRequest> extract_add_vectors_request(std::string_view body);
BodyResult<UpsertVectorsRequest> extract_upsert_vectors_request(std::string_view body);
BodyResult<DeleteVectorsRequest> extract_delete_vectors_request(std::string_view body);
BodyResult<GetVectorsRequest> extract_get_vectors_request(std::string_view body);
BodyResult<QueryVectorsRequest> extract_query_vectors_request(std::string_view body);
BodyResult<CompactRequest> extract_compact_request(std::string_view body);
BodyResult<IndexRequest> extract_index_request(std::string_view body);
BodyResult<SnapshotRequest> extract_snapshot_request(std::string_view body);
BodyResult<RestoreRequest> extract_restore_request(std::string_view body);

// The typed body a JSON route's handler receives; monostate on routes
// without a JSON body.
using JsonBody = std::variant<std::monostate, CreateCollectionRequest, AddVectorsRequest, UpsertVectorsRequest,
                              DeleteVectorsRequest, GetVectorsRequest, QueryVectorsRequest, CompactRequest,
                              IndexRequest, SnapshotRequest, RestoreRequest>;

// Step 3 for the JSON route served by `handler_name` ("add_vectors_handler",
// ...): its extract_* function. A name that takes no JSON body is a broken
// invariant of the route table.
BodyResult<JsonBody> extract_route_body(std::string_view handler_name, std::string_view body);

}  // namespace mivo::server
