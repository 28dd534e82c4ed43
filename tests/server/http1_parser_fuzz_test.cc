// Drives the HTTP/1.1 parser fuzz target (fuzz/http1_parser_fuzz_target.cc)
// over pipelined requests with every framing: none, Content-Length, chunked
// with extensions and trailers, and the Transfer-Encoding forms it must refuse.
// Beside it, chunked bodies go through the parser as the session feeds it,
// whole and one byte per read: Beast 1.74 asserts when a body whose first
// chunk is the last one arrives in pieces, which aborts this (assertion)
// build; and the limits on chunk-size lines and trailers must hold at the
// byte that crosses them, not only once the line or section ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http1_request_parser.h"
#include "server/fuzz/fuzz_driver.h"

namespace mivo::server {
namespace {

std::vector<std::string> seeds() {
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  // A first byte of 0x3d makes the target deliver one byte per read.
  return {
      "\x01" + get + get,
      "\x00" "POST /v1/x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + get,
      "\x07" "POST /v1/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nT: v\r\n\r\n" + get,
      "\x02" "POST /v1/x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + get,
      "\x03" "POST /v1/x HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 3\r\n\r\nabc" + get,
      "\x05" "POST /v1/x HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n0\r\n\r\n" + get,
      "\x09" "PUT http://h:1/p?q HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n" + get,
      "\x3d" "POST /v1/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get,
      "\x3d" "POST /v1/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0;e=\"q\"\r\nT: v\r\n\r\n" + get,
      "\x06" "POST /v1/x HTTP/1.1\r\nTransfer-Encoding: ;,chunked\r\n\r\n0\r\n\r\n" + get,
      "\x04" "POST /v1/x HTTP/1.1\r\nTransfer-Encoding: gzip;q=\"a,b\" , chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + get,
  };
}

TEST(Http1ParserFuzz, RequestsAreFramedOneWayOnly) { test::run_fuzz_rounds(seeds(), 100000, 20261213); }

// Feeds `wire` to a parser `step` bytes per read, re-presenting what it left
// unconsumed as the session does. The error it stops on (none when the
// request is whole) and, in `unconsumed_max`, the most bytes it ever left
// unconsumed.
beast::error_code feed(Http1RequestParser& parser, std::string_view wire, size_t step, size_t& unconsumed_max) {
  parser.body_limit(2 << 20);
  size_t used = 0;
  size_t avail = std::min(wire.size(), step);
  unconsumed_max = 0;
  while (!parser.is_done()) {
    beast::error_code ec;
    const size_t n = parser.put_bounded(net::buffer(wire.data() + used, avail - used), ec);
    used += n;
    unconsumed_max = std::max(unconsumed_max, avail - used);
    if (ec && ec != http::error::need_more) return ec;
    if (ec == http::error::need_more || n == 0) {
      if (avail == wire.size()) return http::error::partial_message;
      avail = std::min(wire.size(), avail + step);
    }
  }
  return {};
}

TEST(Http1ParserFuzz, ChunkedBodiesWholeAndByteByByte) {
  const std::string head = "POST /v1/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string long_extension = ";x=" + std::string(4093, 'y');  // with a size digit: 4097 bytes
  const std::string endless(64 * 1024, 'y');
  const std::string trailer_name = "X-Trailer: ";
  // A trailer section whose field takes the head to `total` header bytes.
  auto trailers_to = [&](size_t total) {
    return trailer_name + std::string(total - head.size() - trailer_name.size() - 2, 't') + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string chunks;
    beast::error_code error;  // none: the body below is read
    std::string body;
  };
  const Case cases[] = {
      {"empty body", "0\r\n\r\n", {}, ""},
      {"empty body, two zeros", "00\r\n\r\n", {}, ""},
      {"empty body with an extension", "0;a=b\r\n\r\n", {}, ""},
      {"empty body with a trailer", "0\r\nT: v\r\n\r\n", {}, ""},
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", {}, "hello"},
      {"two chunks, extensions and trailers", "3;a=\"x y\"\r\nabc\r\n002\r\nde\r\n0\r\nT: v\r\nU: w\r\n\r\n", {},
       "abcde"},
      {"size line of 4096 bytes", "1" + long_extension.substr(0, 4095) + "\r\nz\r\n0\r\n\r\n", {}, "z"},
      {"size line of 4097 bytes", "1" + long_extension + "\r\nz\r\n0\r\n\r\n", http::error::bad_chunk, ""},
      {"endless size line", "1;x=" + endless, http::error::bad_chunk, ""},
      {"endless last-chunk line after data", "1\r\nz\r\n0;x=" + endless, http::error::bad_chunk, ""},
      {"trailers filling the header limit", "0\r\n" + trailers_to(kMaxHeaderBytes), {}, ""},
      {"trailers one byte over the header limit", "0\r\n" + trailers_to(kMaxHeaderBytes + 1),
       http::error::header_limit, ""},
      {"endless trailer", "1\r\nz\r\n0\r\n" + trailer_name + endless + endless + endless + endless + endless +
                              endless + endless,
       http::error::header_limit, ""},
      {"chunk data not followed by CRLF", "1\r\nzz\r\n0\r\n\r\n", http::error::bad_chunk, ""},
      {"CR without LF in a size line", "1\rx\n", http::error::bad_line_ending, ""},
      {"size line that is no size", "zz\r\n\r\n", http::error::bad_chunk, ""},
  };
  for (const Case& c : cases) {
    for (const size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(step) + " bytes per read");
      Http1RequestParser parser;
      size_t unconsumed_max = 0;
      const beast::error_code ec = feed(parser, head + c.chunks, step, unconsumed_max);
      EXPECT_EQ(ec, c.error) << ec.message();
      if (!c.error) {
        EXPECT_EQ(parser.request().body, c.body);
      }
      // What a client makes the connection hold: a head, a size line or a
      // trailer section within its limit, and one read more.
      if (step == 1) {
        EXPECT_LE(unconsumed_max, kMaxHeaderBytes + 1);
      }
    }
  }
}

}  // namespace
}  // namespace mivo::server
