/*
 * Builds the byte strings that tests send and expect, and checks long streams without storing
 * them. The VLESS header and UDP frame are encoded by hand here, so a test can hold the program's
 * output against a second encoding. Pattern serves one fixed block repeated without end and
 * addressed by stream offset, so sender and receiver may cut the stream at different places.
 */
#include "support/bytes.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace ferry::test {

Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  // The cast keeps the low 8 bits, so an int expression such as port >> 8 can be listed as it is.
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

const Pattern& Pattern::get() {
  static const Pattern p;
  return p;
}

// The fixed seed gives the same bytes in every run. The length, 1048589, is no multiple of the
// usual power-of-two buffer sizes, so data displaced by one whole buffer does not line up with the
// repeat.
Pattern::Pattern() : block_((1 << 20) + 13) {
  std::mt19937_64 rng(20240611);
  for (auto& b : block_) b = static_cast<std::uint8_t>(rng());
}

void Pattern::fill(std::uint64_t offset, std::uint8_t* out, std::size_t n) const {
  while (n > 0) {
    const std::size_t at = static_cast<std::size_t>(offset % block_.size());
    // Stops at the block's end: offset 1048580 with n = 20 copies 9 bytes, then 11 from the start.
    const std::size_t k = std::min(n, block_.size() - at);
    std::memcpy(out, block_.data() + at, k);
    out += k;
    offset += k;
    n -= k;
  }
}

Bytes Pattern::make(std::uint64_t offset, std::size_t n) const {
  Bytes b(n);
  fill(offset, b.data(), n);
  return b;
}

bool Pattern::matches(std::uint64_t offset, const std::uint8_t* in, std::size_t n) const {
  while (n > 0) {
    const std::size_t at = static_cast<std::size_t>(offset % block_.size());
    const std::size_t k = std::min(n, block_.size() - at);
    if (std::memcmp(in, block_.data() + at, k) != 0) return false;
    in += k;
    offset += k;
    n -= k;
  }
  return true;
}

std::string base64Url(const Bytes& in) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : in) {
    // Old bits are never cleared. They shift out at the top, and the mask with 63 hides those
    // already written.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(abc[(acc >> bits) & 63]);
    }
  }
  // The 2 or 4 bits left over are filled up with zeros and no padding sign follows: the single
  // byte 0xff becomes "_w".
  if (bits > 0) out.push_back(abc[(acc << (6 - bits)) & 63]);
  return out;
}

std::array<std::uint8_t, 16> uuidBytes(const std::string& text) {
  std::array<std::uint8_t, 16> out{};
  std::size_t k = 0;
  // Text that is too short leaves the remaining bytes zero; digits after the sixteenth byte are
  // ignored.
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

Bytes vlessRequest(const std::string& uid, const std::string& host, std::uint16_t port, const std::string& net,
                   const Bytes& payload, std::uint8_t version) {
  if (net != "tcp" && net != "udp") throw std::invalid_argument("network must be tcp or udp: " + net);
  Bytes r{version};
  const auto id = uuidBytes(uid);
  r.insert(r.end(), id.begin(), id.end());
  r.insert(r.end(), {0x00, static_cast<std::uint8_t>(net == "tcp" ? 0x01 : 0x02),
                     static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)});
  std::uint8_t v4[4], v6[16];
  // Numeric forms are tried first, and whatever parses as neither goes out as a name. The type
  // codes differ from SOCKS5: here a name is 2 and IPv6 is 3.
  if (::inet_pton(AF_INET, host.c_str(), v4) == 1) {
    r.push_back(0x01);
    r.insert(r.end(), v4, v4 + 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    r.push_back(0x03);
    r.insert(r.end(), v6, v6 + 16);
  } else {
    r.insert(r.end(), {0x02, static_cast<std::uint8_t>(host.size())});
    r.insert(r.end(), host.begin(), host.end());
  }
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

Bytes udpFrame(const Bytes& packet) {
  Bytes f(2 + packet.size());
  // The length goes high byte first, so 12 bytes get the prefix 00 0c and an empty packet is just
  // 00 00.
  f[0] = static_cast<std::uint8_t>(packet.size() >> 8);
  f[1] = static_cast<std::uint8_t>(packet.size() & 0xff);
  std::copy(packet.begin(), packet.end(), f.begin() + 2);
  return f;
}

}  // namespace ferry::test
