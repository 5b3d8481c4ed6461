#include "support/raw_ws.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace ferry::test {

std::string wsUpgrade(tcp::socket& s, const std::string& path, const std::string& extraHeaders) {
  const std::string req = "GET " + path +
                          " HTTP/1.1\r\nHost: node\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                          extraHeaders + "\r\n";
  asio::write(s, asio::buffer(req));
  std::string head;
  char c;
  error_code ec;
  while (!head.ends_with("\r\n\r\n")) {
    if (asio::read(s, asio::buffer(&c, 1), ec) != 1) break;
    head.push_back(c);
  }
  return head;
}

std::vector<std::uint8_t> clientFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> f{static_cast<std::uint8_t>(0x80 | opcode)};
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(0xfe);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(0xff);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
  f.insert(f.end(), mask.begin(), mask.end());
  for (std::size_t i = 0; i < n; ++i) f.push_back(payload[i] ^ mask[i % 4]);
  return f;
}

void sendFrame(tcp::socket& s, std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  asio::write(s, asio::buffer(clientFrame(opcode, payload)));
}

std::optional<WsFrame> readFrame(tcp::socket& s) {
  WsFrame f;
  error_code ec;
  std::array<std::uint8_t, 2> h{};
  if (asio::read(s, asio::buffer(h), ec) != 2) return std::nullopt;
  f.opcode = h[0] & 0x0f;
  std::uint64_t n = h[1] & 0x7f;
  f.raw.assign(h.begin(), h.end());
  if (n >= 126) {
    std::vector<std::uint8_t> ext(n == 126 ? 2 : 8);
    if (asio::read(s, asio::buffer(ext), ec) != ext.size()) return std::nullopt;
    n = 0;
    for (auto b : ext) n = (n << 8) | b;
    f.raw.insert(f.raw.end(), ext.begin(), ext.end());
  }
  f.payload.resize(n);
  if (n > 0 && asio::read(s, asio::buffer(f.payload), ec) != n) return std::nullopt;
  f.raw.insert(f.raw.end(), f.payload.begin(), f.payload.end());
  return f;
}

}  // namespace ferry::test
