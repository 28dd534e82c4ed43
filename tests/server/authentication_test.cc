// API-key authentication: the exact "ApiKey " prefix, trimming around the
// key only, the first header winning, a key without principal refused, and
// the request id kept only when every byte is printable ASCII or a tab.
#include <gtest/gtest.h>

#include "api/authentication.h"

namespace mivo::server {
namespace {

// Every refusal in HeaderTable, whatever its cause, must give this same text.
const char kUnauthenticated[] = "missing or invalid authorization; expected 'Authorization: ApiKey <key>'";

// The keys cover an inner space ("k 2"), a subject with no principal ("orphan" to "nobody") and
// the empty key; bob has no tenant.
AuthState test_state() {
  AuthStoreFile f;
  f.api_keys = {{"k1", "alice"}, {"k 2", "bob"}, {"orphan", "nobody"}, {"", "empty"}};
  f.principals = {{"alice", std::string("T1"), {"r"}, {"read"}},
                  {"bob", std::nullopt, {}, {"write", "admin"}}};
  return build_auth_state(std::move(f));
}

// The header name matches in any case, but the scheme must be exactly "ApiKey" followed by one
// space. After that prefix, blanks and tabs are trimmed from both ends and inner ones are kept:
// "ApiKey  \t k1 \t" leaves "k1", which gives alice. "ApiKey " leaves "", whose subject "empty"
// has no principal, so it gets a 401.
TEST(Authenticate, HeaderTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> subject;  // nothing: 401
  };
  const Case cases[] = {
      {"stored key", {{"Authorization", "ApiKey k1"}}, "alice"},
      {"header name in other case", {{"authorization", "ApiKey k1"}}, "alice"},
      {"blanks around the key", {{"Authorization", "ApiKey  \t k1 \t"}}, "alice"},
      {"inner blank is part of the key", {{"Authorization", "ApiKey k 2"}}, "bob"},
      {"lower-case scheme", {{"Authorization", "apikey k1"}}, std::nullopt},
      {"upper-case scheme", {{"Authorization", "APIKEY k1"}}, std::nullopt},
      {"tab after the scheme", {{"Authorization", "ApiKey\tk1"}}, std::nullopt},
      {"another scheme", {{"Authorization", "Bearer k1"}}, std::nullopt},
      {"scheme word alone", {{"Authorization", "ApiKey"}}, std::nullopt},
      {"empty key stored without principal", {{"Authorization", "ApiKey "}}, std::nullopt},
      {"unknown key", {{"Authorization", "ApiKey nope"}}, std::nullopt},
      {"key whose subject has no principal", {{"Authorization", "ApiKey orphan"}}, std::nullopt},
      {"no header", {}, std::nullopt},
      {"byte above 0x7E", {{"Authorization", "ApiKey k1\x80"}}, std::nullopt},
      {"control byte", {{"Authorization", "ApiKey k1\x01"}}, std::nullopt},
      {"first of two headers decides (good first)",
       {{"Authorization", "ApiKey k1"}, {"Authorization", "ApiKey nope"}}, "alice"},
      {"first of two headers decides (bad first)",
       {{"Authorization", "ApiKey nope"}, {"Authorization", "ApiKey k1"}}, std::nullopt},
  };
  // One state serves every case; no case changes it.
  const AuthState auth = test_state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList h;
    // Headers are added in table order, which is the order the first-header-wins rows depend on.
    for (const auto& [n, v] : c.headers) h.add(n, v);
    ApiResult<RequestContext> r = authenticate(h, auth);
    // On a mismatch, the subject or message that did come back is printed.
    ASSERT_EQ(r.ok(), c.subject.has_value()) << (r.ok() ? r.value().subject : r.error().message);
    if (r.ok()) {
      EXPECT_EQ(r.value().subject, *c.subject);
    } else {
      EXPECT_EQ(r.error().message, kUnauthenticated);
      EXPECT_EQ(r.error().status(), 401u);
    }
  }
}

TEST(Authenticate, EmptyKeyIsLookedUpLikeAnyOther) {
  // The test state stores "" for subject "empty", which has no principal;
  // give it one and the bare prefix authenticates.
  AuthStoreFile f;
  f.api_keys = {{"", "empty"}};
  f.principals = {{"empty", std::nullopt, {}, {}}};
  const AuthState auth = build_auth_state(std::move(f));
  HeaderList h;
  // After the prefix, only blanks remain, and they trim to the empty key, which now has a
  // principal.
  h.add("Authorization", "ApiKey    ");
  ApiResult<RequestContext> r = authenticate(h, auth);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().subject, "empty");
}

// The tenant and scopes come from alice's principal, and the request id comes from X-Request-Id.
TEST(Authenticate, ContextCopiesThePrincipal) {
  HeaderList h;
  h.add("Authorization", "ApiKey k1");
  h.add("X-Request-Id", "abc");
  ApiResult<RequestContext> r = authenticate(h, test_state());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().tenant_id, std::optional<std::string>("T1"));
  EXPECT_EQ(r.value().scopes, NameSet({"read"}));
  EXPECT_EQ(r.value().request_id, std::optional<std::string>("abc"));
}

// The request id is recorded even when authentication fails, so the 401 error carries it.
TEST(Authenticate, RequestIdEcho) {
  struct Case {
    const char* name;
    std::vector<std::string> values;  // x-request-id headers in order
    std::optional<std::string> want;
  };
  // Blanks are kept because trimming applies only to the key. DEL and 0x80 fail the printable
  // test. A refused first header gives no id at all instead of falling back to the second.
  const Case cases[] = {
      {"absent", {}, std::nullopt},
      {"plain", {"req-1"}, "req-1"},
      {"with a tab", {"a\tb"}, "a\tb"},
      {"empty", {""}, ""},
      {"blanks kept", {" x "}, " x "},
      {"byte 0x80", {"a\x80"}, std::nullopt},
      {"DEL", {"a\x7f"}, std::nullopt},
      {"control byte", {"a\x01"}, std::nullopt},
      {"first header only", {"one", "two"}, "one"},
      {"refused first is not replaced by the second", {"\x01", "two"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList h;
    // The lower-case header name must match just as Authorization matches in any case.
    for (const std::string& v : c.values) h.add("x-request-id", v);
    ApiResult<RequestContext> r = authenticate(h, test_state());  // no key: 401
    ASSERT_FALSE(r.ok());
    // The optionals are compared whole, so an absent id and an empty id stay distinct.
    EXPECT_EQ(r.error().request_id, c.want);
  }
}

}  // namespace
}  // namespace mivo::server
