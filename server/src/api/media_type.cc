/*
 * Parses a Content-Type value with take_token and take_quoted as type, "/", subtype and
 * parameters, refusing anything outside that grammar. Only after the whole value parses are the
 * type compared with "application" and the subtype, or its last "+" suffix, compared with "json".
 * Parameter names and values are checked for form only and then discarded.
 */
#include "api/media_type.h"

#include <cstddef>

#include "api/http_message.h"
#include "base/ascii_text.h"

namespace mivo::server {

namespace {

// Visible ASCII (0x21..0x7E), the space and the tab: what a header value may
// hold for us to look at it at all.
bool is_header_text(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  const std::string_view s = *content_type;
  if (!is_header_text(s)) return false;
  size_t i = 0;
  std::string_view type;
  std::string_view subtype;
  // "application/json" yields type "application" with i on "/". A value of just "application"
  // fails because i reaches the end.
  if (!take_token(s, i, type) || i == s.size() || s[i] != '/') return false;
  ++i;
  if (!take_token(s, i, subtype)) return false;
  while (i < s.size()) {
    // After a subtype or a value only ";" may follow, so "application/json ; charset=x" fails on
    // its blank.
    if (s[i] != ';') return false;
    ++i;
    while (i < s.size() && s[i] == ' ') ++i;
    std::string_view name;
    std::string_view value;
    // A parameter without "=", such as "; charset", makes the whole value not JSON.
    if (!take_token(s, i, name) || i == s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      if (!take_quoted(s, i)) return false;
    } else if (!take_token(s, i, value)) {
      return false;
    }
  }
  if (!ascii_iequals(type, "application")) return false;
  const size_t plus = subtype.rfind('+');
  // "vnd.api+json" gives "json", a subtype with no "+" is compared whole, and "json+xml" gives
  // "xml", which is refused.
  const std::string_view suffix = plus == std::string_view::npos ? subtype : subtype.substr(plus + 1);
  return ascii_iequals(suffix, "json");
}

}  // namespace mivo::server
