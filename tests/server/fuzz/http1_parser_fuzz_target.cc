// Fuzz target: bytes from a client, parsed as a run of HTTP/1.1 requests the
// way the session reads them (head first, then the body when the head frames
// one, then the next request on the remaining bytes). Beyond memory errors it
// stops on a framing fault, the root of request smuggling: a head whose
// Transfer-Encoding the parser let through while the body is not read as
// chunked, or a body read past or short of its Content-Length.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "api/request_body.h"
#include "http/http1_request_parser.h"
#include "http/http1_session.h"

using mivo::server::Http1RequestParser;
namespace http = mivo::server::http;
namespace net = mivo::server::net;

namespace {

// Feeds `in` to a fresh parser in pieces of `step` bytes, re-presenting what
// the parser left unconsumed as a socket reader does. Returns how many bytes
// the request took, or 0 when the connection would end here.
size_t parse_one(std::string_view in, size_t step) {
  Http1RequestParser parser;
  parser.body_limit(mivo::server::kMaxJsonBodyBytes);
  size_t used = 0;
  size_t avail = std::min(in.size(), step);
  while (!parser.is_done()) {
    boost::system::error_code ec;
    const size_t n = parser.put_bounded(net::buffer(in.data() + used, avail - used), ec);
    used += n;
    if (ec && ec != http::error::need_more) {
      // Refused: a refused coding must never pass for a good one.
      if (parser.framing() != Http1RequestParser::Framing::kOk && ec != http::error::bad_transfer_encoding) {
        std::abort();
      }
      return 0;
    }
    if (!parser.is_done() && (n == 0 || ec == http::error::need_more)) {
      if (avail == in.size()) return 0;  // the client stopped mid-request
      avail = std::min(in.size(), avail + step);
    }
  }
  const mivo::server::Request& req = parser.request();
  if (req.headers.find("transfer-encoding") != nullptr && !parser.chunked()) std::abort();
  if (const auto len = parser.content_length(); len && !parser.chunked() && req.body.size() != *len) {
    std::abort();
  }
  return parser.keep_alive() ? used : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the bytes arrive: all at once or in small reads.
  const size_t step = 1 + (data[0] % 4 == 0 ? size : data[0] % 61);
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (int requests = 0; requests < 16 && !in.empty(); ++requests) {
    const size_t used = parse_one(in, step);
    if (used == 0) break;
    in.remove_prefix(used);
  }
  return 0;
}
