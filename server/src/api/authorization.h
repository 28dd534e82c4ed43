// Whether an authenticated caller may perform an action on a tenant, database
// and optional collection: its scopes, then its tenant binding, then the first
// matching role binding decide. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "api/api_error.h"
#include "stores/auth_store.h"
#include "api/request_context.h"

namespace mivo::server {

inline constexpr std::string_view kActionRead = "read";
inline constexpr std::string_view kActionWrite = "write";
inline constexpr std::string_view kActionAdmin = "admin";  // as scope or binding action: every action

// Nothing on success, else a 403 "forbidden" carrying the context's request id.
std::optional<ApiError> authorize(const RequestContext& caller,
                                  const std::vector<RoleBinding>& role_bindings,
                                  std::string_view action, std::string_view tenant,
                                  std::string_view database,
                                  std::optional<std::string_view> collection);

}  // namespace mivo::server
