// Drives the HTTP/1.1 parser fuzz target (fuzz/http1_parser_fuzz_target.cc)
// over pipelined requests with every framing: none, Content-Length, chunked
// with extensions and trailers, and the Transfer-Encoding forms it must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/fuzz/fuzz_driver.h"

namespace mivo::server {
namespace {

std::vector<std::string> seeds() {
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  return {
      "\x01" + get + get,
      "\x00" "POST /v1/x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + get,
      "\x07" "POST /v1/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nT: v\r\n\r\n" + get,
      "\x02" "POST /v1/x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + get,
      "\x03" "POST /v1/x HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 3\r\n\r\nabc" + get,
      "\x05" "POST /v1/x HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n0\r\n\r\n" + get,
      "\x09" "PUT http://h:1/p?q HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n" + get,
  };
}

TEST(Http1ParserFuzz, RequestsAreFramedOneWayOnly) { test::run_fuzz_rounds(seeds(), 100000, 20261213); }

}  // namespace
}  // namespace mivo::server
