// What the vector routes make of a request body before any collection is
// touched: the include set, the effective top_k, the page (offset and limit),
// the filter that applies, and the length checks of a write. Pure; the texts
// live in server_messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.h"
#include "api/request_types.h"
#include "json/value.h"

namespace mivo::server {

// The answer members each route may fill; each list is both the route's
// default include and its allowed names, in the order error texts list them.
inline constexpr std::array<std::string_view, 4> kQueryIncludeFields = {"ids", "scores", "metadatas", "documents"};
inline constexpr std::array<std::string_view, 3> kGetIncludeFields = {"ids", "metadatas", "documents"};
inline constexpr uint64_t kDefaultTopK = 10;

// The answer members to fill; the others are written null.
struct IncludeSet {
  bool ids = false;
  bool scores = false;
  bool metadatas = false;
  bool documents = false;
};

// The request's include list (the defaults when it has none; an empty list is
// an empty set). Each item is trimmed of Unicode white space and ASCII-lowered
// before it is looked up; the first item not allowed is a 400 naming it as
// sent.
ApiResult<IncludeSet> validate_include(const std::optional<std::vector<std::string>>& include,
                                       std::span<const std::string_view> allowed, const RequestId& request_id);

// `filter` when given, else `where_filter`, else null.
const JsonValue* chosen_filter(const std::optional<JsonValue>& filter, const std::optional<JsonValue>& where_filter);

// The query route's reading of its body.
struct QueryPlan {
  uint64_t top_k = kDefaultTopK;  // hits kept per vector after the offset
  uint64_t offset = 0;
  uint64_t k = kDefaultTopK;  // offset + top_k, saturating: hits asked of the engine
  const JsonValue* filter = nullptr;  // points into the request
  IncludeSet include;
};
// The checks in the order they answer: top_k (else n_results, else 10) not 0,
// query_embeddings not empty, include.
ApiResult<QueryPlan> plan_query(const QueryVectorsRequest& body, const RequestId& request_id);

// The get route's reading of its body.
struct GetPlan {
  IncludeSet include;
  uint64_t offset = 0;
  std::optional<uint64_t> limit;
  std::span<const std::string> ids;   // empty when the body gives none
  const JsonValue* filter = nullptr;  // points into the request
};
// include first, then "neither ids nor a filter".
ApiResult<GetPlan> plan_get(const GetVectorsRequest& body, const RequestId& request_id);

// The bounds [first, last) of the page of `size` records that starts at
// `offset` and holds at most `limit` of them (no limit: all the rest).
struct PageBounds {
  size_t first = 0;
  size_t last = 0;
};
PageBounds page_bounds(size_t size, uint64_t offset, std::optional<uint64_t> limit);

// The add and upsert length checks, in order: ids empty, embeddings,
// metadatas, documents.
std::optional<ApiError> check_write_lengths(const VectorsWriteRequest& body, const RequestId& request_id);

}  // namespace mivo::server
