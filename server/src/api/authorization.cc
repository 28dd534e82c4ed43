/*
 * Decides a caller's access with three ordered checks. The caller's scopes must grant the action.
 * A caller bound to a tenant must be asking for that tenant. At least one role binding must match
 * the subject, action, tenant, database and collection. Each failed check gives a 403 with its own
 * message. The first matching binding ends the scan with success.
 */
#include "api/authorization.h"

#include "base/server_messages.h"

namespace mivo::server {

namespace {

bool holds(const NameSet& set, std::string_view name) {
  return set.find(std::string(name)) != set.end();
}

bool grants(const NameSet& set, std::string_view action) {
  // "admin" in the set grants every action: scopes {"admin"} pass a "write" check.
  return holds(set, action) || holds(set, kActionAdmin);
}

bool covers(const std::optional<std::string>& bound, std::string_view requested) {
  // An unset bound covers any requested value; a set one must be byte-equal, so "T1" does not
  // cover "t1".
  return !bound || *bound == requested;
}

bool binding_matches(const RoleBinding& b, std::string_view subject, std::string_view action,
                     std::string_view tenant, std::string_view database,
                     std::optional<std::string_view> collection) {
  if (b.subject != subject || !grants(b.actions, action)) return false;
  // A binding with no tenant, database "db1" and no collection covers tenant "t", database "db1",
  // collection "c".
  if (!covers(b.tenant, tenant) || !covers(b.database, database)) return false;
  // A binding that names a collection never covers a database-level request.
  if (b.collection && (!collection || *b.collection != *collection)) return false;
  return true;
}

}  // namespace

std::optional<ApiError> authorize(const RequestContext& caller,
                                  const std::vector<RoleBinding>& role_bindings,
                                  std::string_view action, std::string_view tenant,
                                  std::string_view database,
                                  std::optional<std::string_view> collection) {
  if (!grants(caller.scopes, action)) {
    return ApiError::forbidden(msg::forbidden_scope(caller.subject, action), caller.request_id);
  }
  // A caller with no tenant id is not limited to a tenant. This check comes before the bindings,
  // so no binding can widen a tenant-bound caller.
  if (caller.tenant_id && *caller.tenant_id != tenant) {
    return ApiError::forbidden(msg::forbidden_tenant(caller.subject, *caller.tenant_id, tenant),
                               caller.request_id);
  }
  // Only whether some binding matches matters; their order does not change the outcome.
  for (const RoleBinding& b : role_bindings) {
    if (binding_matches(b, caller.subject, action, tenant, database, collection)) {
      return std::nullopt;
    }
  }
  return ApiError::forbidden(msg::forbidden_role_binding(caller.subject, action, tenant, database),
                             caller.request_id);
}

}  // namespace mivo::server
