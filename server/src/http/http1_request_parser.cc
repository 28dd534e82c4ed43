#include "http/http1_request_parser.h"

#include <algorithm>

#include "api/request_body.h"

namespace mivo::server {

Http1RequestParser::Http1RequestParser() { header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes)); }

std::size_t Http1RequestParser::put_bounded(net::const_buffer in, beast::error_code& ec) {
  if (between_chunks() &&
      !chunk_metadata_ready(std::string_view(static_cast<const char*>(in.data()), in.size()), ec)) {
    return 0;
  }
  const bool head = !is_header_done();
  const std::size_t used = put(in, ec);
  if (head) head_bytes_ += used;
  if (used != 0) line_scanned_ = section_scanned_ = 0;
  return used;
}

bool Http1RequestParser::between_chunks() const {
  return is_header_done() && chunked() && !is_done() && chunk_left_ == 0;
}

bool Http1RequestParser::chunk_metadata_ready(std::string_view in, beast::error_code& ec) {
  // Bytes Beast would refuse (a data chunk not followed by CRLF, a CR not
  // followed by LF, a line that is no chunk size) go to it at once: it
  // answers them itself, in one step.
  size_t line = 0;
  if (after_data_chunk_) {
    if (in.size() < 2) {
      ec = http::error::need_more;
      return false;
    }
    if (in[0] != '\r' || in[1] != '\n') return true;
    line = 2;
  }
  // The same bytes come back with more after them until this returns true:
  // the searches go on where the last one stopped, so a client sending one
  // byte at a time costs no more than one sending all at once.
  const size_t cr = in.find('\r', std::max(line, line_scanned_));
  if ((cr == std::string_view::npos ? in.size() : cr) - line > kMaxChunkLineBytes) {
    ec = http::error::bad_chunk;
    return false;
  }
  if (cr == std::string_view::npos || cr + 1 == in.size()) {
    line_scanned_ = cr == std::string_view::npos ? in.size() : cr;
    ec = http::error::need_more;
    return false;
  }
  if (in[cr + 1] != '\n') return true;
  // A data chunk's line is parsed alone. The last chunk (a size of zeros) is
  // parsed with its trailer section, up to the empty line that ends it.
  const std::string_view size = in.substr(line, cr - line);
  const size_t digits = std::min(size.find_first_not_of("0123456789abcdefABCDEF"), size.size());
  if (digits == 0 || size.substr(0, digits).find_first_not_of('0') != std::string_view::npos) return true;
  // Trailer fields join the head's header list, so they share its limit.
  const size_t end = in.find("\r\n\r\n", std::max(cr, section_scanned_));
  const size_t fields = cr + 2;
  const size_t room = kMaxHeaderBytes - std::min(head_bytes_, kMaxHeaderBytes);
  if (end == std::string_view::npos) {
    section_scanned_ = in.size() - 3;  // in holds a size digit and its CRLF at least
    // The last bytes seen may begin the empty line that ends the section.
    ec = in.size() - fields > room + 2 ? http::error::header_limit : http::error::need_more;
    return false;
  }
  if (end + 2 - fields > room) {
    ec = http::error::header_limit;
    return false;
  }
  return true;
}

void Http1RequestParser::on_request_impl(http::verb, beast::string_view method_str,
                                         beast::string_view target, int version,
                                         beast::error_code&) {
  request_.method.assign(method_str.data(), method_str.size());
  request_.set_target(std::string(target));
  version_ = static_cast<unsigned>(version);
}

void Http1RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code&) {}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view s, size_t& i) {
  while (i < s.size() && is_blank(s[i])) ++i;
}

}  // namespace

Http1RequestParser::Framing judge_transfer_codings(std::string_view codings, unsigned version) {
  using Framing = Http1RequestParser::Framing;
  // A 1.0 peer knows no transfer codings: whatever framing it meant, the
  // body's end can't be known.
  if (version < 11) return Framing::kBad;
  // The list is read strictly, to its last byte: each element a coding name
  // with optional ";name=value" parameters, elements apart by commas. Beast
  // frames the body by the names it finds before the first byte it can't
  // read, so anything read more leniently here ("chunked" found after a
  // nameless ";x" element, say) would let the two judge one head two ways.
  size_t chunked = 0;
  bool last_chunked = false;
  bool unknown = false;
  bool any = false;
  size_t i = 0;
  for (;;) {
    skip_blanks(codings, i);
    if (i == codings.size()) break;
    if (codings[i] == ',') {  // list syntax allows empty elements
      ++i;
      continue;
    }
    std::string_view name;
    if (!take_token(codings, i, name)) return Framing::kBad;
    bool parameters = false;
    for (;;) {
      skip_blanks(codings, i);
      if (i == codings.size() || codings[i] != ';') break;
      ++i;
      skip_blanks(codings, i);
      std::string_view parameter;
      std::string_view value;
      if (!take_token(codings, i, parameter)) return Framing::kBad;
      skip_blanks(codings, i);
      if (i == codings.size() || codings[i] != '=') return Framing::kBad;
      ++i;
      skip_blanks(codings, i);
      if (i < codings.size() && codings[i] == '"' ? !take_quoted(codings, i) : !take_token(codings, i, value)) {
        return Framing::kBad;
      }
      parameters = true;
    }
    if (i < codings.size() && codings[i] != ',') return Framing::kBad;
    any = true;
    last_chunked = header_name_equals(name, "chunked");
    if (last_chunked) {
      // The chunked coding has no parameters; one that carries some may
      // mean something else to whoever sent it on.
      if (parameters) return Framing::kBad;
      ++chunked;
    } else {
      unknown = true;
    }
  }
  if (!any || !last_chunked || chunked != 1) return Framing::kBad;
  return unknown ? Framing::kUnsupported : Framing::kOk;
}

void Http1RequestParser::on_field_impl(http::field name, beast::string_view name_string,
                                       beast::string_view value, beast::error_code&) {
  if (name == http::field::transfer_encoding) {
    if (has_transfer_encoding_) transfer_codings_ += ',';
    transfer_codings_.append(value.data(), value.size());
    has_transfer_encoding_ = true;
  }
  request_.headers.add(std::string(name_string), std::string(value));
}

void Http1RequestParser::on_header_impl(beast::error_code& ec) {
  if (!has_transfer_encoding_) return;
  framing_ = judge_transfer_codings(transfer_codings_, version_);
  // Whatever the list says, a body we take as chunked must be one Beast
  // reads as chunked: should the two ever part, the head is refused.
  if (framing_ == Framing::kOk && !chunked()) framing_ = Framing::kBad;
  if (framing_ != Framing::kOk) ec = http::error::bad_transfer_encoding;
}

void Http1RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                           beast::error_code&) {
  // Reserve what was announced, never more than a body may hold.
  if (content_length) {
    request_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*content_length, kMaxJsonBodyBytes)));
  }
}

std::size_t Http1RequestParser::on_body_impl(beast::string_view body, beast::error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

void Http1RequestParser::on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code&) {
  chunk_left_ = size;
  if (size != 0) after_data_chunk_ = true;
}

std::size_t Http1RequestParser::on_chunk_body_impl(std::uint64_t remain, beast::string_view body,
                                                   beast::error_code&) {
  request_.body.append(body.data(), body.size());
  chunk_left_ = remain - body.size();
  return body.size();
}

void Http1RequestParser::on_finish_impl(beast::error_code&) {}

}  // namespace mivo::server
