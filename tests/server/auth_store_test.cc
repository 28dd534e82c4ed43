// auth_store.json: the strict reader's texts for each kind of damage, the
// positional forms, later entries winning, and the development store written
// byte for byte on a fresh data root and read back to the same state.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "stores/auth_store.h"
#include "common/file.h"
#include "test_support.h"

namespace mivo::server {
namespace {

// These are the exact bytes the loader must write on a fresh root: two-space indentation, members
// in this order, null for the unbound database and collection, and set members listed admin, read,
// write. FreshRootGetsTheDevelopmentStore compares them byte for byte, so any change in formatting
// breaks it.
const char kDevStore[] = R"({
  "api_keys": [
    {
      "key": "mivodev",
      "subject": "dev-user"
    }
  ],
  "principals": [
    {
      "subject": "dev-user",
      "tenant_id": "dev",
      "roles": [
        "tenant_admin"
      ],
      "scopes": [
        "admin",
        "read",
        "write"
      ]
    }
  ],
  "role_bindings": [
    {
      "subject": "dev-user",
      "tenant": "dev",
      "database": null,
      "collection": null,
      "actions": [
        "admin",
        "read",
        "write"
      ]
    }
  ]
})";

TEST(AuthStore, ReaderErrors) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // The positions are those of the byte where reading stopped. In "no role_bindings", column 34 is
  // the closing brace of the 34-byte text. In "root array too short", column 8 is the final
  // bracket of "[[], []]".
  const Case cases[] = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n\t", "EOF while parsing a value at line 2 column 1"},
      {"no role_bindings", R"({"api_keys": [], "principals": []})",
       "missing field `role_bindings` at line 1 column 34"},
      {"principal without roles",
       R"({"api_keys": [], "principals": [{"subject": "a", "scopes": []}], "role_bindings": []})",
       "missing field `roles` at line 1 column 62"},
      {"scopes twice",
       R"({"api_keys": [], "principals": [{"subject": "a", "roles": [], "scopes": [], "scopes": []}], "role_bindings": []})",
       "duplicate field `scopes` at line 1 column 84"},
      {"principal array too short",
       R"({"api_keys": [], "principals": [["a", null, []]], "role_bindings": []})",
       "invalid length 3, expected struct Principal with 4 elements at line 1 column 47"},
      {"root array too short", R"([[], []])",
       "invalid length 2, expected struct AuthStoreFile with 3 elements at line 1 column 8"},
      {"key entry not a record", R"({"api_keys": [5], "principals": [], "role_bindings": []})",
       "invalid type: integer `5`, expected struct ApiKeyEntry at line 1 column 15"},
      {"binding not a record", R"({"api_keys": [], "principals": [], "role_bindings": ["x"]})",
       "invalid type: string \"x\", expected struct RoleBinding at line 1 column 56"},
      {"root not a record", "true", "invalid type: boolean `true`, expected struct AuthStoreFile at line 1 column 4"},
      {"number as scope",
       R"({"api_keys": [], "principals": [{"subject": "a", "roles": [], "scopes": [1]}], "role_bindings": []})",
       "invalid type: integer `1`, expected a string at line 1 column 74"},
      {"text after the value", R"({"api_keys": [], "principals": [], "role_bindings": []} x)",
       "trailing characters at line 1 column 57"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // parse_auth_store only reads the file text into AuthStoreFile, so these failures come from
    // the reader and not from build_auth_state.
    Result<AuthStoreFile> r = parse_auth_store(c.text);
    ASSERT_FALSE(r.ok());
    // The whole text is compared, so a change in wording, in the backtick quoting of field names
    // or in the position suffix fails the case.
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(AuthStore, AcceptedForms) {
  // Positional principal (subject, tenant, roles, scopes), unknown members in
  // every record, null optional members, repeated set members, empty actions.
  const char text[] = R"({
    "extra": {"anything": [1, 2]},
    "api_keys": [{"key": "k", "subject": "a", "note": 1}, ["k2", "b"]],
    "principals": [["a", null, [], ["read", "read"]],
                   {"subject": "b", "tenant_id": null, "roles": ["x"], "scopes": [], "z": null}],
    "role_bindings": [{"subject": "a", "tenant": "t", "database": null, "actions": []},
                      ["b", null, "d", "c", ["admin"]]]
  }  )";
  // The spaces after the closing brace are accepted; only non-blank text after the value gives
  // "trailing characters".
  Result<AuthStoreFile> r = parse_auth_store(text);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // build_auth_state turns the file into lookup maps, and the repeated "read" scope collapses into
  // one set member.
  const AuthState s = build_auth_state(std::move(r).value());
  EXPECT_EQ(s.subjects_by_key.at("k"), "a");
  EXPECT_EQ(s.subjects_by_key.at("k2"), "b");
  const Principal& a = s.principals_by_subject.at("a");
  EXPECT_FALSE(a.tenant_id.has_value());
  EXPECT_EQ(a.scopes, NameSet({"read"}));
  EXPECT_FALSE(s.principals_by_subject.at("b").tenant_id.has_value());
  // Role bindings stay a sequence in file order, while keys and principals are looked up by key
  // and subject.
  ASSERT_EQ(s.role_bindings.size(), 2u);
  EXPECT_EQ(s.role_bindings[0].tenant, std::optional<std::string>("t"));
  EXPECT_TRUE(s.role_bindings[0].actions.empty());
  EXPECT_FALSE(s.role_bindings[0].collection.has_value());
  // The positional binding ["b", null, "d", "c", ["admin"]] shows the order: subject, tenant,
  // database, collection, actions.
  EXPECT_EQ(s.role_bindings[1].database, std::optional<std::string>("d"));
  EXPECT_EQ(s.role_bindings[1].collection, std::optional<std::string>("c"));
}

TEST(AuthStore, LaterEntriesWin) {
  const char text[] = R"({"api_keys": [{"key": "k", "subject": "a"}, {"key": "k", "subject": "b"}],
    "principals": [{"subject": "b", "tenant_id": "t1", "roles": [], "scopes": ["read"]},
                   {"subject": "b", "roles": ["r"], "scopes": ["write"]}],
    "role_bindings": []})";
  Result<AuthStoreFile> r = parse_auth_store(text);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const AuthState s = build_auth_state(std::move(r).value());
  // Both entries use key "k", and the second entry's subject replaces the first.
  EXPECT_EQ(s.subjects_by_key.at("k"), "b");
  const Principal& b = s.principals_by_subject.at("b");
  EXPECT_FALSE(b.tenant_id.has_value());  // replaced whole, not merged
  EXPECT_EQ(b.scopes, NameSet({"write"}));
}

TEST(AuthStore, FreshRootGetsTheDevelopmentStore) {
  test::ScratchDir dir;
  // Neither parent directory exists, so load_auth_store must create both before it writes
  // kDevStore.
  const std::string path = dir.path() + "/nested/deeper/auth_store.json";
  Result<AuthState> first = load_auth_store(path);
  ASSERT_TRUE(first.ok()) << first.error().text();
  Result<std::string> bytes = read_file(path);
  ASSERT_TRUE(bytes.ok());
  // The file must equal kDevStore exactly, with no trailing newline added.
  EXPECT_EQ(*bytes, kDevStore);
  EXPECT_EQ(first->subjects_by_key.at("mivodev"), "dev-user");

  // Read back by a second start: the same state.
  Result<AuthState> second = load_auth_store(path);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->subjects_by_key, first->subjects_by_key);
  const Principal& p = second->principals_by_subject.at("dev-user");
  EXPECT_EQ(p.tenant_id, std::optional<std::string>("dev"));
  EXPECT_EQ(p.roles, NameSet({"tenant_admin"}));
  // NameSet equality ignores the order in which the members are listed.
  EXPECT_EQ(p.scopes, NameSet({"read", "write", "admin"}));
  ASSERT_EQ(second->role_bindings.size(), 1u);
  EXPECT_EQ(second->role_bindings[0].actions, NameSet({"read", "write", "admin"}));
  EXPECT_FALSE(second->role_bindings[0].database.has_value());
}

// Load failures pass on the underlying text unchanged, the same text that parse_auth_store gives
// for the same bytes.
TEST(AuthStore, LoadFailuresCarryTheUnderlyingText) {
  test::ScratchDir dir;
  ASSERT_TRUE(write_file(dir.file("empty.json"), "").ok());
  // The value holds a lone high byte that is not valid UTF-8, so the encoding error is reported
  // instead of a type error about api_keys.
  ASSERT_TRUE(write_file(dir.file("latin1.json"), "{\"api_keys\": \"\xE9\"}").ok());
  // This plain file is used below as if it were a directory, so creating the store path under it
  // fails.
  ASSERT_TRUE(write_file(dir.file("file"), "x").ok());
  Result<AuthState> empty = load_auth_store(dir.file("empty.json"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "EOF while parsing a value at line 1 column 0");
  Result<AuthState> latin1 = load_auth_store(dir.file("latin1.json"));
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error().text(), "stream did not contain valid UTF-8");
  // A parent that is a file: creating the directory fails with the OS text.
  Result<AuthState> blocked = load_auth_store(dir.file("file") + "/auth_store.json");
  ASSERT_FALSE(blocked.ok());
  // Only the "(os error 20)" suffix is checked; the rest of the OS wording is not pinned.
  EXPECT_NE(blocked.error().text().find("(os error 20)"), std::string::npos) << blocked.error().text();
}

}  // namespace
}  // namespace mivo::server
