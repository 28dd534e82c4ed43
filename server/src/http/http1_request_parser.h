// An HTTP/1.1 request parser that fills our Request directly. Beast's own
// message container caps each field value at 65535 bytes and throws past it
// (out of the I/O loop, ending the process); this one stores fields in a
// HeaderList, so only the header-block limit bounds them, and it saves a copy
// of every field and of the body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/asio.h"
#include "http/http_message.h"

namespace mivo::server {

class Http1RequestParser : public http::basic_parser<true> {
 public:
  // How the head frames the body. Beast reads a Transfer-Encoding whose last
  // coding is not "chunked" as "no body", so the body's bytes would be parsed
  // as the next request (a front end that reads the same head differently
  // then smuggles a request past it). The parser stops on such heads instead
  // and the session answers without reading further, then closes.
  enum class Framing : uint8_t {
    kOk,
    kBad,          // 400: Transfer-Encoding not ending in one "chunked", or on HTTP/1.0
    kUnsupported,  // 501: a transfer coding other than "chunked"
  };

  Http1RequestParser() = default;

  Request& request() { return request_; }
  unsigned version() const { return version_; }
  Framing framing() const { return framing_; }

 private:
  void on_request_impl(http::verb method, beast::string_view method_str, beast::string_view target,
                       int version, beast::error_code& ec) override;
  void on_response_impl(int code, beast::string_view reason, int version,
                        beast::error_code& ec) override;
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         beast::error_code& ec) override;
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions,
                            beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body,
                                 beast::error_code& ec) override;
  void on_finish_impl(beast::error_code& ec) override;

  Request request_;
  unsigned version_ = 11;
  std::string transfer_codings_;  // every Transfer-Encoding value, joined by ","
  bool has_transfer_encoding_ = false;
  Framing framing_ = Framing::kOk;
};

// The framing verdict for the joined Transfer-Encoding values of a head.
Http1RequestParser::Framing judge_transfer_codings(std::string_view codings, unsigned version);

}  // namespace mivo::server
