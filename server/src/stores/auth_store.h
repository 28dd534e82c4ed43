// auth_store.json: API keys, principals and role bindings, read once at start.
// A missing file is created with the development store: one key of 7
// characters for the subject "dev-user", bound to tenant "dev".
//
// Reading is strict (src/json): exact member names, unknown members skipped, a
// member twice or a required one missing is an error naming it, a record may
// also be given positionally as an array of its members in declaration order.
// The state is immutable after loading and shared between threads unlocked.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"

namespace mivo::json {
class Reader;
class Writer;
}  // namespace mivo::json

namespace mivo::server {

using NameSet = std::unordered_set<std::string>;

struct ApiKeyEntry {
  std::string key;  // as the client sends it after "ApiKey "
  std::string subject;
};

struct Principal {
  std::string subject;
  std::optional<std::string> tenant_id;  // absent: may address any tenant
  NameSet roles;                         // kept, consulted by no check
  NameSet scopes;
};

struct RoleBinding {
  std::string subject;
  std::optional<std::string> tenant;  // absent: any
  std::optional<std::string> database;
  std::optional<std::string> collection;
  NameSet actions;  // "admin" covers every action
};

struct AuthStoreFile {
  std::vector<ApiKeyEntry> api_keys;
  std::vector<Principal> principals;
  std::vector<RoleBinding> role_bindings;
};

struct AuthState {
  std::vector<RoleBinding> role_bindings;  // file order
  std::unordered_map<std::string, std::string> subjects_by_key;
  std::unordered_map<std::string, Principal> principals_by_subject;
};

// The key of the development store: the same 7 characters on every start.
inline constexpr std::string_view kDevelopmentApiKey = "mivodev";

AuthStoreFile default_auth_store();
// Later entries win over earlier ones with the same key or subject.
AuthState build_auth_state(AuthStoreFile file);
// Pretty JSON, two-space indent, no final newline.
std::string auth_store_text(const AuthStoreFile& file);
// The text of a store file as an AuthStoreFile, or the reader's error.
Result<AuthStoreFile> parse_auth_store(std::string_view text);
// Reads the file, or creates it (parents first) with the development store
// when its metadata cannot be read. Errors carry the I/O or reader text.
Result<AuthState> load_auth_store(const std::string& path);

bool read_json(json::Reader& r, ApiKeyEntry& v);
bool read_json(json::Reader& r, Principal& v);
bool read_json(json::Reader& r, RoleBinding& v);
bool read_json(json::Reader& r, AuthStoreFile& v);

}  // namespace mivo::server
