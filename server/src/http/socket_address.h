// Numeric listen addresses: "a.b.c.d:port" or "[v6]:port". Host names are
// never resolved, so a typo can't silently bind some other interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mivo::server {

struct SocketAddress {
  bool v6 = false;
  std::string host;  // the address in its usual text form, without brackets
  uint16_t port = 0;

  // "127.0.0.1:8080" or "[::1]:8080".
  std::string text() const;
};

// Nothing when the text is not a numeric socket address.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace mivo::server
