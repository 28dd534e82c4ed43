/*
 * Reads and writes the auth store file and turns it into the lookup state that authorization uses.
 * The read_json overloads decode each record strictly through json::Reader, and write_store writes
 * the same three arrays back with every name set sorted. load_auth_store either writes the file
 * from default_auth_store and builds the state from that same value, or reads, parses and builds.
 * build_auth_state moves strings out of its argument while it indexes keys and principals, so the
 * file value is used up.
 */
#include "stores/auth_store.h"

#include <algorithm>

#include "json/reader.h"
#include "json/writer.h"
#include "stores/store_file.h"

namespace mivo::server {

namespace {

bool read_name_set(json::Reader& r, NameSet& out) {
  // Clearing first means a failed read leaves only the names read before the failure. A name that
  // repeats in the array becomes one entry, with no error.
  out.clear();
  return r.read_seq([&out](json::Reader& rr) {
    std::string s;
    if (!rr.read_string(s)) return false;
    out.insert(std::move(s));
    return true;
  });
}

// Sorted, so that two writes of one store give the same bytes.
void write_name_set(json::Writer& w, const NameSet& set) {
  // The names are copied into a vector because the iteration order of NameSet is not fixed. For
  // example, {"write","read"} is always written as ["read","write"].
  std::vector<std::string> names(set.begin(), set.end());
  std::sort(names.begin(), names.end());
  w.write(names);
}

void write_store(json::Writer& w, const AuthStoreFile& f) {
  // Members are written in the order the read_json overloads declare them, so one object layout
  // covers both reading and writing.
  w.begin_object();
  w.key("api_keys");
  w.begin_array();
  for (const ApiKeyEntry& k : f.api_keys) {
    w.begin_object();
    w.member("key", k.key);
    w.member("subject", k.subject);
    w.end_object();
  }
  w.end_array();
  w.key("principals");
  w.begin_array();
  for (const Principal& p : f.principals) {
    w.begin_object();
    w.member("subject", p.subject);
    w.member("tenant_id", p.tenant_id);
    w.key("roles");
    write_name_set(w, p.roles);
    w.key("scopes");
    write_name_set(w, p.scopes);
    w.end_object();
  }
  w.end_array();
  w.key("role_bindings");
  w.begin_array();
  for (const RoleBinding& b : f.role_bindings) {
    w.begin_object();
    w.member("subject", b.subject);
    w.member("tenant", b.tenant);
    w.member("database", b.database);
    w.member("collection", b.collection);
    w.key("actions");
    write_name_set(w, b.actions);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

bool read_json(json::Reader& r, ApiKeyEntry& v) {
  // Resetting first keeps no value from an earlier read in v if this read stops part way.
  v = ApiKeyEntry{};
  return r.read_record("ApiKeyEntry", [&](json::Fields& f) {
    f.required("key", v.key);
    f.required("subject", v.subject);
  });
}

bool read_json(json::Reader& r, Principal& v) {
  v = Principal{};
  return r.read_record("Principal", [&](json::Fields& f) {
    f.required("subject", v.subject);
    f.optional("tenant_id", v.tenant_id);
    // Roles and scopes are required, and both go through read_name_set so that they land in a
    // NameSet.
    f.custom("roles", json::Presence::kRequired,
             [&](json::Reader& rr) { return read_name_set(rr, v.roles); });
    f.custom("scopes", json::Presence::kRequired,
             [&](json::Reader& rr) { return read_name_set(rr, v.scopes); });
  });
}

bool read_json(json::Reader& r, RoleBinding& v) {
  v = RoleBinding{};
  return r.read_record("RoleBinding", [&](json::Fields& f) {
    f.required("subject", v.subject);
    f.optional("tenant", v.tenant);
    f.optional("database", v.database);
    f.optional("collection", v.collection);
    f.custom("actions", json::Presence::kRequired,
             [&](json::Reader& rr) { return read_name_set(rr, v.actions); });
  });
}

bool read_json(json::Reader& r, AuthStoreFile& v) {
  v = AuthStoreFile{};
  return r.read_record("AuthStoreFile", [&](json::Fields& f) {
    f.required("api_keys", v.api_keys);
    f.required("principals", v.principals);
    f.required("role_bindings", v.role_bindings);
  });
}

AuthStoreFile default_auth_store() {
  // Built here, not kept in a static, so the store is made fresh each time.
  AuthStoreFile f;
  // The key, the principal and the binding all name "dev-user", so the key resolves to a subject
  // that has both a principal and a binding.
  f.api_keys.push_back(ApiKeyEntry{std::string(kDevelopmentApiKey), "dev-user"});
  f.principals.push_back(
      Principal{"dev-user", std::string("dev"), {"tenant_admin"}, {"read", "write", "admin"}});
  // The database and collection are left unset, so this binding covers every database and
  // collection of tenant "dev".
  f.role_bindings.push_back(RoleBinding{"dev-user", std::string("dev"), std::nullopt,
                                        std::nullopt, {"read", "write", "admin"}});
  return f;
}

AuthState build_auth_state(AuthStoreFile file) {
  AuthState s;
  s.role_bindings = std::move(file.role_bindings);
  // A key that appears twice overwrites the earlier subject, so only the last entry's subject
  // remains.
  for (ApiKeyEntry& k : file.api_keys) s.subjects_by_key[std::move(k.key)] = std::move(k.subject);
  for (Principal& p : file.principals) {
    // The subject is copied before p is moved into the map, because a moved-from p gives no usable
    // subject for the key.
    std::string subject = p.subject;
    s.principals_by_subject.insert_or_assign(std::move(subject), std::move(p));
  }
  return s;
}

std::string auth_store_text(const AuthStoreFile& file) {
  json::Writer w(json::Style::kPretty);
  write_store(w, file);
  return w.take();
}

Result<AuthStoreFile> parse_auth_store(std::string_view text) {
  return json::decode<AuthStoreFile>(text);
}

Result<AuthState> load_auth_store(const std::string& path) {
  if (!store_file_present(path)) {
    // The state is built from this value in memory and not by reading the new file back. If the
    // file cannot be created, that error is returned and no state is built.
    AuthStoreFile store = default_auth_store();
    MIVO_TRY(create_store_file(path, auth_store_text(store)));
    return build_auth_state(std::move(store));
  }
  // An existing file that cannot be read or parsed ends the load with its error; it does not fall
  // back to the development store.
  MIVO_ASSIGN_OR_RETURN(std::string text, read_store_text(path));
  MIVO_ASSIGN_OR_RETURN(AuthStoreFile store, parse_auth_store(text));
  return build_auth_state(std::move(store));
}

}  // namespace mivo::server
