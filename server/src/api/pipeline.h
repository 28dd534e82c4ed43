// The request pipeline both transports run, in two steps, so that nothing of a
// body is read before the checks that may refuse it:
//
//   1. admit(head): route match (404), authentication (401), method (405),
//      then the route's checks on the head alone (path parameters, media type
//      415, a declared length over the limit 413). Either an early answer, or
//      the route to run and how many body bytes the session may buffer.
//   2. handle(admission, request with body): the route's handler, or 501.
//
// A session reads the body between the two steps, within the limit, answers
// 413 itself when the body turns out longer, and runs handle() on the blocking
// pool when the route does engine work. dispatch() runs both steps on a request
// that already holds its body (tests, and transports that buffer first).
// Nothing here touches a socket.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>

#include "api/http_message.h"
#include "api/request_context.h"
#include "api/router.h"
#include "base/app_state.h"

namespace mivo::server {

struct Admission {
  // Set when the request is answered without running a handler. When the
  // request carries a body that was not read, the transport closes the
  // HTTP/1.1 connection after this answer (or resets the HTTP/2 stream).
  std::optional<Response> early;
  const Route* route = nullptr;
  PathParams params;
  std::optional<RequestContext> caller;  // set on authenticated routes
  // The most body bytes the session may buffer for this route.
  size_t body_limit = kMaxJsonBodyBytes;
  bool engine_work() const { return route != nullptr && route->engine_work; }
};

// Step 1, on method, target and headers only; `head.body` is not looked at.
Admission admit(const Request& head, const AppState& app);

// Step 2. `admission.early` must be empty. `gone` stops when the client
// leaves; a handler that has not started by then is skipped, and one under
// way skips what it has not started, answering abandoned_response().
Response handle(const Admission& admission, const Request& request, AppState& app, std::stop_token gone = {});

// Both steps.
Response dispatch(Request request, AppState& app);

// Answers the transports give for body reading failures.
Response body_too_large_response();  // 413 "Failed to buffer the request body: length limit exceeded"
// A request header block over the transport's limit: 431, plain text.
Response header_too_large_response();
// The answer of a request whose client left before its work was done, marked
// `abandoned`: it reaches nobody (the HTTP/1.1 session closes the connection
// instead of writing it; an HTTP/2 stream that is reset, or on a closed
// connection, takes no answer). A 503 that closes the connection, should a
// transport ever send it.
Response abandoned_response();
// A handler stopped on a broken internal invariant: 500, logged once.
Response internal_failure_response(const Request& request, const char* what);

}  // namespace mivo::server
