#pragma once
// Bytes as tests write them: literals, hex for failure messages, a long pattern for byte-exact
// checks, base64url, and VLESS requests laid out byte by byte. Nothing here calls ferry's own
// encoders, so a fault in one of them cannot hide behind the matching fault in its parser.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes bytes(std::string_view s) { return bytesOf(s); }
Bytes bytes(std::initializer_list<int> v);
Bytes concat(std::initializer_list<Bytes> parts);
// "05 00 0a": for failure messages.
std::string hex(const Bytes& b);

// A fixed pseudo-random block repeated: position p holds block[p % size]. The odd size keeps
// any lost, doubled or reordered chunk from lining up again.
class Pattern {
 public:
  static const Pattern& get();
  void fill(std::uint64_t offset, std::uint8_t* out, std::size_t n) const;
  Bytes make(std::uint64_t offset, std::size_t n) const;
  bool matches(std::uint64_t offset, const std::uint8_t* in, std::size_t n) const;

 private:
  Pattern();
  Bytes block_;
};

// base64url without padding (RFC 4648 section 5), for early data.
std::string base64Url(const Bytes& in);

// The 16 bytes of a user ID text (hyphens skipped).
std::array<std::uint8_t, 16> uuidBytes(const std::string& text);

// A VLESS request: version, the 16 ID bytes, no add-ons (0), the command (1 TCP, 2 UDP; `net`
// "tcp" or "udp"), the port big-endian, the address (1 and four bytes for IPv4, 3 and sixteen
// for IPv6, 2 with a length byte for a name), then `payload`.
Bytes vlessRequest(const std::string& uid, const std::string& host, std::uint16_t port, const std::string& net,
                   const Bytes& payload = {}, std::uint8_t version = 0);

// One packet of the VLESS UDP framing: its length big-endian in two bytes, then the packet.
Bytes udpFrame(const Bytes& packet);

}  // namespace ferry::test
