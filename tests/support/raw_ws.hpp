#pragma once
// A WebSocket client written out by hand over a blocking socket, so that a test controls every
// byte and every close: the upgrade request, masked frames, and frames read one by one.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace ferry::test {

using boost::asio::ip::tcp;

// Bounds every blocking read on `s`, so a test fails instead of hanging.
inline void setReadTimeout(tcp::socket& s, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Sends the upgrade request for `path` and returns the response head (up to the blank line).
inline std::string wsUpgrade(tcp::socket& s, const std::string& path, const std::string& extraHeaders = "") {
  const std::string req = "GET " + path +
                          " HTTP/1.1\r\nHost: node\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                          extraHeaders + "\r\n";
  boost::asio::write(s, boost::asio::buffer(req));
  std::string head;
  char c;
  boost::system::error_code ec;
  while (!head.ends_with("\r\n\r\n")) {
    if (boost::asio::read(s, boost::asio::buffer(&c, 1), ec) != 1) break;
    head.push_back(c);
  }
  return head;
}

// One masked client frame with FIN set.
inline std::vector<std::uint8_t> clientFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> f{static_cast<std::uint8_t>(0x80 | opcode)};
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n < 65536) {
    f.insert(f.end(), {0xfe, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    f.push_back(0xff);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
  f.insert(f.end(), mask.begin(), mask.end());
  for (std::size_t i = 0; i < n; ++i) f.push_back(payload[i] ^ mask[i % 4]);
  return f;
}

inline void sendFrame(tcp::socket& s, std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  boost::asio::write(s, boost::asio::buffer(clientFrame(opcode, payload)));
}

struct WsFrame {
  std::uint8_t opcode = 0;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> raw;  // the whole frame as received
};

// The next server frame; empty on EOF, error or time-out.
inline std::optional<WsFrame> readFrame(tcp::socket& s) {
  WsFrame f;
  boost::system::error_code ec;
  std::array<std::uint8_t, 2> h{};
  if (boost::asio::read(s, boost::asio::buffer(h), ec) != 2) return std::nullopt;
  f.opcode = h[0] & 0x0f;
  std::uint64_t n = h[1] & 0x7f;
  f.raw.assign(h.begin(), h.end());
  if (n >= 126) {
    std::vector<std::uint8_t> ext(n == 126 ? 2 : 8);
    if (boost::asio::read(s, boost::asio::buffer(ext), ec) != ext.size()) return std::nullopt;
    n = 0;
    for (auto b : ext) n = (n << 8) | b;
    f.raw.insert(f.raw.end(), ext.begin(), ext.end());
  }
  f.payload.resize(n);
  if (n > 0 && boost::asio::read(s, boost::asio::buffer(f.payload), ec) != n) return std::nullopt;
  f.raw.insert(f.raw.end(), f.payload.begin(), f.payload.end());
  return f;
}

// The 16 bytes of a user ID text.
inline std::array<std::uint8_t, 16> uuidBytes(const std::string& text) {
  std::array<std::uint8_t, 16> out{};
  std::size_t k = 0;
  for (std::size_t i = 0; i + 1 < text.size() && k < 16;) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    out[k++] = static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// A VLESS request header (version 0, no add-ons) for 127.0.0.1:port, command 1 (TCP) or 2 (UDP),
// written out byte by byte.
inline std::vector<std::uint8_t> vlessHeader(const std::string& user, unsigned short port, std::uint8_t command = 1) {
  std::vector<std::uint8_t> h{0};
  const auto id = uuidBytes(user);
  h.insert(h.end(), id.begin(), id.end());
  h.insert(h.end(), {0, command, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 1, 127, 0, 0, 1});
  return h;
}

}  // namespace ferry::test
