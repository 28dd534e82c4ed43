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

void Http1RequestParser::on_field_impl(http::field, beast::string_view name_string,
                                       beast::string_view value, beast::error_code&) {
  request_.headers.add(std::string(name_string), std::string(value));
}

void Http1RequestParser::on_header_impl(beast::error_code&) {}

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
