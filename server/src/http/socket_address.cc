/*
 * Turns numeric "a.b.c.d:port" and "[v6]:port" text into a SocketAddress and back. A leading
 * bracket picks the family, the host goes through inet_pton and inet_ntop, the port through
 * parse_port, and any failure yields nothing.
 */
#include "http/socket_address.h"

#include <arpa/inet.h>

namespace mivo::server {

namespace {

std::optional<uint16_t> parse_port(std::string_view s) {
  // Five digits at most keep n far inside uint32_t, so only 65536 to 99999 need the range check
  // below; signs and spaces fail the digit test.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

// inet_pton then inet_ntop, so the stored text is the canonical form.
std::optional<std::string> canonical_host(std::string_view host, int family) {
  const std::string h(host);
  unsigned char buf[16];
  if (::inet_pton(family, h.c_str(), buf) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, buf, out, sizeof(out)) == nullptr) return std::nullopt;
  return std::string(out);
}

}  // namespace

std::string SocketAddress::text() const {
  return v6 ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress a;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:8080" close is 4, giving host "::1" and port text "8080"; a bracket with no "]:"
    // after it is refused.
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto host = canonical_host(text.substr(1, close - 1), AF_INET6);
    auto port = parse_port(text.substr(close + 2));
    if (!host || !port) return std::nullopt;
    a.v6 = true;
    a.host = *host;
    a.port = *port;
    return a;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = canonical_host(text.substr(0, colon), AF_INET);
  auto port = parse_port(text.substr(colon + 1));
  if (!host || !port) return std::nullopt;
  a.host = *host;
  a.port = *port;
  return a;
}

}  // namespace mivo::server
