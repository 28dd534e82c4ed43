// Authorization: scope, then tenant binding, then the first matching role
// binding. Catches a check run out of order (the wrong one of the three 403
// texts), "admin" not honoured as scope or action, a collection-bound binding
// leaking to database-level requests, and case-folded subjects.
#include <gtest/gtest.h>

#include "api/authorization.h"

namespace mivo::server {
namespace {

// The subject is fixed as "alice" and the request id as "req-7", so each refusal can be checked
// for echoing it. With no tenant, the caller is not bound to a tenant.
RequestContext caller(NameSet scopes, std::optional<std::string> tenant = std::nullopt) {
  return RequestContext{"alice", std::move(tenant), std::move(scopes), std::string("req-7")};
}

RoleBinding binding(std::string subject, std::optional<std::string> tenant,
                    std::optional<std::string> database, std::optional<std::string> collection,
                    NameSet actions) {
  return RoleBinding{std::move(subject), std::move(tenant), std::move(database),
                     std::move(collection), std::move(actions)};
}

// There are three refusal texts: missing scope, wrong tenant and no binding. The text a case
// expects shows which check fired first.
const std::string kScopeWrite = "subject 'alice' does not have required write scope";
const std::string kScopeRead = "subject 'alice' does not have required read scope";
const std::string kTenantT2 = "subject 'alice' is bound to tenant 'T1' and cannot access tenant 'T2'";
// Binding refusals name the tenant and the database, never the collection.
const std::string kNoReadBinding = "subject 'alice' has no read role binding for tenant='T1' database='db'";
const std::string kNoWriteBinding = "subject 'alice' has no write role binding for tenant='T1' database='db'";

TEST(Authorize, Edges) {
  const RoleBinding t1_read = binding("alice", "T1", std::nullopt, std::nullopt, {"read"});
  // This binding covers only collection C1 of database db, so it matches neither another
  // collection nor a request that names no collection.
  const RoleBinding t1_c1 = binding("alice", "T1", "db", "C1", {"read"});
  const RoleBinding t1_admin = binding("alice", "T1", "db", std::nullopt, {"admin"});
  const RoleBinding t2_all = binding("alice", "T2", std::nullopt, std::nullopt, {"admin"});
  // This binding differs from alice only in case, and subjects are compared exactly.
  const RoleBinding other_case = binding("Alice", "T1", std::nullopt, std::nullopt, {"read"});
  const RoleBinding no_actions = binding("alice", "T1", std::nullopt, std::nullopt, {});
  const RoleBinding other_db = binding("alice", "T1", "db2", std::nullopt, {"read"});

  struct Case {
    const char* name;
    RequestContext who;
    std::vector<RoleBinding> bindings;
    std::string action;
    std::string tenant;
    std::string database;
    std::optional<std::string> collection;
    std::optional<std::string> refusal;  // the 403 message, or nothing when allowed
  };
  // The order of checks is traced through the rows. With empty scopes, the check fails at scope
  // even though t1_admin would allow the request. A caller bound to T1 who asks for T2 fails at
  // tenant despite t2_all. An admin scope with no bindings passes scope and tenant and then fails
  // on bindings. In "later binding matches", other_db and t1_c1 are skipped for C2 and t1_read
  // allows the request.
  const Case cases[] = {
      {"read scope only, write route", caller({"read"}), {t1_read}, "write", "T1", "db", "C1", kScopeWrite},
      {"read scope only, read route", caller({"read"}), {t1_read}, "read", "T1", "db", "C1", std::nullopt},
      {"admin scope passes both actions", caller({"admin"}), {t1_admin}, "write", "T1", "db", "C9", std::nullopt},
      {"admin scope still needs a binding", caller({"admin"}), {}, "read", "T1", "db", "C1", kNoReadBinding},
      {"empty scopes fail whatever the bindings", caller({}), {t1_admin}, "read", "T1", "db", "C1", kScopeRead},
      {"bound to T1 asking T2, even as admin with a T2 binding", caller({"admin"}, "T1"), {t2_all},
       "read", "T2", "db", "C1", kTenantT2},
      {"no tenant binding: any tenant", caller({"read"}), {t2_all}, "read", "T2", "db", "C1", std::nullopt},
      {"tenant-wide read binding: any read", caller({"read", "write"}, "T1"), {t1_read}, "read", "T1", "db",
       "anything", std::nullopt},
      {"tenant-wide read binding: no write", caller({"read", "write"}, "T1"), {t1_read}, "write", "T1", "db",
       "C1", kNoWriteBinding},
      {"collection binding: its collection", caller({"read"}), {t1_c1}, "read", "T1", "db", "C1", std::nullopt},
      {"collection binding: another collection", caller({"read"}), {t1_c1}, "read", "T1", "db", "C2",
       kNoReadBinding},
      {"collection binding: database-level request", caller({"read"}), {t1_c1}, "read", "T1", "db",
       std::nullopt, kNoReadBinding},
      {"binding action admin covers write", caller({"write"}), {t1_admin}, "write", "T1", "db", "C1",
       std::nullopt},
      {"subject differs in case", caller({"read"}), {other_case}, "read", "T1", "db", "C1", kNoReadBinding},
      {"binding without actions", caller({"read"}), {no_actions}, "read", "T1", "db", "C1", kNoReadBinding},
      {"later binding matches", caller({"read"}), {other_db, t1_c1, t1_read}, "read", "T1", "db", "C2",
       std::nullopt},
      {"binding action admin covers read", caller({"read"}), {t1_admin}, "read", "T1", "db", "C1",
       std::nullopt},
      {"tenant-wide binding: any database", caller({"read"}, "T1"), {t1_read}, "read", "T1", "other", "C1",
       std::nullopt},
      {"binding for another database", caller({"read"}), {other_db}, "read", "T1", "db", "C1",
       kNoReadBinding},
      {"binding for another tenant", caller({"read"}), {t2_all}, "read", "T1", "db", "C1", kNoReadBinding},
      {"database-level request, database-wide binding", caller({"write"}), {t1_admin}, "write", "T1", "db",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into c.collection, which outlives the authorize call below.
    const std::optional<std::string_view> collection =
        c.collection ? std::optional<std::string_view>(*c.collection) : std::nullopt;
    // authorize returns nothing when the request is allowed, and otherwise a 403 error.
    const std::optional<ApiError> e = authorize(c.who, c.bindings, c.action, c.tenant, c.database, collection);
    ASSERT_EQ(e.has_value(), c.refusal.has_value()) << (e ? e->message : "allowed");
    if (e) {
      EXPECT_EQ(e->message, *c.refusal);
      EXPECT_EQ(e->code, ApiCode::kForbidden);
      EXPECT_EQ(e->status(), 403u);
      // The refusal carries the caller's request id taken from the context.
      EXPECT_EQ(e->request_id, std::optional<std::string>("req-7"));
    }
  }
}

}  // namespace
}  // namespace mivo::server
