/*
 * Turns user ids, request headers, UDP packets and early data into the bytes or text the load
 * generator sends, and generates the payload patterns it checks. The functions keep no state, so
 * they can be called in any order and from any thread. Invalid ids and names that are too long
 * come back as nullopt; the other functions cannot report a failure.
 */
#include "wire.hpp"

#include <boost/asio/ip/address.hpp>

namespace ferry::loadgen {
namespace {

// Returns -1 for anything but a hex digit, which no digit yields, so callers need only test the
// sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendBigEndian16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

}  // namespace

std::optional<UserId> parseUserId(std::string_view text) {
  // The fixed length keeps text[i + 1] below in range. Every group between hyphens has an even
  // number of digits, so pairs never straddle a hyphen, and the 32 digits fill exactly 16 bytes.
  if (text.size() != 36) return std::nullopt;
  UserId id{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return id;
}

std::optional<Bytes> vlessRequest(const UserId& id, Command command, std::string_view host,
                                  std::uint16_t port, std::span<const std::uint8_t> payload) {
  Bytes out;
  // An upper bound for every address form, with 16 for an IPv6 address, so the vector does not
  // grow while being filled.
  out.reserve(1 + 16 + 1 + 1 + 2 + 1 + 1 + host.size() + 16 + payload.size());
  out.push_back(0);  // version
  out.insert(out.end(), id.begin(), id.end());
  out.push_back(0);  // no add-ons
  out.push_back(static_cast<std::uint8_t>(command));
  appendBigEndian16(out, port);

  boost::system::error_code ec;
  // Only parses text and does no name lookup; an error means the host is sent as a domain name.
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec && addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  if (!ec && addr.is_v4()) {
    out.push_back(1);
    auto b = addr.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (!ec && addr.is_v6() && addr.to_v6().scope_id() == 0) {
    // The 16 address bytes have no room for a scope, so an address such as fe80::1%2 takes the
    // name branch instead.
    out.push_back(3);
    auto b = addr.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // Checked only here, since IP addresses go out in binary and need no length byte.
    if (host.size() > 255) return std::nullopt;
    out.push_back(2);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void appendUdpFrame(Bytes& out, std::span<const std::uint8_t> packet) {
  // The cast keeps the low 16 bits, so the caller must respect the 65535 limit: 65536 would be
  // announced as 0.
  appendBigEndian16(out, static_cast<std::uint16_t>(packet.size()));
  out.insert(out.end(), packet.begin(), packet.end());
}

std::string base64UrlNoPad(std::span<const std::uint8_t> data) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters per three bytes, rounded up: 1 byte gives 2, 2 give 3, 4 give 6.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the last padded with zero bits: 'f' is 0x66, which splits
    // into 25 and 32, giving "Zg".
    std::uint32_t v = data[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

void fillPattern(std::span<std::uint8_t> out, std::uint64_t seq) {
  // The sequence number itself first, so a misdelivered reply can be traced to its sender;
  // then xorshift over it: cheap, and every position depends on seq.
  std::size_t i = 0;
  for (; i < out.size() && i < 8; ++i) out[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  // The multiplication spreads neighbouring numbers apart. The + 1 keeps seq 0 from starting at
  // zero, where xorshift would stay zero.
  std::uint64_t x = seq * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out.subspan(i)) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
}

std::uint64_t patternSeq(std::span<const std::uint8_t> in) {
  std::uint64_t seq = 0;
  // Undoes the first loop of fillPattern: bytes 0 0 0 0 0 0 1 44 give 300.
  for (std::size_t i = 0; i < 8 && i < in.size(); ++i) seq = (seq << 8) | in[i];
  return seq;
}

}  // namespace ferry::loadgen
