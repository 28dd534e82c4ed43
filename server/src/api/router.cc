/*
 * Matches a raw request path against the route table and reports every route registered for the
 * matched pattern. Each pattern is split once and cached. match_path splits the incoming path,
 * takes the first pattern in table order that matches, and percent-decodes its parameters into
 * PathParams. It then adds the later table entries whose pattern text is identical, and PathMatch
 * uses them to pick the route for a method (HEAD falling back to GET) and to build the Allow
 * header.
 */
#include "api/router.h"

namespace mivo::server {

namespace {

// Splits at every "/" after the leading one; "" gives no segments, "/a/" gives
// {"a", ""}, so a trailing slash never matches a pattern without one.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // A path without a leading "/" yields no segments, which match_path treats as no match, the same
  // as the empty path.
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    // substr with npos takes the rest of the path. For example "/v1/tenants" gives {"v1",
    // "tenants"} and "/" gives {""}.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Each pattern split once, in table order.
const std::vector<std::vector<std::string_view>>& split_patterns() {
  // Built on first use; the views point into the route patterns, which live as long as the table
  // returned by routes().
  static const std::vector<std::vector<std::string_view>> kSplit = [] {
    std::vector<std::vector<std::string_view>> out;
    for (const Route& r : routes()) out.push_back(split_path(r.pattern));
    return out;
  }();
  return kSplit;
}

bool match_pattern(const std::vector<std::string_view>& parts,
                   const std::vector<std::string_view>& segments, PathParams& params) {
  // Every literal and every parameter is checked before anything is decoded, so a pattern that
  // fails writes nothing into params. match_path relies on this because it reuses one PathParams
  // across patterns.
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
    // Any parameter name other than tenant, database and collection is stored as job_id.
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

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' needs two more characters after it: "%41" becomes "A", while "%4", "%zz" and a '%' at
    // the end are copied as they are.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Any byte value can result, including bytes that are not UTF-8; nothing here checks them.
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
  // HEAD falls back to GET only when no route of the path declares HEAD itself.
  if (method == "HEAD") return route_for("GET");
  return nullptr;
}

std::string PathMatch::allow_header() const {
  std::string out;
  for (const Route* r : routes) {
    if (!out.empty()) out += ',';
    out += r->method;
    // Each GET is followed by HEAD. GET and POST routes in table order give "GET,HEAD,POST".
    if (r->method == "GET") out += ",HEAD";
  }
  return out;
}

std::optional<PathMatch> match_path(std::string_view raw_path) {
  const std::vector<std::string_view> segments = split_path(raw_path);
  if (segments.empty()) return std::nullopt;
  const auto& patterns = split_patterns();
  const std::vector<Route>& table = routes();
  PathMatch m;
  for (size_t i = 0; i < table.size(); ++i) {
    // Only the first matching pattern is matched and supplies the params. Later entries join only
    // when their pattern text is identical, without being matched again.
    if (m.routes.empty()) {
      if (!match_pattern(patterns[i], segments, m.params)) continue;
    } else if (table[i].pattern != m.routes.front()->pattern) {
      continue;
    }
    m.routes.push_back(&table[i]);
  }
  if (m.routes.empty()) return std::nullopt;
  return m;
}

}  // namespace mivo::server
