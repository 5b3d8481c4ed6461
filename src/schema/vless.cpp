/*
 * Translates between VLESS request bytes and ProtoVLESS records, and between raw addresses or
 * UUIDs and their text. VLESSParse walks the header by offset and leaves the payload as a view
 * into the input, whereas MakeVless builds a record that owns a copy of its payload. Going out,
 * AppendHeader chooses the address form from the host text through classifyHost, and DataHeader
 * adds the payload behind it. UDP packets travel as length-prefixed bodies, which
 * appendVlessUdpFrame writes and DataUdp joins again.
 */
#include "schema/vless.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/net_text.hpp"

namespace ferry {
namespace {

constexpr std::uint8_t kCmdTcp = 1;
constexpr std::uint8_t kCmdUdp = 2;
constexpr std::uint8_t kAddrIPv4 = 1;
constexpr std::uint8_t kAddrDomain = 2;
constexpr std::uint8_t kAddrIPv6 = 3;

constexpr char kHex[] = "0123456789abcdef";

bool isIPv4Mapped(std::span<const std::uint8_t, 16> b) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), prefix, sizeof prefix) == 0;
}

// How DataHeader encodes a host: an IP address text (dotted IPv4 or IPv6 without a zone) as its
// bytes, anything else as a name. inet_pton stops at a NUL, so a text holding one is a name.
struct HostAddress {
  std::uint8_t type = kAddrDomain;
  std::uint8_t bytes[16] = {};
};

// 45 characters is the longest IPv6 text, the form with a dotted IPv4 tail, so longer hosts are
// names without a call to inet_pton.
HostAddress classifyHost(const std::string& host) {
  HostAddress a;
  if (host.empty() || host.size() > 45 || host.find('\0') != std::string::npos) return a;
  if (::inet_pton(AF_INET, host.c_str(), a.bytes) == 1) {
    a.type = kAddrIPv4;
    return a;
  }
  std::uint8_t v6[16];
  if (host.find(':') != std::string::npos && ::inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    if (isIPv4Mapped(std::span<const std::uint8_t, 16>(v6, 16))) {
      a.type = kAddrIPv4;
      std::memcpy(a.bytes, v6 + 12, 4);
    } else {
      a.type = kAddrIPv6;
      std::memcpy(a.bytes, v6, 16);
    }
  }
  return a;
}

}  // namespace

// Written by hand: this runs for every IPv4 session, and a general formatter costs several
// times more than the digits themselves.
std::string IPv4Text(std::span<const std::uint8_t, 4> b) {
  char buf[15];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    const unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    // The test is on the whole value, so an inner zero is kept: 105 gives '1', '0', '5', while 7
    // gives a single digit.
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return std::string(buf, static_cast<std::size_t>(p - buf));
}

// RFC 5952: lower-case hex without leading zeros, the longest run (first on a tie) of two or
// more zero groups as "::". Unlike inet_ntop it never writes the deprecated "::a.b.c.d" form.
std::string IPv6Text(std::span<const std::uint8_t, 16> b) {
  if (isIPv4Mapped(b)) return IPv4Text(b.subspan<12, 4>());
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = readBE16(b.data() + 2 * i);
  // Finds the longest run of zero groups. The strict comparison below keeps the first of equal
  // runs: 2001:db8:0:0:1:0:0:1 has runs of two at groups 2 and 5, and the text is
  // "2001:db8::1:0:0:1".
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0"; with bestAt at -1 the loop below never reaches the "::"
  // branch.
  if (bestLen < 2) bestAt = -1;
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      // One less than the run, because the loop's own ++i takes the last step.
      i += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there, so the next group adds none.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (g[i] >> shift) & 15;
      // Skips leading zeros until the first digit, yet always writes the last nibble, so 0x0db8
      // gives "db8" and a zero group gives "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
  }
  return out;
}

std::string UUIDText(const boost::uuids::uuid& id) {
  // The dashes are in place from the start; the loop only steps over them, at positions 8, 13, 18
  // and 23.
  std::string out(36, '-');
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;
    out[pos++] = kHex[id.data[i] >> 4];
    out[pos++] = kHex[id.data[i] & 15];
  }
  return out;
}

Result<boost::uuids::uuid> ParseUUID(std::string_view text) {
  // 32 digits and 4 dashes. This exact length also bounds the reads of text[pos] and text[pos + 1]
  // below, which have no check of their own.
  if (text.size() != 36) return Error(fmt::format("invalid UUID length: {}", text.size()));
  boost::uuids::uuid id{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[pos] != '-') return Error("invalid UUID format");
      ++pos;
    }
    int hi = hexValue(text[pos]);
    int lo = hexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return Error("invalid UUID format");
    id.data[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return id;
}

// The record's Version is taken as it comes, for ResponseHeader to repeat, and add-on bytes are
// skipped unread. The user ID is only copied here, not compared with known users.
Result<ProtoVLESS> VLESSParse(std::span<const std::uint8_t> buf) {
  const std::size_t n = buf.size();
  // Shortest request without add-ons: 22 bytes up to the address type, a name length and a
  // one-byte name.
  if (n < 24) return Error("invalid payload length");
  ProtoVLESS p;
  p.Version = buf[0];
  std::memcpy(p.UserID.data, buf.data() + 1, 16);
  // Add-on length: each later offset moves by m. The command is at 18 + m, the port at 19 + m, the
  // address type at 21 + m and the address at 22 + m.
  const std::size_t m = buf[17];

  // With add-ons the fixed fields can lie past the end of a buffer that passed the 24-byte test.
  if (n <= 18 + m) return Error("invalid header length");
  const std::uint8_t cmd = buf[18 + m];
  if (cmd == kCmdTcp) {
    p.DstProtocol = "tcp";
  } else if (cmd == kCmdUdp) {
    p.DstProtocol = "udp";
  } else {
    return Error(fmt::format("command {} is not supported, command 01-tcp, 02-udp, 03-mux", cmd));
  }
  if (n < 22 + m) return Error("invalid header length");
  p.dstPort = readBE16(buf.data() + 19 + m);
  const std::uint8_t addrType = buf[21 + m];

  std::size_t payloadAt = 0;
  switch (addrType) {
    case kAddrIPv4:
      payloadAt = 26 + m;
      if (n < payloadAt) return Error("invalid IPv4 address length");
      p.dstHost = IPv4Text(buf.subspan(22 + m).first<4>());
      p.dstHostType = "ipv4";
      break;
    case kAddrDomain: {
      if (n < 23 + m) return Error("invalid header length");
      const std::size_t l = buf[22 + m];
      // Without add-ons, an 11-byte name puts the payload at 23 + 0 + 11 = 34.
      payloadAt = 23 + m + l;
      if (n < payloadAt) return Error("invalid domain address length");
      p.dstHost.assign(reinterpret_cast<const char*>(buf.data() + 23 + m), l);
      p.dstHostType = "domain";
      break;
    }
    case kAddrIPv6:
      payloadAt = 38 + m;
      if (n < payloadAt) return Error("invalid IPv6 address length");
      p.dstHost = IPv6Text(buf.subspan(22 + m).first<16>());
      p.dstHostType = "ipv6";
      break;
    default:
      return Error(fmt::format("addressType {} is not supported", addrType));
  }
  // A request that ends with its address gives an empty payload, not an error.
  p.payload = buf.subspan(payloadAt);
  return p;
}

// Only the protocol and the user ID are checked here; a host that is empty or too long is reported
// later by AppendHeader.
Result<ProtoVLESS> MakeVless(std::string_view userID, std::string_view dstHost,
                             std::uint16_t dstPort, std::string_view tcpOrUdp,
                             std::span<const std::uint8_t> payload) {
  if (tcpOrUdp != "tcp" && tcpOrUdp != "udp") return Error("tcpOrUdp must be tcp or udp");
  auto id = ParseUUID(userID);
  if (!id) return id.error();
  ProtoVLESS p;
  p.UserID = *id;
  p.DstProtocol = std::string(tcpOrUdp);
  p.dstHost = std::string(dstHost);
  p.dstPort = dstPort;
  p.Version = 0;
  if (!payload.empty()) {
    // The span points into the shared vector, not into the record, so returning the record by
    // value does not move the bytes.
    p.owned_ = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
    p.payload = std::span<const std::uint8_t>(*p.owned_);
  }
  return p;
}

// The checks come before the first push_back, which is what leaves `out` untouched on an error.
// dstHostType is not consulted: a name that reads as an IP address goes out in the address form.
Error ProtoVLESS::AppendHeader(std::vector<std::uint8_t>& out) const {
  std::uint8_t cmd;
  if (DstProtocol == "tcp") {
    cmd = kCmdTcp;
  } else if (DstProtocol == "udp") {
    cmd = kCmdUdp;
  } else {
    return Error("unsupported protocol");
  }
  const HostAddress addr = classifyHost(dstHost);
  if (addr.type == kAddrDomain && dstHost.empty()) return Error("empty domain name");
  if (addr.type == kAddrDomain && dstHost.size() > 255) {
    return Error(fmt::format("domain name of {} bytes is too long, at most 255", dstHost.size()));
  }
  out.push_back(Version);
  out.insert(out.end(), UserID.begin(), UserID.end());
  // Add-on length of zero, so the command follows at once.
  out.push_back(0);
  out.push_back(cmd);
  out.push_back(static_cast<std::uint8_t>(dstPort >> 8));
  out.push_back(static_cast<std::uint8_t>(dstPort & 0xff));
  out.push_back(addr.type);
  switch (addr.type) {
    case kAddrIPv4: out.insert(out.end(), addr.bytes, addr.bytes + 4); break;
    case kAddrIPv6: out.insert(out.end(), addr.bytes, addr.bytes + 16); break;
    default:
      out.push_back(static_cast<std::uint8_t>(dstHost.size()));
      out.insert(out.end(), dstHost.begin(), dstHost.end());
  }
  return {};
}

Result<std::vector<std::uint8_t>> ProtoVLESS::DataHeader() const {
  std::vector<std::uint8_t> out;
  // Only an estimate: "::1" counts as 3 characters here but is sent as 16 bytes, and the vector
  // then grows if it has to.
  out.reserve(22 + 1 + std::min<std::size_t>(dstHost.size(), 255) + payload.size());
  if (Error e = AppendHeader(out)) return e;
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The bytes 00 02 61 62 00 01 63 give the three bytes 61 62 63. A packet of length 0 adds nothing
// and moves on by 2. A fault in a later packet discards the bodies joined before it.
Result<std::vector<std::uint8_t>> ProtoVLESS::DataUdp() const {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    if (payload.size() - pos < 2) return Error("Incomplete length buffer");
    const std::size_t l = readBE16(payload.data() + pos);
    // The test above guarantees at least 2 bytes, so this subtraction cannot wrap.
    if (payload.size() - pos - 2 < l) return Error("Incomplete UDP packet");
    out.insert(out.end(), payload.begin() + pos + 2, payload.begin() + pos + 2 + l);
    pos += 2 + l;
  }
  return out;
}

std::string ProtoVLESS::HostPort() const { return joinHostPort(dstHost, dstPort); }

std::string ProtoVLESS::UUID() const { return UUIDText(UserID); }

// An empty packet still writes its two length bytes. `packet` must not point into `out`, whose
// storage may move as it grows.
void appendVlessUdpFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> packet) {
  const std::size_t l = std::min<std::size_t>(packet.size(), 0xffff);
  out.push_back(static_cast<std::uint8_t>(l >> 8));
  out.push_back(static_cast<std::uint8_t>(l & 0xff));
  out.insert(out.end(), packet.begin(), packet.begin() + l);
}

std::vector<std::uint8_t> vlessUdpDataMake(std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + std::min<std::size_t>(packet.size(), 0xffff));
  appendVlessUdpFrame(out, packet);
  return out;
}

}  // namespace ferry
