// An HTTP/1.1 request parser that fills our Request directly. Beast's own
// message container caps each field value at 65535 bytes and throws past it
// (out of the I/O loop, ending the process); this one stores fields in a
// HeaderList, so only the header-block limit bounds them, and it saves a copy
// of every field and of the body.
//
// Feed it through put_bounded(), not put(): Beast buffers a chunk-size line
// and a trailer section whole however long they grow, and its last-chunk
// parsing asserts on a body whose first chunk is the last one when that
// chunk arrives in pieces. put_bounded() hands Beast those parts only whole
// and within their limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/http_message.h"
#include "http/asio.h"

namespace mivo::server {

// The most bytes of a request line plus header fields, and of those plus the
// trailer fields of a chunked body (they join the same header list). Generous,
// since request ids and keys have no length limit of their own, but bounded:
// over it the answer is 431 and the connection is closed.
inline constexpr size_t kMaxHeaderBytes = 400 * 1024;

// The most bytes of one chunk-size line with its extensions, before its CRLF.
// A size needs 16 hex digits and we read no extension, so this only stops a
// client from making the connection hold an endless line: over it, 400.
inline constexpr size_t kMaxChunkLineBytes = 4096;

class Http1RequestParser : public http::basic_parser<true> {
 public:
  // How the head frames the body. Beast reads a Transfer-Encoding whose last
  // coding is not "chunked" as "no body", so the body's bytes would be parsed
  // as the next request (a front end that reads the same head differently
  // then smuggles a request past it). The parser stops on such heads instead
  // and the session answers without reading further, then closes.
  enum class Framing : uint8_t {
    kOk,
    kBad,          // 400: Transfer-Encoding not a well-formed list ending in one bare "chunked", or on HTTP/1.0
    kUnsupported,  // 501: a well-formed transfer coding other than "chunked"
  };

  // The header limit is kMaxHeaderBytes; no body limit is set.
  Http1RequestParser();

  // One step of put() (eager parsing off: at most the head, or one chunk-size
  // line, or one run of body bytes), except that between two chunks of a
  // chunked body Beast is handed nothing until `in` holds the whole
  // chunk-size line, and for the last chunk its whole trailer section too.
  // Until then returns 0 with http::error::need_more; the caller presents the
  // same bytes again with more after them. A chunk-size line over
  // kMaxChunkLineBytes fails with http::error::bad_chunk, and a trailer
  // section that takes the head over kMaxHeaderBytes with
  // http::error::header_limit, both as soon as the bytes show it, so that the
  // unconsumed bytes a caller holds stay within those limits plus one read.
  std::size_t put_bounded(net::const_buffer in, beast::error_code& ec);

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

  // Between two chunks (or before the first): the next bytes are a
  // chunk-size line.
  bool between_chunks() const;
  // Whether `in`, starting between two chunks, holds all that Beast parses in
  // one step there; sets `ec` when it does not.
  bool chunk_metadata_ready(std::string_view in, beast::error_code& ec);

  Request request_;
  unsigned version_ = 11;
  std::string transfer_codings_;  // every Transfer-Encoding value, joined by ","
  bool has_transfer_encoding_ = false;
  Framing framing_ = Framing::kOk;
  size_t head_bytes_ = 0;          // bytes of the request line and header fields
  std::uint64_t chunk_left_ = 0;   // data bytes of the current chunk not yet parsed
  bool after_data_chunk_ = false;  // a data chunk came: its CRLF precedes the next size line
  // How far chunk_metadata_ready has searched the unconsumed bytes, for the
  // end of the size line and for the end of the trailer section.
  size_t line_scanned_ = 0;
  size_t section_scanned_ = 0;
};

// The framing verdict for the joined Transfer-Encoding values of a head.
Http1RequestParser::Framing judge_transfer_codings(std::string_view codings, unsigned version);

}  // namespace mivo::server
