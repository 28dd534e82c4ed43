/*
 * Header lists that keep field order and repeats, matched by ASCII case-insensitive name; request
 * targets split into path and query; and builders for JSON, plain-text and empty responses.
 */
#include "http_message.h"

#include <algorithm>

namespace mivo::server {

namespace {
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Only A to Z are folded, so bytes outside ASCII must match exactly, and names of different length
// are never equal.
bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

void HeaderList::add(std::string name, std::string value) {
  fields_.push_back(HeaderField{std::move(name), std::move(value)});
}

// Returns the first matching field only, so later repeats of the same name are not seen.
const std::string* HeaderList::find(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    if (header_name_equals(f.name, name)) return &f.value;
  }
  return nullptr;
}

void HeaderList::set(std::string name, std::string value) {
  // Drops every field of that name in any letter case, then appends, so the field ends up last.
  std::erase_if(fields_, [&](const HeaderField& f) { return header_name_equals(f.name, name); });
  add(std::move(name), std::move(value));
}

void Request::set_target(std::string t) {
  target = std::move(t);
  // For "/a/b?x=1" the path is "/a/b"; with no '?' it is the whole target.
  const size_t q = target.find('?');
  path = q == std::string::npos ? target : target.substr(0, q);
}

Response Response::json(unsigned status, std::string body) {
  Response r;
  r.status = status;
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
