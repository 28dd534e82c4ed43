#include "api/router.h"

#include "collections/collection_routes.h"
#include "jobs/job_handlers.h"
#include "metrics/health_metrics_handlers.h"
#include "vectors/vector_handlers.h"

namespace mivo::server {

namespace {

#define MIVO_P "/v1/tenants/:tenant/databases/:database"

// Routes sharing a path sit together, GET first: the Allow header lists them
// in this order.
const std::vector<Route> kRoutes = {
    {"GET", MIVO_P "/collections", "list_collections_handler", "read", true, BodyKind::kNone, true, &list_collections_handler},
    {"POST", MIVO_P "/collections", "create_collection_handler", "write", true, BodyKind::kJson, true, &create_collection_handler},
    {"DELETE", MIVO_P "/collections/:collection", "delete_collection_handler", "write", true, BodyKind::kNone, true, &delete_collection_handler},
    {"POST", MIVO_P "/collections/:collection/add", "add_vectors_handler", "write", true, BodyKind::kJson, true, &add_vectors_handler},
    {"POST", MIVO_P "/collections/:collection/upsert", "upsert_vectors_handler", "write", true, BodyKind::kJson, true, &upsert_vectors_handler},
    {"POST", MIVO_P "/collections/:collection/delete", "delete_vectors_handler", "write", true, BodyKind::kJson, true, &delete_vectors_handler},
    {"POST", MIVO_P "/collections/:collection/get", "get_vectors_handler", "read", true, BodyKind::kJson, true, &get_vectors_handler},
    {"POST", MIVO_P "/collections/:collection/query", "query_vectors_handler", "read", true, BodyKind::kJson, true, &query_vectors_handler},
    {"POST", MIVO_P "/collections/:collection/compact", "compact_job_handler", "write", true, BodyKind::kJson, true, &compact_job_handler},
    {"POST", MIVO_P "/collections/:collection/index", "index_job_handler", "write", true, BodyKind::kJson, true, &index_job_handler},
    {"POST", MIVO_P "/collections/:collection/snapshot", "snapshot_job_handler", "write", true, BodyKind::kJson, true, &snapshot_job_handler},
    {"POST", MIVO_P "/collections/:collection/restore", "restore_job_handler", "write", true, BodyKind::kJson, true, &restore_job_handler},
    {"GET", MIVO_P "/collections/:collection/jobs", "list_collection_jobs_handler", "read", true, BodyKind::kNone, true, &list_collection_jobs_handler},
    {"GET", MIVO_P "/quota_usage", "quota_usage_handler", "read", true, BodyKind::kNone, true, &quota_usage_handler},
    {"GET", "/v1/jobs/:job_id", "get_job_handler", "read", true, BodyKind::kNone, true, &get_job_handler},
    {"POST", "/v1/jobs/:job_id/cancel", "cancel_job_handler", "write", true, BodyKind::kNone, true, &cancel_job_handler},
    {"POST", "/v1/jobs/:job_id/retry", "retry_job_handler", "write", true, BodyKind::kNone, true, &retry_job_handler},
    // The gauge walk opens collections when it is due: the blocking pool.
    {"GET", "/metrics", "metrics_handler", "", true, BodyKind::kNone, true, &metrics_handler},
    {"GET", "/healthz", "health_handler", "", false, BodyKind::kNone, false, &health_handler},
};

#undef MIVO_P

// Splits at every "/" after the leading one; "" gives no segments, "/a/" gives
// {"a", ""}, so a trailing slash never matches a pattern without one.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Each pattern split once, in table order.
const std::vector<std::vector<std::string_view>>& split_patterns() {
  static const std::vector<std::vector<std::string_view>> kSplit = [] {
    std::vector<std::vector<std::string_view>> out;
    for (const Route& r : kRoutes) out.push_back(split_path(r.pattern));
    return out;
  }();
  return kSplit;
}

bool match_pattern(const std::vector<std::string_view>& parts,
                   const std::vector<std::string_view>& segments, PathParams& params) {
  if (parts.size() != segments.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || part.front() != ':') {
      if (part != segments[i]) return false;
    } else if (segments[i].empty()) {
      return false;  // a parameter is one whole, non-empty segment
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || part.front() != ':') continue;
    std::string value = percent_decode(segments[i]);
    const std::string_view name = part.substr(1);
    if (name == "tenant") params.tenant = std::move(value);
    else if (name == "database") params.database = std::move(value);
    else if (name == "collection") params.collection = std::move(value);
    else params.job_id = std::move(value);
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const std::vector<Route>& routes() { return kRoutes; }

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

const Route* PathMatch::route_for(std::string_view method) const {
  for (const Route* r : routes) {
    if (r->method == method) return r;
  }
  if (method == "HEAD") return route_for("GET");
  return nullptr;
}

std::string PathMatch::allow_header() const {
  std::string out;
  for (const Route* r : routes) {
    if (!out.empty()) out += ',';
    out += r->method;
    if (r->method == "GET") out += ",HEAD";
  }
  return out;
}

std::optional<PathMatch> match_path(std::string_view raw_path) {
  const std::vector<std::string_view> segments = split_path(raw_path);
  if (segments.empty()) return std::nullopt;
  const auto& patterns = split_patterns();
  PathMatch m;
  for (size_t i = 0; i < kRoutes.size(); ++i) {
    if (m.routes.empty()) {
      if (!match_pattern(patterns[i], segments, m.params)) continue;
    } else if (kRoutes[i].pattern != m.routes.front()->pattern) {
      continue;
    }
    m.routes.push_back(&kRoutes[i]);
  }
  if (m.routes.empty()) return std::nullopt;
  return m;
}

}  // namespace mivo::server
