#include "storage/engine/engine_location.h"

#include <optional>
#include <vector>

#include "storage/engine/engine_messages.h"

namespace mivo {

namespace {

// substr clamps to the string's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one segment. Like URL parsers, a '%' not followed by two
// hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Example: "a%41b" decodes to "aAb", while "a%4" keeps all three bytes because fewer than two
    // bytes follow the '%'.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_dot(std::string_view seg) { return seg == "." || lower(seg) == "%2e"; }

// Compared in lower case, so "%2E%2e" counts as ".." just as ".." does.
bool is_dot_dot(std::string_view seg) {
  const std::string l = lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

Result<std::string> file_uri_to_path(std::string_view uri) {
  std::string_view rest = uri.substr(7);  // after "file://"
  // A query or fragment is not part of the path.
  if (const size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  // Backslashes count as slashes in special URLs.
  std::string body(rest);
  for (char& c : body) {
    if (c == '\\') c = '/';
  }
  const size_t slash = body.find('/');
  const std::string host = body.substr(0, slash == std::string::npos ? body.size() : slash);
  const std::string path = slash == std::string::npos ? std::string("/") : body.substr(slash);
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '%';
    // ':' is tested before the allowed set, so a port gets its own message rather than "invalid
    // host".
    if (c == ':') return Error(engine_msg::file_uri_parse_error(uri, "a file URI cannot have a port"));
    if (!ok) return Error(engine_msg::file_uri_parse_error(uri, "invalid host"));
  }
  const std::string host_l = lower(percent_decode(host));
  if (!host_l.empty() && host_l != "localhost") return Error(engine_msg::invalid_file_uri_path());
  if (path.empty() || path[0] != '/') return Error(engine_msg::invalid_file_uri_path());

  std::vector<std::string> segments;
  size_t start = 1;
  bool trailing = false;
  // The loop runs while start <= size, so a path ending in '/' yields a final empty segment, kept
  // as an empty string: "/a/" gives "a" and "", which join back to "/a/". trailing is reset for
  // each segment, so only the last one decides it.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view seg(path.data() + start, end - start);
    trailing = false;
    if (is_dot_dot(seg)) {
      // A ".." at the root has nothing to pop and is dropped: "/../a" and "/a/b/../../a" both give
      // "/a".
      if (!segments.empty()) segments.pop_back();
      trailing = true;
    } else if (is_dot(seg)) {
      trailing = true;
    } else {
      std::string decoded = percent_decode(seg);
      // A decoded "/" (from %2F) stays in the path, where it separates
      // directories like any other.
      if (decoded.find('\0') != std::string::npos) return Error(engine_msg::nul_in_path("file URI path"));
      segments.push_back(std::move(decoded));
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& s : segments) {
    out.push_back('/');
    out.append(s);
  }
  // A trailing "." or ".." segment leaves a directory path ending in "/".
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

}  // namespace

Status check_no_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) return Error(engine_msg::nul_in_path(what));
  return ok_status();
}

Result<std::string> resolve_storage_location(std::string_view location) {
  MIVO_TRY(check_no_nul(location, "storage location"));
  // Text shorter than 5 bytes cannot carry any scheme handled below, so it is a path as given.
  if (location.size() < 5) return std::string(location);
  if (starts_with(location, "gs://") || starts_with(location, "az://"))
    return Error(engine_msg::cloud_gs_az_unsupported());
  if (starts_with(location, "s3://")) return Error(engine_msg::cloud_s3_unsupported());
  // A text like "file:/x" fails the prefix test and falls through to be used as a plain path.
  if (location.size() >= 7 && starts_with(location, "file://")) return file_uri_to_path(location);
  return std::string(location);
}

}  // namespace mivo
