#include "api/pipeline.h"

#include <exception>

#include "api/authentication.h"
#include "api/request_body.h"
#include "base/logging.h"
#include "base/malloc_tuning.h"
#include "base/server_messages.h"

namespace mivo::server {

namespace {

// The route's checks on the head alone, after routing and authentication:
// path parameters, then the media type of a JSON body (415), then a declared
// length over the limit (413). A too long body with the wrong type is a 415.
std::optional<Response> check_head(const Route& route, const PathParams& params,
                                   const Request& head) {
  // Path parameters and the media type: request_body.h.
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string*>{"tenant", &params.tenant},
                                    {"database", &params.database},
                                    {"collection", &params.collection},
                                    {"job_id", &params.job_id}}) {
    if (auto r = check_path_param(name, *value)) return to_response(*r);
  }
  if (route.body != BodyKind::kJson) return std::nullopt;
  const std::string* content_type = head.headers.find("content-type");
  if (auto r = check_json_content_type(content_type ? std::optional<std::string_view>(*content_type)
                                                    : std::nullopt)) {
    return to_response(*r);
  }
  // Content-Length is checked here so that a client announcing too much gets
  // its 413 before sending any of it (and before any 100 Continue).
  if (const std::string* len = head.headers.find("content-length")) {
    uint64_t n = 0;
    bool digits = !len->empty();
    for (char c : *len) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits && n > kMaxJsonBodyBytes) return body_too_large_response();
  }
  return std::nullopt;
}

}  // namespace

Admission admit(const Request& head, const AppState& app) {
  Admission a;
  std::optional<PathMatch> m = match_path(head.path);
  if (!m) {
    // No route, no authentication: an unknown path never says 401.
    a.early = Response::empty(404);
    return a;
  }
  if (m->authenticated()) {
    ApiResult<RequestContext> caller = authenticate(head.headers, *app.auth);
    if (!caller.ok()) {
      a.early = to_response(caller.error());
      return a;
    }
    a.caller = std::move(caller.value());
  }
  const Route* route = m->route_for(head.method);
  if (route == nullptr) {
    Response r = Response::empty(405);
    r.headers.add("allow", m->allow_header());
    a.early = std::move(r);
    return a;
  }
  a.route = route;
  a.params = std::move(m->params);
  a.body_limit = kMaxJsonBodyBytes;
  a.early = check_head(*route, a.params, head);
  return a;
}

namespace {

Response run_handler(const Admission& admission, const Request& request, AppState& app, std::stop_token gone) {
  const Route& route = *admission.route;
  // The body is the last input extracted: a malformed one is answered in
  // plain text before the handler (or its 501) runs (request_body.h).
  JsonBody body;
  if (route.body == BodyKind::kJson) {
    BodyResult<JsonBody> extracted = extract_route_body(route.handler_name, request.body);
    if (!extracted.ok()) return to_response(extracted.rejection());
    body = std::move(extracted.value());
  }
  if (route.handler == nullptr) {
    return Response::plain_text(501, msg::not_implemented(route.handler_name));
  }
  // A request that waited in the blocking pool's queue while its client left
  // does no work. A body refused above is answered all the same: that costs
  // little, and a client that only shut down its sending side still reads it.
  if (gone.stop_requested()) return abandoned_response();
  HandlerInput in{app, request, admission.params,
                  admission.caller ? &*admission.caller : nullptr, &body, std::move(gone)};
  try {
    return route.handler(in);
  } catch (const std::exception& e) {
    // A broken invariant ends this request only. The connection is closed
    // after the answer: whatever the handler held may be in any state.
    Response r = internal_failure_response(request, e.what());
    return r;
  }
}

}  // namespace

Response handle(const Admission& admission, const Request& request, AppState& app, std::stop_token gone) {
  Response r = run_handler(admission, request, app, std::move(gone));
  // The parsed body and the handler's work are freed by now, on whichever
  // threads did them: the free pages they leave inside the arenas go back
  // to the system (base/malloc_tuning.h says why).
  if (request.body.size() >= kReturnMemoryAfterBodyBytes) return_free_memory();
  return r;
}

Response dispatch(Request request, AppState& app) {
  Admission a = admit(request, app);
  if (a.early) return std::move(*a.early);
  if (request.body.size() > a.body_limit) {
    Response r = body_too_large_response();
    r.close_connection = true;
    return r;
  }
  return handle(a, request, app);
}

Response body_too_large_response() { return to_response(body_too_large()); }

Response abandoned_response() {
  Response r = Response::empty(503);
  r.close_connection = true;
  r.abandoned = true;
  return r;
}

Response header_too_large_response() {
  Response r = Response::plain_text(431, std::string(msg::header_too_large()));
  r.close_connection = true;
  return r;
}

Response internal_failure_response(const Request& request, const char* what) {
  log_event(LogLevel::kError, kServerTarget, msg::handler_failed(),
            {{"method", request.method}, {"path", request.path}, {"error", what}});
  Response r = to_response(ApiError::internal(std::string(msg::internal_handler_error()),
                                              read_request_id(request.headers)));
  r.close_connection = true;
  return r;
}

}  // namespace mivo::server
