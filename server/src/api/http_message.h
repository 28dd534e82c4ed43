// The request and response as every layer above the transport sees them.
// HTTP/1.1 and HTTP/2 sessions both translate their wire messages into these,
// so a request gets byte-identical answers over either protocol, and the
// pipeline (admission, handlers, error bodies) never touches a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::server {

struct HeaderField {
  std::string name;   // as received; compared without regard to ASCII case
  std::string value;  // raw bytes, not trimmed
};

// Header fields in the order they arrived. Lookups return the first field of a
// name: the server reads only the first Authorization, x-request-id and
// Content-Type header of a request.
class HeaderList {
 public:
  void add(std::string name, std::string value);
  // The value of the first field named `name` (ASCII case-insensitive), or null.
  const std::string* find(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every field of that name
  const std::vector<HeaderField>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<HeaderField> fields_;
};

// One request. A session fills `method`, `target`, `path` and `headers` first;
// the pipeline's admission step decides on those alone, and only then does the
// session read `body` (within the limit admission returned).
struct Request {
  std::string method;  // "GET", "POST", ... (case-sensitive, as sent)
  std::string target;  // the request target as sent: path and query
  std::string path;    // the path of `target` (no query, no scheme and authority), not percent-decoded
  HeaderList headers;
  std::string body;

  // Sets `target` and derives `path` from it.
  void set_target(std::string t);
  bool is_head() const { return method == "HEAD"; }
};

struct Response {
  unsigned status = 200;
  HeaderList headers;  // Content-Length and Date are the transport's business
  std::string body;
  // True when the transport must close the HTTP/1.1 connection after this
  // response (for example when the request's body was left unread). HTTP/2
  // resets or ends just the stream instead.
  bool close_connection = false;
  // The client left before the request's work was done: this is no answer,
  // and the transport sends nothing for it (see abandoned_response()).
  bool abandoned = false;

  static Response json(unsigned status, std::string body);        // application/json
  static Response plain_text(unsigned status, std::string body);  // text/plain; charset=utf-8
  static Response empty(unsigned status);                         // no body, no content type
};

inline constexpr std::string_view kContentTypeJson = "application/json";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";

// ASCII case-insensitive equality of header names.
bool header_name_equals(std::string_view a, std::string_view b);

// `s` without leading and trailing spaces and tabs (HTTP's optional white space).
std::string_view trim_blanks(std::string_view s);

// The token characters of HTTP: letters, digits and !#$%&'*+-.^_`|~.
bool is_token_char(char c);

// Consumes the token at s[i] (the longest run of token characters) into
// `token`; false, with `i` where it was, when there is none.
bool take_token(std::string_view s, size_t& i, std::string_view& token);

// Consumes the quoted-string at s[i]: its opening quote, text (tabs, spaces,
// visible ASCII and bytes from 0x80 on, or a backslash before one of those)
// and its closing quote. False when there is none.
bool take_quoted(std::string_view s, size_t& i);

}  // namespace mivo::server
