// The one error type of handlers, the authentication step and quota checks,
// and the only writer of the JSON error body
//   {"error":{"code":"...","message":"...","request_id":"..." | null}}
// Rejections made by the HTTP layer before a handler runs (404/405 of the
// router, 413/415 and body syntax) are not ApiErrors: they keep plain texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api/http_message.h"
#include "common/error.h"

namespace mivo::server {

// The seven codes; each always travels with its one status.
enum class ApiCode {
  kInvalidArgument,  // 400
  kUnauthenticated,  // 401
  kForbidden,        // 403
  kNotFound,         // 404
  kConflict,         // 409
  kQuotaExceeded,    // 429
  kInternal,         // 500
};

std::string_view api_code_text(ApiCode code);  // "invalid_argument", ...
unsigned api_code_status(ApiCode code);         // 400, ...

using RequestId = std::optional<std::string>;

struct ApiError {
  ApiCode code = ApiCode::kInternal;
  std::string message;  // sent unchanged
  RequestId request_id;  // echoed in the body; null when the request had none

  unsigned status() const { return api_code_status(code); }

  static ApiError invalid_argument(std::string_view message, RequestId request_id);
  static ApiError unauthenticated(std::string message, RequestId request_id);
  static ApiError forbidden(std::string message, RequestId request_id);
  static ApiError not_found(std::string message, RequestId request_id);
  static ApiError conflict(std::string message, RequestId request_id);
  static ApiError quota_exceeded(std::string message, RequestId request_id);
  static ApiError internal(std::string message, RequestId request_id);
};

// The error body, compact JSON.
std::string api_error_body(const ApiError& error);
// The whole response: the code's status, content type application/json.
Response to_response(const ApiError& error);

// An engine error as an ApiError, by the words of its lower-cased text:
// "does not exist" / "not found" 404, "already exists" / "currently open" 409,
// "invalid" / "must be" / "cannot contain" / "schema mismatch" /
// "metric mismatch" 400, anything else 500 (logged once as
// "storage operation failed"). The message is always the error's own text.
ApiError map_engine_error(const Error& error, RequestId request_id);

// A handler's outcome: a value or an ApiError.
template <class T>
class [[nodiscard]] ApiResult {
 public:
  ApiResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}        // NOLINT: implicit
  ApiResult(ApiError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  ApiError& error() { return std::get<1>(v_); }
  const ApiError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ApiError> v_;
};

// Engine results as handler results: the value passes through, an error goes
// through map_engine_error with a copy of the request id.
template <class T>
ApiResult<T> map_open_result(Result<T> r, const RequestId& request_id) {  // the opened engine
  if (r.ok()) return std::move(r).value();
  return map_engine_error(r.error(), request_id);
}
ApiResult<bool> map_bool_result(Result<bool> r, const RequestId& request_id);
// Nothing on success.
std::optional<ApiError> map_unit_result(const Status& s, const RequestId& request_id);

// Any failure text as a 500 "internal" whose message is that text.
ApiError internal_error(const Error& error, const RequestId& request_id);

}  // namespace mivo::server
