/*
 * Implements the message helpers: header-name comparison, blank trimming, and the token and
 * quoted-string scanners used by the media-type parser. It also holds the ordered header list, the
 * derivation of a request's path from its target, and the three Response builders. The scanners
 * advance a caller-owned index into the text and report whether they consumed anything.
 */
#include "api/http_message.h"

#include <algorithm>
#include <cctype>

#include "base/ascii_text.h"

namespace mivo::server {

bool header_name_equals(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

std::string_view trim_blanks(std::string_view s) {
  // Only space and tab are stripped; a CR or any other byte at either end stays.
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Example: for "text/plain" with i = 0, the token is "text", i stops at 4 on "/", and the result
// is true. With no token character at i, the token is empty and i is unchanged.
bool take_token(std::string_view s, size_t& i, std::string_view& token) {
  const size_t start = i;
  while (i < s.size() && is_token_char(s[i])) ++i;
  token = s.substr(start, i - start);
  return i > start;
}

bool take_quoted(std::string_view s, size_t& i) {
  // Allows tab, space, visible ASCII and bytes from 0x80 up; other control bytes and DEL end the
  // scan with false.
  auto text = [](unsigned char b) { return b == '\t' || (b >= 0x20 && b != 0x7F); };
  if (i == s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '"') {
      ++i;
      return true;
    }
    if (b == '\\') {
      // A backslash as the last byte leaves the string unterminated; i is left where scanning
      // stopped.
      if (++i == s.size()) return false;
      if (!text(static_cast<unsigned char>(s[i]))) return false;
    } else if (!text(b)) {
      return false;
    }
  }
  // Reached when the text ends before a closing quote, as in "\"abc".
  return false;
}

void HeaderList::add(std::string name, std::string value) {
  // Duplicates are kept in arrival order; nothing is merged.
  fields_.push_back(HeaderField{std::move(name), std::move(value)});
}

const std::string* HeaderList::find(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    if (header_name_equals(f.name, name)) return &f.value;
  }
  return nullptr;
}

void HeaderList::set(std::string name, std::string value) {
  // Removes every field of the name, then appends, so the new field moves to the end of the list.
  std::erase_if(fields_, [&](const HeaderField& f) { return header_name_equals(f.name, name); });
  add(std::move(name), std::move(value));
}

namespace {

// "http", "https", ...: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

void Request::set_target(std::string t) {
  target = std::move(t);
  std::string_view p = target;
  // The absolute form "http://host:port/path?query", which HTTP/1.1 servers
  // must accept as well as "/path?query": the path starts after the authority,
  // and a target with no path after it names "/".
  if (const size_t sep = p.find("://");
      !p.empty() && p.front() != '/' && sep != std::string_view::npos && is_scheme(p.substr(0, sep))) {
    p.remove_prefix(sep + 3);
    const size_t path_start = p.find_first_of("/?");
    p = path_start == std::string_view::npos || p[path_start] == '?' ? std::string_view("/")
                                                                      : p.substr(path_start);
  }
  // For an origin-form target such as "/a?b", this gives "/a"; a target with no "?" is kept whole.
  path = std::string(p.substr(0, p.find('?')));
}

Response Response::json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  // Adds only the content type; Content-Length and Date are left to the transport.
  r.headers.add("content-type", std::string(kContentTypeJson));
  r.body = std::move(body);
  return r;
}

Response Response::plain_text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::string(kContentTypeText));
  r.body = std::move(body);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace mivo::server
