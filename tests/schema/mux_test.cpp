// The Mux.Cool / XUDP frame codec, against frames written out byte by byte from the format's
// public description: what each parses to, what each cut short gives, what breaks a stream, and
// the frames the node writes.
#include "schema/mux.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "schema/vless.hpp"

namespace ferry::mux {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

struct GoodFrame {
  const char* name;
  const char* bytes;
  std::uint16_t id;
  std::uint8_t status;
  std::uint8_t option;
  std::uint8_t network;
  std::string host;  // empty: no address
  std::uint16_t port;
  std::optional<Bytes> globalId;
  std::string data;
};

// Written from the description: 2-byte metadata length, ID, status, option; New: network,
// port, address type, address (1 IPv4, 2 length-prefixed name, 3 IPv6); XUDP adds the 8-byte
// global ID after a UDP New frame's address and a network byte (2) plus address to Keep frames;
// with option Data a 2-byte length and the data follow the metadata.
const GoodFrame kGood[] = {
    {"XUDP New to 1.2.3.4:53, global ID, data", "0014 0000 01 01 02 0035 01 01020304 0102030405060708 0003 616263", 0,
     kNew, kOptData, kNetUdp, "1.2.3.4", 53, hex("0102030405060708"), "abc"},
    {"XUDP Keep to example.com:8443", "0014 0000 02 01 02 20fb 02 0b 6578616d706c652e636f6d 0002 6869", 0, kKeep,
     kOptData, kNetUdp, "example.com", 8443, std::nullopt, "hi"},
    {"XUDP Keep from [2001:db8::1]:443", "0018 0000 02 01 02 01bb 03 20010db8000000000000000000000001 0001 7a", 0,
     kKeep, kOptData, kNetUdp, "2001:db8::1", 443, std::nullopt, "z"},
    {"TCP New to example.com:80, no data", "0014 0005 01 00 01 0050 02 0b 6578616d706c652e636f6d", 5, kNew, 0, kNetTcp,
     "example.com", 80, std::nullopt, ""},
    {"UDP New without a global ID (Mux.Cool)", "000c 0003 01 01 02 14e9 01 7f000001 0001 71", 3, kNew, kOptData,
     kNetUdp, "127.0.0.1", 5353, std::nullopt, "q"},
    {"Keep with data, no address", "0004 0007 02 01 0002 6869", 7, kKeep, kOptData, kNetNone, "", 0, std::nullopt,
     "hi"},
    {"Keep with an empty data field", "0004 0007 02 01 0000", 7, kKeep, kOptData, kNetNone, "", 0, std::nullopt, ""},
    {"End with the error option", "0004 0005 03 02", 5, kEnd, kOptError, kNetNone, "", 0, std::nullopt, ""},
    {"KeepAlive with data to ignore", "0004 0000 04 01 0001 00", 0, kKeepAlive, kOptData, kNetNone, "", 0,
     std::nullopt, std::string(1, '\0')},
    // Keep metadata whose fifth byte is not UDP carries no address (and its extra bytes are skipped).
    {"Keep with a foreign extra byte", "0005 0009 02 00 01", 9, kKeep, 0, kNetNone, "", 0, std::nullopt, ""},
};

TEST(MuxFrame, GoodFramesParseToTheirFields) {
  for (const auto& g : kGood) {
    SCOPED_TRACE(g.name);
    const Bytes in = hex(g.bytes);
    Frame f;
    const ParseResult r = parseFrame(in, f);
    ASSERT_EQ(r.state, Parsed::kFrame) << r.error;
    EXPECT_EQ(r.consumed, in.size());
    EXPECT_EQ(f.id, g.id);
    EXPECT_EQ(f.status, g.status);
    EXPECT_EQ(f.option, g.option);
    EXPECT_EQ(f.network, g.network);
    if (!g.host.empty()) {
      EXPECT_EQ(f.target.host(), g.host);
      EXPECT_EQ(f.target.port, g.port);
    }
    EXPECT_EQ(f.hasGlobalId, g.globalId.has_value());
    if (g.globalId) {
      EXPECT_EQ(Bytes(f.globalId.begin(), f.globalId.end()), *g.globalId);
    }
    EXPECT_EQ(std::string(f.data.begin(), f.data.end()), g.data);

    // Every cut of it is the start of a frame, never a fault; a frame after it is left alone.
    for (std::size_t cut = 0; cut < in.size(); ++cut) {
      const ParseResult part = parseFrame(std::span<const std::uint8_t>(in.data(), cut), f);
      EXPECT_EQ(part.state, Parsed::kNeedMore) << "cut at " << cut << ": " << part.error;
    }
    Bytes two = in;
    two.insert(two.end(), in.begin(), in.end());
    EXPECT_EQ(parseFrame(two, f).consumed, in.size());
  }
}

TEST(MuxFrame, BrokenStreamsAreFaultsWithTheirReason) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  const Case cases[] = {
      {"0201 0000 02 00", "mux: metadata length 513 over 512"},
      {"ffff", "mux: metadata length 65535 over 512"},
      {"0003 000001", "mux: metadata length 3 under 4"},
      // A message whose last frame head was cut short, its rest lost: the next bytes are read as
      // a head, and the status byte gives it away before the rest has come.
      {"0004 0001 09", "mux: unknown status 9"},
      {"0004 0001 00 00", "mux: unknown status 0"},
      {"0004 0001 01 00", "mux: metadata length 4 too short for its frame"},
      {"0008 0001 01 00 03 0050 01 7f", "mux: unknown network 3"},
      {"0009 0001 01 00 01 0050 04 7f00", "mux: unknown address type 4"},
      {"000a 0001 01 00 01 0050 02 05 6162", "mux: address cut short"},
      {"000a 0001 01 00 01 0050 01 7f0000", "mux: address cut short"},
      {"0009 0001 01 00 01 0050 02 00 00", "mux: empty domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Bytes in = hex(c.bytes);
    Frame f;
    const ParseResult r = parseFrame(in, f);
    EXPECT_EQ(r.state, Parsed::kBad);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(MuxFrame, FramesTheNodeWritesAreByteExact) {
  struct Case {
    const char* name;
    std::uint16_t id;
    std::uint8_t status;
    std::uint8_t option;
    std::optional<Address> udp;
    std::string data;
    const char* bytes;
  };
  const Case cases[] = {
      {"Keep with data", 7, kKeep, kOptData, std::nullopt, "hi", "0004 0007 02 01 0002 6869"},
      {"End", 5, kEnd, 0, std::nullopt, "", "0004 0005 03 00"},
      {"End with the error option", 5, kEnd, kOptError, std::nullopt, "", "0004 0005 03 02"},
      {"XUDP Keep from an IPv4 source", 0, kKeep, kOptData, addressOf("10.0.0.2", 53), "ok",
       "000c 0000 02 01 02 0035 01 0a000002 0002 6f6b"},
      {"XUDP Keep from an IPv6 source", 0, kKeep, kOptData, addressOf("2001:db8::1", 443), "z",
       "0018 0000 02 01 02 01bb 03 20010db8000000000000000000000001 0001 7a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    const Address* udp = c.udp ? &*c.udp : nullptr;
    appendFrame(out, c.id, c.status, c.option, udp, Bytes(c.data.begin(), c.data.end()));
    EXPECT_EQ(out, hex(c.bytes));
    // The head alone, as the relay writes it in front of data it does not copy.
    std::array<std::uint8_t, kMaxBuiltHead> head;
    const std::size_t n = writeHead(head.data(), c.id, c.status, c.option, udp, c.data.size());
    EXPECT_EQ(Bytes(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n)),
              Bytes(out.begin(), out.end() - static_cast<std::ptrdiff_t>(c.data.size())));
  }
  // A client's New frame as tests build it is the one from the table above.
  Bytes xudpNew;
  const std::array<std::uint8_t, 8> gid{1, 2, 3, 4, 5, 6, 7, 8};
  appendNewFrame(xudpNew, 0, kNetUdp, addressOf("1.2.3.4", 53), &gid, Bytes{'a', 'b', 'c'});
  EXPECT_EQ(xudpNew, hex(kGood[0].bytes));
}

TEST(MuxFrame, RequestHeaderOfAMultiplexedSession) {
  // Version, user ID, no add-ons, command 3: the header ends there; the frames follow.
  Bytes req = hex("00 00112233445566778899aabbccddeeff 00 03");
  const Bytes frame = hex(kGood[3].bytes);
  req.insert(req.end(), frame.begin(), frame.end());
  Result<ProtoVLESS> p = VLESSParse(req, true);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->DstProtocol, "mux");
  EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), frame);
  // The header alone (a client that sends its first frame later) is a session too.
  Result<ProtoVLESS> bare = VLESSParse(std::span<const std::uint8_t>(req.data(), 19), true);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->payload.empty());
  // Without multiplexing, command 3 is refused as before.
  Result<ProtoVLESS> off = VLESSParse(req);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message(), "command 3 is not supported, command 01-tcp, 02-udp, 03-mux");
}

}  // namespace
}  // namespace ferry::mux
