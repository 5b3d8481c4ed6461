#pragma once
// A WebSocket client written out by hand over a blocking socket, so that a test controls every
// byte and every close: the upgrade request, masked frames, and frames read one by one.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/net.hpp"

namespace ferry::test {

// Sends the upgrade request for `path` and returns the response head (up to the blank line).
std::string wsUpgrade(tcp::socket& s, const std::string& path, const std::string& extraHeaders = "");

// One masked client frame with FIN set.
std::vector<std::uint8_t> clientFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload);
void sendFrame(tcp::socket& s, std::uint8_t opcode, std::span<const std::uint8_t> payload);

struct WsFrame {
  std::uint8_t opcode = 0;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> raw;  // the whole frame as received
};

// The next server frame; empty on EOF, error or time-out.
std::optional<WsFrame> readFrame(tcp::socket& s);

// A VLESS request header (version 0, no add-ons) for 127.0.0.1:port, command 1 (TCP) or 2 (UDP).
inline std::vector<std::uint8_t> vlessHeader(const std::string& user, unsigned short port, std::uint8_t command = 1) {
  return vlessRequest(user, "127.0.0.1", port, command == 1 ? "tcp" : "udp");
}

}  // namespace ferry::test
