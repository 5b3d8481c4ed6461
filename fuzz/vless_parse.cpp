// VLESSParse and the header builder. Every input is read twice: as a request header (whatever
// parses must build again, and the built header must parse to the same record), and as the
// parameters of a record made by MakeVless (whatever the builder builds must parse).
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "entries.hpp"
#include "schema/vless.hpp"

namespace ferry::fuzz {
namespace {

// The address a host text names, IPv4-mapped IPv6 taken as IPv4; empty for a name.
std::optional<boost::asio::ip::address> addressOf(const std::string& host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
  }
  return a;
}

// The same destination: the same text, or two texts of one IP address.
bool sameDestination(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto x = addressOf(a);
  auto y = addressOf(b);
  return x && y && *x == *y;
}

bool samePayload(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The address texts against the C library's: IPv4 always; IPv6 except the two forms where
// inet_ntop writes an embedded IPv4 ("::a.b.c.d" and "::ffff:a.b.c.d"), which ferry never does.
void checkAddressText(const ProtoVLESS& p, Input in, std::size_t addOns) {
  char text[INET6_ADDRSTRLEN];
  const std::uint8_t* raw = in.data() + 22 + addOns;
  if (p.dstHostType == "ipv4") {
    ::inet_ntop(AF_INET, raw, text, sizeof text);
    FUZZ_CHECK(p.dstHost == text, "IPv4 text {} against {}", p.dstHost, text);
  } else if (p.dstHostType == "ipv6") {
    static constexpr std::uint8_t zeros[10] = {};
    const bool embedsV4 = std::memcmp(raw, zeros, 10) == 0 &&
                          ((raw[10] == 0 && raw[11] == 0 && (raw[12] | raw[13]) != 0) ||
                           (raw[10] == 0xff && raw[11] == 0xff));
    if (embedsV4) return;
    ::inet_ntop(AF_INET6, raw, text, sizeof text);
    FUZZ_CHECK(p.dstHost == text, "IPv6 text {} against {} for {}", p.dstHost, text, hexOf({raw, 16}));
  }
}

void parseThenBuild(Input in) {
  Result<ProtoVLESS> first = VLESSParse(in);
  if (!first) {
    FUZZ_CHECK(!first.error().message().empty(), "a refusal without a reason");
    return;
  }
  const ProtoVLESS& r1 = *first;
  FUZZ_CHECK(r1.DstProtocol == "tcp" || r1.DstProtocol == "udp", "protocol {}", r1.DstProtocol);
  FUZZ_CHECK(r1.dstHostType == "ipv4" || r1.dstHostType == "ipv6" || r1.dstHostType == "domain",
             "host type {}", r1.dstHostType);
  // The first data is the tail of the buffer, whatever the header's length.
  FUZZ_CHECK(r1.payload.data() + r1.payload.size() == in.data() + in.size() && r1.payload.data() >= in.data() + 23,
             "payload view outside the input");
  checkAddressText(r1, in, in[17]);
  FUZZ_CHECK(r1.Version == in[0], "version {} from byte {}", r1.Version, in[0]);
  FUZZ_CHECK(ParseUUID(r1.UUID()).ok() && ParseUUID(r1.UUID()).value() == r1.UserID, "UUID text {}", r1.UUID());
  const std::string hostPort = r1.HostPort();
  const std::string wantHostPort = r1.dstHost.find(':') != std::string::npos
                                       ? fmt::format("[{}]:{}", r1.dstHost, r1.dstPort)
                                       : fmt::format("{}:{}", r1.dstHost, r1.dstPort);
  FUZZ_CHECK(hostPort == wantHostPort, "HostPort {}", hostPort);
  const auto answer = r1.ResponseHeader();
  FUZZ_CHECK(answer[0] == r1.Version && answer[1] == 0, "response header");

  Result<std::vector<std::uint8_t>> built = r1.DataHeader();
  if (r1.dstHostType == "domain" && r1.dstHost.empty()) {
    // The node refuses an empty name before any dial, and the builder never writes one.
    FUZZ_CHECK(!built.ok() && built.error().message() == "empty domain name", "an empty name was built");
    return;
  }
  FUZZ_CHECK(built.ok(), "the builder refused a parsed record: {}", built.error().message());
  Result<ProtoVLESS> second = VLESSParse(*built);
  FUZZ_CHECK(second.ok(), "a built header does not parse: {} ({})", second.error().message(), hexOf(*built));
  const ProtoVLESS& r2 = *second;
  FUZZ_CHECK(r2.UserID == r1.UserID && r2.Version == r1.Version && r2.DstProtocol == r1.DstProtocol &&
                 r2.dstPort == r1.dstPort,
             "fixed fields changed in the round trip: {} {} {} against {} {} {}", r2.UUID(), r2.DstProtocol,
             r2.dstPort, r1.UUID(), r1.DstProtocol, r1.dstPort);
  FUZZ_CHECK(samePayload(r1.payload, r2.payload), "payload changed: {} bytes against {}", r2.payload.size(),
             r1.payload.size());
  FUZZ_CHECK(sameDestination(r1.dstHost, r2.dstHost), "destination {} became {}", r1.dstHost, r2.dstHost);
  // Only a name may change its type, and only into the address it spells.
  FUZZ_CHECK(r2.dstHostType == r1.dstHostType || r1.dstHostType == "domain" ||
                 (r1.dstHostType == "ipv6" && r2.dstHostType == "ipv4"),
             "host type {} became {}", r1.dstHostType, r2.dstHostType);
  Result<std::vector<std::uint8_t>> again = r2.DataHeader();
  FUZZ_CHECK(again.ok() && *again == *built, "building is not a fixed point for {}", hexOf(*built));
}

// MakeVless from the input: 16 bytes of user ID, a flags byte (bit 0 udp, bit 1 upper-case ID
// text, bit 2 a host longer than the header can carry), the port, the host length, the host,
// and the rest as payload.
void buildThenParse(Input in) {
  Reader r(in);
  boost::uuids::uuid id{};
  Input idBytes = r.bytes(16);
  std::copy(idBytes.begin(), idBytes.end(), id.data);
  const std::uint8_t flags = r.byte();
  const std::uint16_t port = r.u16();
  std::size_t hostLen = r.byte();
  if (flags & 4) hostLen += 256;
  Input hostBytes = r.bytes(hostLen);
  const std::string host(hostBytes.begin(), hostBytes.end());
  Input payload = r.rest();

  std::string idText = UUIDText(id);
  if (flags & 2) std::transform(idText.begin(), idText.end(), idText.begin(), ::toupper);
  const std::string protocol = (flags & 1) ? "udp" : "tcp";
  Result<ProtoVLESS> made = MakeVless(idText, host, port, protocol, payload);
  FUZZ_CHECK(made.ok(), "MakeVless refused {}: {}", idText, made.error().message());

  Result<std::vector<std::uint8_t>> built = made->DataHeader();
  if (!built) {
    // Refused: a name too long for its length byte, or an empty one (the node refuses those).
    FUZZ_CHECK(host.size() > 255 || host.empty(), "the builder refused a {}-byte host: {}", host.size(),
               built.error().message());
    return;
  }
  FUZZ_CHECK(!host.empty() && host.size() <= 255, "a {}-byte host was built", host.size());
  // Whatever the builder makes, the parser takes.
  Result<ProtoVLESS> parsed = VLESSParse(*built);
  FUZZ_CHECK(parsed.ok(), "the parser refused a built header: {} ({})", parsed.error().message(), hexOf(*built));
  FUZZ_CHECK(parsed->UserID == id && parsed->Version == 0 && parsed->DstProtocol == protocol &&
                 parsed->dstPort == port,
             "fixed fields changed: {} {} {}", parsed->UUID(), parsed->DstProtocol, parsed->dstPort);
  FUZZ_CHECK(samePayload(parsed->payload, payload), "payload changed");
  FUZZ_CHECK(sameDestination(host, parsed->dstHost), "host {} came back as {}", hexOf(hostBytes), parsed->dstHost);
  if (parsed->dstHostType == "domain") FUZZ_CHECK(parsed->dstHost == host, "a name changed");
  // The header part of the built bytes, appended alone, is the same.
  std::vector<std::uint8_t> header;
  FUZZ_CHECK(!made->AppendHeader(header), "AppendHeader refused what DataHeader built");
  FUZZ_CHECK(header.size() + payload.size() == built->size() &&
                 std::equal(header.begin(), header.end(), built->begin()),
             "AppendHeader and DataHeader differ");
}

void one(Input in) {
  parseThenBuild(in);
  buildThenParse(in);
}

}  // namespace

const Target kVlessParse{"vless_parse", nullptr, one};

}  // namespace ferry::fuzz
