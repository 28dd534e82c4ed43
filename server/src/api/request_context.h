// The authenticated caller of one request, as handlers see it: copies of the
// principal's subject, tenant binding and scopes (its roles play no part in
// any check), and the request id read from "x-request-id".
#pragma once

#include <optional>
#include <string>

#include "api/api_error.h"
#include "stores/auth_store.h"

namespace mivo::server {

struct RequestContext {
  std::string subject;
  std::optional<std::string> tenant_id;
  NameSet scopes;
  RequestId request_id;
};

}  // namespace mivo::server
