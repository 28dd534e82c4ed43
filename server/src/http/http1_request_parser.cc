#include "http/http1_request_parser.h"

#include <algorithm>

#include "api/request_body.h"

namespace mivo::server {

void Http1RequestParser::on_request_impl(http::verb, beast::string_view method_str,
                                         beast::string_view target, int version,
                                         beast::error_code&) {
  request_.method.assign(method_str.data(), method_str.size());
  request_.set_target(std::string(target));
  version_ = static_cast<unsigned>(version);
}

void Http1RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code&) {}

Http1RequestParser::Framing judge_transfer_codings(std::string_view codings, unsigned version) {
  using Framing = Http1RequestParser::Framing;
  // A 1.0 peer knows no transfer codings: whatever framing it meant, the
  // body's end can't be known.
  if (version < 11) return Framing::kBad;
  size_t chunked = 0;
  bool last_chunked = false;
  bool unknown = false;
  bool any = false;
  while (!codings.empty()) {
    const size_t comma = codings.find(',');
    std::string_view item = codings.substr(0, comma);
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
    // A coding may carry parameters ("gzip;level=1"); its name decides.
    item = trim_blanks(item.substr(0, item.find(';')));
    if (item.empty()) continue;  // list syntax allows empty elements
    any = true;
    last_chunked = header_name_equals(item, "chunked");
    if (last_chunked) {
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

void Http1RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) {}

std::size_t Http1RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                                   beast::error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

void Http1RequestParser::on_finish_impl(beast::error_code&) {}

}  // namespace mivo::server
