/*
 * Reads the request id from its header and authenticates the Authorization header's ApiKey against
 * the auth state in two lookups: key to subject, then subject to principal. A RequestContext is
 * built from the principal that is found. Every failed check goes through one refuse lambda, so
 * each 401 carries the same message. The request id is read first, and both the refusal and the
 * context carry it.
 */
#include "api/authentication.h"

#include "base/server_messages.h"

namespace mivo::server {

namespace {

// Matched exactly and case-sensitively, trailing space included: "apikey k" and a bare "ApiKey"
// are both refused.
constexpr std::string_view kScheme = "ApiKey ";

bool visible_or_tab(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab passes, but any other control byte, DEL or byte from 0x80 on (so any UTF-8) refuses the
    // whole value.
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

RequestId read_request_id(const HeaderList& headers) {
  const std::string* v = headers.find("x-request-id");
  // A value with one bad byte is dropped whole, not cleaned; the request then goes on with no id.
  if (v == nullptr || !visible_or_tab(*v)) return std::nullopt;
  return *v;
}

ApiResult<RequestContext> authenticate(const HeaderList& headers, const AuthState& auth) {
  RequestId request_id = read_request_id(headers);
  // Captures request_id by reference; every call comes before the move into the context, so each
  // refusal still sees the id.
  auto refuse = [&] {
    return ApiError::unauthenticated(std::string(msg::unauthenticated()), request_id);
  };
  const std::string* value = headers.find("authorization");
  if (value == nullptr || !visible_or_tab(*value)) return refuse();
  const std::string_view v(*value);
  if (v.size() < kScheme.size() || v.substr(0, kScheme.size()) != kScheme) return refuse();
  // Only spaces and tabs can be white space in a value that passed
  // visible_or_tab, so trimming those is the full Unicode White_Space trim.
  const std::string key(trim_blanks(v.substr(kScheme.size())));
  const auto subject = auth.subjects_by_key.find(key);
  if (subject == auth.subjects_by_key.end()) return refuse();
  // A key whose subject has no principal is refused exactly like an unknown key.
  const auto principal = auth.principals_by_subject.find(subject->second);
  if (principal == auth.principals_by_subject.end()) return refuse();
  const Principal& p = principal->second;
  return RequestContext{p.subject, p.tenant_id, p.scopes, std::move(request_id)};
}

}  // namespace mivo::server
