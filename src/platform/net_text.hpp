#pragma once
// The small texts of networking, in the forms operators know from Go programs' logs: error
// texts ("connection refused"), addresses ("[2001:db8::1]:443") and the splitting of them, and
// the byte readers the wire formats share. Everything that names an address or prints a socket
// error uses these, so one rule holds across the node, the dialer and client mode.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/asio.hpp"
#include "platform/error.hpp"

namespace ferry {

// ASCII letters lowered; other bytes unchanged.
std::string asciiLower(std::string_view s);

// A system error's text as Go prints it: end of stream is "EOF", a failed name lookup "no such
// host", and a sentence's capital is lowered ("Connection refused" -> "connection refused")
// while an acronym keeps its capitals.
std::string errorText(const error_code& ec);

// host:port, the host in square brackets when it holds a colon (an IPv6 address).
std::string joinHostPort(std::string_view host, std::uint16_t port);
std::string endpointText(const tcp::endpoint& ep);
std::string endpointText(const udp::endpoint& ep);

// "op net local->remote: reason", as Go servers' logs have it.
template <class Endpoint>
std::string netOpText(std::string_view op, std::string_view net, const Endpoint& local,
                      const Endpoint& remote, std::string_view reason) {
  return fmt::format("{} {} {}->{}: {}", op, net, endpointText(local), endpointText(remote), reason);
}

// "host:port" or "[host]:port" taken apart (the port may be empty). The rules and the error
// texts are Go's net.SplitHostPort ones: "address ::1:80: too many colons in address".
struct HostPortParts {
  std::string_view host;
  std::string_view port;
};
Result<HostPortParts> splitHostPort(std::string_view hostport);

// The port of a URL or an address as a number; 0 for text that is not one (empty, not decimal,
// above 65535).
std::uint16_t urlPortNumber(std::string_view text);

// A 16-bit big-endian number.
inline std::uint16_t readBE16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The value of one hexadecimal digit (either case), -1 for any other character.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ferry
