/*
 * Decodes one multiplexing frame from the front of a byte buffer and encodes frames in the other
 * direction. The reader checks the metadata length and the status, hands the address part to
 * readAddress, and moves the finished frame to the caller only when the whole of it has arrived.
 * On the writing side appendFrame takes its head from writeHead, while appendNewFrame lays out its
 * own metadata; both leave the address bytes to writeAddress. Nothing is kept between calls, so a
 * caller short of bytes parses again from the frame's start.
 */
#include "schema/mux.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "schema/vless.hpp"

namespace ferry::mux {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Keeps only the low 16 bits, so callers cap data lengths at 0xffff before they get here.
void putBe16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xff);
}

// Port, address type and address at the start of `m`; returns the bytes read, 0 on a fault
// (with `error` set).
std::size_t readAddress(std::span<const std::uint8_t> m, Address& a, std::string& error) {
  if (m.size() < 4) {
    error = "mux: address cut short";
    return 0;
  }
  a.port = be16(m.data());
  a.type = m[2];
  switch (a.type) {
    case kAddrIPv4:
      if (m.size() < 7) break;
      std::memcpy(a.ip.data(), m.data() + 3, 4);
      return 7;
    case kAddrDomain: {
      // The length byte excludes itself and the three bytes before it: the name "ab" has l = 2 and
      // takes 4 + 2 = 6 bytes. An empty name is refused, so a successful read never returns 0.
      const std::size_t l = m[3];
      if (l == 0) {
        error = "mux: empty domain name";
        return 0;
      }
      if (m.size() < 4 + l) break;
      a.domain.assign(reinterpret_cast<const char*>(m.data() + 4), l);
      return 4 + l;
    }
    case kAddrIPv6:
      if (m.size() < 19) break;
      std::memcpy(a.ip.data(), m.data() + 3, 16);
      return 19;
    default:
      error = fmt::format("mux: unknown address type {}", a.type);
      return 0;
  }
  error = "mux: address cut short";
  return 0;
}

// `out` needs room for up to 4 + 255 = 259 bytes. A type other than the two IP ones is written as
// a domain, with the name cut to 255 bytes so that its length fits the single length byte.
std::size_t writeAddress(std::uint8_t* out, const Address& a) {
  putBe16(out, a.port);
  out[2] = a.type;
  switch (a.type) {
    case kAddrIPv4:
      std::memcpy(out + 3, a.ip.data(), 4);
      return 7;
    case kAddrIPv6:
      std::memcpy(out + 3, a.ip.data(), 16);
      return 19;
    default: {
      const std::size_t l = std::min<std::size_t>(a.domain.size(), 255);
      out[2] = kAddrDomain;
      out[3] = static_cast<std::uint8_t>(l);
      std::memcpy(out + 4, a.domain.data(), l);
      return 4 + l;
    }
  }
}

}  // namespace

std::string Address::host() const {
  switch (type) {
    case kAddrIPv4: return IPv4Text(std::span<const std::uint8_t, 4>(ip.data(), 4));
    // An IPv4-mapped address comes out as dotted IPv4 too, so two addresses that compare unequal
    // can give the same text.
    case kAddrIPv6: return IPv6Text(std::span<const std::uint8_t, 16>(ip.data(), 16));
    default: return domain;
  }
}

// `out` is assigned only with kFrame; in the other states it keeps its old value. The frame's data
// is a view, so the bytes behind `in` must outlive it. Example: 4 bytes of metadata and 3 of data
// give consumed = 2 + 4 + 2 + 3 = 11.
ParseResult parseFrame(std::span<const std::uint8_t> in, Frame& out) {
  ParseResult r;
  if (in.size() < 2) return r;
  const std::size_t metaLen = be16(in.data());
  if (metaLen > kMaxMetadata) {
    r.state = Parsed::kBad;
    r.error = fmt::format("mux: metadata length {} over {}", metaLen, kMaxMetadata);
    return r;
  }
  // Session ID, status and option take 4 bytes, so the reads of m[0] to m[3] below rely on this
  // bound.
  if (metaLen < 4) {
    r.state = Parsed::kBad;
    r.error = fmt::format("mux: metadata length {} under 4", metaLen);
    return r;
  }
  // The status decides before the rest has come: a broken stream is found at its first bad byte.
  if (in.size() >= 5) {
    const std::uint8_t status = in[4];
    if (status < kNew || status > kKeepAlive) {
      r.state = Parsed::kBad;
      r.error = fmt::format("mux: unknown status {}", status);
      return r;
    }
  }
  if (in.size() < 2 + metaLen) return r;
  const std::span<const std::uint8_t> m = in.subspan(2, metaLen);

  Frame f;
  f.id = be16(m.data());
  f.status = m[2];
  f.option = m[3];
  // A Keep frame may end after its option byte, hence the size test before m[4]. With another
  // network value there, the extra metadata is skipped and the network stays kNetNone.
  const bool withAddress = f.status == kNew || (f.status == kKeep && m.size() > 4 && m[4] == kNetUdp);
  if (withAddress) {
    // Session ID, status, option, network, port and address type make 8 bytes before the address
    // itself.
    if (m.size() < 8) {
      r.state = Parsed::kBad;
      r.error = fmt::format("mux: metadata length {} too short for its frame", metaLen);
      return r;
    }
    f.network = m[4];
    if (f.network != kNetTcp && f.network != kNetUdp) {
      r.state = Parsed::kBad;
      r.error = fmt::format("mux: unknown network {}", f.network);
      return r;
    }
    // The metadata is complete at this point, so an address that runs past its end is a fault and
    // not a reason to wait for more bytes.
    const std::size_t n = readAddress(m.subspan(5), f.target, r.error);
    if (n == 0) {
      r.state = Parsed::kBad;
      return r;
    }
    const std::span<const std::uint8_t> rest = m.subspan(5 + n);
    // The global ID counts only together with the Data option, which is why appendNewFrame sets
    // that option whenever it writes one. Other bytes left after the address are ignored.
    if (f.status == kNew && f.network == kNetUdp && f.hasData() && rest.size() >= 8) {
      f.hasGlobalId = true;
      std::memcpy(f.globalId.data(), rest.data(), 8);
    }
  }

  std::size_t at = 2 + metaLen;
  if (f.hasData()) {
    if (in.size() < at + 2) return r;
    const std::size_t dataLen = be16(in.data() + at);
    if (in.size() < at + 2 + dataLen) return r;
    f.data = in.subspan(at + 2, dataLen);
    at += 2 + dataLen;
  }
  out = std::move(f);
  r.state = Parsed::kFrame;
  r.consumed = at;
  return r;
}

std::size_t writeHead(std::uint8_t* out, std::uint16_t id, std::uint8_t status, std::uint8_t option,
                      const Address* udpAddr, std::size_t dataLen) {
  // The first two bytes are left open for the metadata length, known only after the address is
  // written. Without an address n reaches 6 and the length is 4; with an IPv4 one it is 4 + 1 + 7
  // = 12.
  std::size_t n = 2;
  putBe16(out + n, id);
  out[n + 2] = status;
  out[n + 3] = option;
  n += 4;
  if (udpAddr != nullptr) {
    out[n++] = kNetUdp;
    n += writeAddress(out + n, *udpAddr);
  }
  putBe16(out, n - 2);
  // The option byte alone decides whether a length field follows, whatever dataLen says.
  if (option & kOptData) {
    putBe16(out + n, std::min<std::size_t>(dataLen, 0xffff));
    n += 2;
  }
  return n;
}

void appendFrame(std::vector<std::uint8_t>& out, std::uint16_t id, std::uint8_t status, std::uint8_t option,
                 const Address* udpAddr, std::span<const std::uint8_t> data) {
  // Data that is present forces the option on, but a caller's own kOptData stays with empty data
  // and yields a length field of 0.
  if (!data.empty()) option |= kOptData;
  data = data.first(std::min<std::size_t>(data.size(), 0xffff));
  std::array<std::uint8_t, kMaxBuiltHead> head;
  const std::size_t n = writeHead(head.data(), id, status, option, udpAddr, data.size());
  out.insert(out.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n));
  if (option & kOptData) out.insert(out.end(), data.begin(), data.end());
}

void appendNewFrame(std::vector<std::uint8_t>& out, std::uint16_t id, std::uint8_t network, const Address& target,
                    const std::array<std::uint8_t, 8>* globalId, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 2 + 5 + 3 + 1 + 255 + 8> meta;
  std::size_t n = 2;
  putBe16(meta.data() + n, id);
  meta[n + 2] = kNew;
  meta[n + 3] = static_cast<std::uint8_t>(data.empty() && globalId == nullptr ? 0 : kOptData);
  meta[n + 4] = network;
  n += 5;
  n += writeAddress(meta.data() + n, target);
  if (globalId != nullptr) {
    std::memcpy(meta.data() + n, globalId->data(), 8);
    n += 8;
  }
  putBe16(meta.data(), n - 2);
  out.insert(out.end(), meta.begin(), meta.begin() + static_cast<std::ptrdiff_t>(n));
  // Index 5 is the option byte stored above. With a global ID and no data, a data length of 0 is
  // still written, as the option promises.
  if (meta[5] & kOptData) {
    data = data.first(std::min<std::size_t>(data.size(), 0xffff));
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(data.size() >> 8),
                                 static_cast<std::uint8_t>(data.size() & 0xff)};
    out.insert(out.end(), len, len + 2);
    out.insert(out.end(), data.begin(), data.end());
  }
}

// Bytes of `ip` past an IPv4 address stay zero, as they do in a parsed frame, so the two compare
// equal.
Address addressOf(const std::string& host, std::uint16_t port) {
  Address a;
  a.port = port;
  if (::inet_pton(AF_INET, host.c_str(), a.ip.data()) == 1) {
    a.type = kAddrIPv4;
  } else if (::inet_pton(AF_INET6, host.c_str(), a.ip.data()) == 1) {
    a.type = kAddrIPv6;
  } else {
    a.type = kAddrDomain;
    a.domain = host.substr(0, 255);
  }
  return a;
}

}  // namespace ferry::mux
