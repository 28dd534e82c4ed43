/*
 * Reads a vector request's body into plans before any engine is touched: the include set, the
 * query's top_k, offset and engine k, the get's ids, page and filter, and the write length checks.
 * Include names are trimmed of Unicode White_Space with a small UTF-8 decoder, lowered in ASCII,
 * and looked up in the route's allowed list. page_bounds turns an offset and an optional limit
 * into slice bounds clamped to the list, which the read routes use for their pages.
 */
#include "vectors/vector_request.h"

#include <algorithm>

#include "base/ascii_text.h"
#include "base/server_messages.h"
#include "quotas/quota_checks.h"

namespace mivo::server {

namespace {

// The Unicode White_Space code points.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point of the UTF-8 sequence of `len` bytes at s[at] (the body
// reader has checked every string as UTF-8).
uint32_t code_point(std::string_view s, size_t at, size_t len) {
  // Each byte is widened through unsigned char, so a byte of 0x80 or above does not sign-extend
  // into the high bits.
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    // Example: E2 80 A8 gives (0x2 << 12) | (0x00 << 6) | 0x28 = 0x2028, which is_white_space
    // accepts.
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

size_t sequence_length(unsigned char lead) {
  // Only ever given a lead byte: trimming removes whole sequences, so in valid UTF-8 the front is
  // always the start of one.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    // min keeps the decode inside the view if a lead byte claims more bytes than remain.
    const size_t len = std::min(s.size(), sequence_length(static_cast<unsigned char>(s.front())));
    if (!is_white_space(code_point(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;  // back to the lead byte of the last sequence
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // Only continuation bytes were stepped over, so the span from start to the end is exactly the
    // last sequence.
    if (!is_white_space(code_point(s, start, s.size() - start))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Builds the list of allowed names for the error text, for example "ids, metadatas, documents".
std::string joined(std::span<const std::string_view> names) {
  std::string out;
  for (const std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Returns false for any name outside the four members, a second guard behind the allowed-list
// lookup.
bool set_member(IncludeSet& set, std::string_view name) {
  if (name == "ids") set.ids = true;
  else if (name == "scores") set.scores = true;
  else if (name == "metadatas") set.metadatas = true;
  else if (name == "documents") set.documents = true;
  else return false;
  return true;
}

}  // namespace

ApiResult<IncludeSet> validate_include(const std::optional<std::vector<std::string>>& include,
                                       std::span<const std::string_view> allowed, const RequestId& request_id) {
  IncludeSet set;
  if (!include) {
    // With no include list every allowed name is set, so a query fills scores by default and a get
    // has none to fill.
    for (const std::string_view name : allowed) set_member(set, name);
    return set;
  }
  for (const std::string& item : *include) {
    const std::string name = ascii_lower(trim_white_space(item));
    // A repeated name just sets the same flag again and is not an error.
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end() || !set_member(set, name)) {
      return ApiError::invalid_argument(msg::invalid_include_field(item, joined(allowed)), request_id);
    }
  }
  return set;
}

const JsonValue* chosen_filter(const std::optional<JsonValue>& filter, const std::optional<JsonValue>& where_filter) {
  // filter wins when both are present; where_filter is then ignored.
  if (filter) return &*filter;
  if (where_filter) return &*where_filter;
  return nullptr;
}

ApiResult<QueryPlan> plan_query(const QueryVectorsRequest& body, const RequestId& request_id) {
  QueryPlan plan;
  // A present top_k overrides n_results; a 0 from either one is refused just below.
  plan.top_k = body.top_k ? *body.top_k : body.n_results.value_or(kDefaultTopK);
  if (plan.top_k == 0) return ApiError::invalid_argument(msg::top_k_must_be_positive(), request_id);
  if (body.query_embeddings.empty()) return ApiError::invalid_argument(msg::query_embeddings_empty(), request_id);
  ApiResult<IncludeSet> include = validate_include(body.include, kQueryIncludeFields, request_id);
  if (!include.ok()) return include.error();
  plan.include = include.value();
  plan.offset = body.offset.value_or(0);
  // Saturation keeps k from wrapping: offset 2^64-1 with top_k 10 asks for 2^64-1 hits, which
  // answer_query then caps at the live count.
  plan.k = saturating_add(plan.offset, plan.top_k);
  plan.filter = chosen_filter(body.filter, body.where_filter);
  return plan;
}

ApiResult<GetPlan> plan_get(const GetVectorsRequest& body, const RequestId& request_id) {
  GetPlan plan;
  ApiResult<IncludeSet> include = validate_include(body.include, kGetIncludeFields, request_id);
  if (!include.ok()) return include.error();
  plan.include = include.value();
  plan.offset = body.offset.value_or(0);
  plan.limit = body.limit;
  // The span views the body's ids and the filter points into the body, so the plan must not
  // outlive the request.
  if (body.ids) plan.ids = *body.ids;
  plan.filter = chosen_filter(body.filter, body.where_filter);
  // An empty ids list counts as no ids here.
  if (plan.filter == nullptr && plan.ids.empty()) {
    return ApiError::invalid_argument(msg::get_requires_ids_or_filter(), request_id);
  }
  return plan;
}

PageBounds page_bounds(size_t size, uint64_t offset, std::optional<uint64_t> limit) {
  PageBounds b;
  // Example: size 5, offset 7 and limit 2 clamp first to 5, leaving rest 0 and an empty page;
  // offset 1 gives [1, 3).
  b.first = offset >= size ? size : static_cast<size_t>(offset);
  const size_t rest = size - b.first;
  // The limit is compared as a u64 before the cast, so a huge limit is never truncated.
  b.last = b.first + (limit && *limit < rest ? static_cast<size_t>(*limit) : rest);
  return b;
}

std::optional<ApiError> check_write_lengths(const VectorsWriteRequest& body, const RequestId& request_id) {
  const size_t n = body.ids.size();
  // The ids count fixes n; each other list, when present, must match it.
  if (n == 0) return ApiError::invalid_argument(msg::ids_empty(), request_id);
  if (body.embeddings.size() != n) return ApiError::invalid_argument(msg::ids_embeddings_length_mismatch(), request_id);
  if (body.metadatas && body.metadatas->size() != n) {
    return ApiError::invalid_argument(msg::metadatas_length_mismatch(), request_id);
  }
  if (body.documents && body.documents->size() != n) {
    return ApiError::invalid_argument(msg::documents_length_mismatch(), request_id);
  }
  return std::nullopt;
}

}  // namespace mivo::server
