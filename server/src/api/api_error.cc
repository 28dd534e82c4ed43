/*
 * Maps each ApiCode to its wire text and HTTP status, builds ApiErrors, and renders them as the
 * compact JSON error body and its response. map_engine_error turns engine errors into ApiErrors by
 * searching their lower-cased text for phrases in a fixed, ordered table, and text with no known
 * phrase becomes a logged 500. map_open_result, map_bool_result and map_unit_result send failed
 * engine results through that same mapping. internal_error bypasses the table and always yields a
 * 500.
 */
#include "api/api_error.h"

#include "base/ascii_text.h"
#include "base/logging.h"
#include "base/server_messages.h"
#include "json/writer.h"

namespace mivo::server {

std::string_view api_code_text(ApiCode code) {
  switch (code) {
    case ApiCode::kInvalidArgument: return "invalid_argument";
    case ApiCode::kUnauthenticated: return "unauthenticated";
    case ApiCode::kForbidden: return "forbidden";
    case ApiCode::kNotFound: return "not_found";
    case ApiCode::kConflict: return "conflict";
    case ApiCode::kQuotaExceeded: return "quota_exceeded";
    case ApiCode::kInternal: return "internal";
  }
  // Reached only when `code` holds a value that is not one of the enumerators; the body then still
  // carries a code, and it agrees with the 500 that api_code_status gives for the same value.
  return "internal";
}

unsigned api_code_status(ApiCode code) {
  switch (code) {
    case ApiCode::kInvalidArgument: return 400;
    case ApiCode::kUnauthenticated: return 401;
    case ApiCode::kForbidden: return 403;
    case ApiCode::kNotFound: return 404;
    case ApiCode::kConflict: return 409;
    case ApiCode::kQuotaExceeded: return 429;
    case ApiCode::kInternal: return 500;
  }
  return 500;
}

// Takes a string_view and copies it, while the other factories take a std::string by value and
// move it in.
ApiError ApiError::invalid_argument(std::string_view message, RequestId request_id) {
  return ApiError{ApiCode::kInvalidArgument, std::string(message), std::move(request_id)};
}
ApiError ApiError::unauthenticated(std::string message, RequestId request_id) {
  return ApiError{ApiCode::kUnauthenticated, std::move(message), std::move(request_id)};
}
ApiError ApiError::forbidden(std::string message, RequestId request_id) {
  return ApiError{ApiCode::kForbidden, std::move(message), std::move(request_id)};
}
ApiError ApiError::not_found(std::string message, RequestId request_id) {
  return ApiError{ApiCode::kNotFound, std::move(message), std::move(request_id)};
}
ApiError ApiError::conflict(std::string message, RequestId request_id) {
  return ApiError{ApiCode::kConflict, std::move(message), std::move(request_id)};
}
ApiError ApiError::quota_exceeded(std::string message, RequestId request_id) {
  return ApiError{ApiCode::kQuotaExceeded, std::move(message), std::move(request_id)};
}
ApiError ApiError::internal(std::string message, RequestId request_id) {
  return ApiError{ApiCode::kInternal, std::move(message), std::move(request_id)};
}

std::string api_error_body(const ApiError& error) {
  json::Writer w(json::Style::kCompact);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.member("code", api_code_text(error.code));
  w.member("message", error.message);
  w.member("request_id", error.request_id);
  w.end_object();
  w.end_object();
  return w.take();
}

Response to_response(const ApiError& error) {
  // The status comes from the error's own code through status(), so the body's "code" and the HTTP
  // status cannot disagree.
  return Response::json(error.status(), api_error_body(error));
}

namespace {

// The phrases must be lower case: they are matched against an ascii_lower copy of the engine text.
struct EngineWords {
  std::string_view words;
  ApiCode code;
};

// First match wins, so the order is part of the mapping.
constexpr EngineWords kEngineWords[] = {
    {"does not exist", ApiCode::kNotFound},          {"not found", ApiCode::kNotFound},
    {"already exists", ApiCode::kConflict},          {"currently open", ApiCode::kConflict},
    {"invalid", ApiCode::kInvalidArgument},          {"must be", ApiCode::kInvalidArgument},
    {"cannot contain", ApiCode::kInvalidArgument},   {"schema mismatch", ApiCode::kInvalidArgument},
    {"metric mismatch", ApiCode::kInvalidArgument},
};

}  // namespace

ApiError map_engine_error(const Error& error, RequestId request_id) {
  // Lower-casing lets "Collection Not Found" match "not found"; the ApiError still gets the
  // original, unlowered text.
  const std::string lower = ascii_lower(error.text());
  for (const EngineWords& w : kEngineWords) {
    // Each phrase may match anywhere in the text. For "index already exists; name is invalid",
    // "already exists" comes before "invalid" in the table, so the result is 409, not 400.
    if (lower.find(w.words) != std::string::npos) {
      return ApiError{w.code, error.text(), std::move(request_id)};
    }
  }
  // Only texts that match no phrase are logged; mapped client errors are returned without a log
  // entry.
  log_event(LogLevel::kError, kServerTarget, msg::storage_operation_failed(),
            {{"error", error.text()}});
  return ApiError::internal(error.text(), std::move(request_id));
}

ApiResult<bool> map_bool_result(Result<bool> r, const RequestId& request_id) {
  // Only instantiates map_open_result for bool, so a false value is passed through as a success.
  return map_open_result(std::move(r), request_id);
}

std::optional<ApiError> map_unit_result(const Status& s, const RequestId& request_id) {
  // An OK status gives nothing; a failed one takes exactly the path of map_engine_error, log
  // included.
  if (s.ok()) return std::nullopt;
  return map_engine_error(s.error(), request_id);
}

ApiError internal_error(const Error& error, const RequestId& request_id) {
  // Skips the phrase table and the log of map_engine_error; the optional request id is copied from
  // the const reference.
  return ApiError::internal(error.text(), request_id);
}

}  // namespace mivo::server
