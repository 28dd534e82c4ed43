// API-key authentication of every route but GET /healthz:
// "Authorization: ApiKey <key>" looked up key -> subject -> principal.
// Every failure gives the same 401, so a client can't tell which check failed.
#pragma once

#include <string_view>

#include "api/api_error.h"
#include "api/http_message.h"
#include "api/request_context.h"
#include "stores/auth_store.h"

namespace mivo::server {

// The request id of "x-request-id": kept only when every byte is a tab or
// printable ASCII (0x20..0x7E); absent when missing or refused.
RequestId read_request_id(const HeaderList& headers);

// The caller's context, or the 401 ApiError carrying the request id.
ApiResult<RequestContext> authenticate(const HeaderList& headers, const AuthState& auth);

}  // namespace mivo::server
