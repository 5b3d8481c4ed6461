/*
 * Checks the VLESS codec in both directions against hand-built bytes, exact error texts and round
 * trips. Small helpers assemble a request header, cut it or join pieces to it, and VLESSParse then
 * has to give the expected fields or the expected message. The building side runs from MakeVless
 * through DataHeader or AppendHeader, and the result goes back through VLESSParse, so the two
 * sides must agree on the layout. A parsed record only views its input, while a record from
 * MakeVless owns its payload; buffers given to the parser are therefore kept in named variables
 * while the record is in use.
 */
#include "schema/vless.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/capture.hpp"

namespace ferry {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lower case with dashes, the form UUID() returns. The raw bytes in
// KeepsVersionUserIDAndRawDomainBytes and the upper-case text in FieldsAndOwnedPayload must both
// come back as exactly this string.
constexpr char kUid[] = "2b9e3c4a-7f10-4c2e-9d1b-0a5e6f7c8d9e";

// Goes by the length of the view, so zero bytes inside the text are kept.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string textOf(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// A request header: version 0, user ID 0x11.., `m` add-on bytes, then `rest` (command, port,
// address type, address, payload) exactly as given.
Bytes request(std::size_t m, const Bytes& rest) {
  // The part before the add-ons takes 1 + 16 + 1 = 18 bytes, so the command sits at offset 18 + m.
  // Expected payload offsets in the tables rest on this. m must stay within 0 to 255: a larger
  // value would be cut in the length byte while all m add-on bytes were still inserted.
  Bytes b{0};
  b.insert(b.end(), 16, 0x11);
  b.push_back(static_cast<std::uint8_t>(m));
  b.insert(b.end(), m, 0xaa);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// `b` without its last `n` bytes.
Bytes chop(Bytes b, std::size_t n) {
  // n must not exceed b.size(), or the unsigned subtraction wraps to a huge size.
  b.resize(b.size() - n);
  return b;
}

// The first argument is taken by value, so a shared piece such as ipv4 can be extended in one row
// and used unchanged in the next.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs fn with file descriptor `fd` pointed at a temporary file; returns what was written to it.
std::string captureFd(int fd, const std::function<void()>& fn) {
  test::FdCapture out(fd);
  fn();
  return out.take();
}

// One row of the parse table. The defaults let a row that expects an error stop after the message;
// the fields after it are compared only when error is null.
struct ParseCase {
  const char* name;
  Bytes buf;
  const char* error;  // nullptr: parses
  const char* proto = "";
  std::string host = "";
  const char* hostType = "";
  std::uint16_t port = 0;
  // Offset in buf at which the payload must begin. For IPv4 without add-ons it is 18 + 1 command +
  // 2 port + 1 type + 4 address = 26.
  std::size_t payloadAt = 0;
};

// Rows come in pairs around each limit: the shortest input that parses and the same input one byte
// shorter. With a fixed minimum of 24 bytes, an IPv4 header needs 26, an IPv6 header 38 and a name
// 23 plus its length.
TEST(VLESSParse, BoundariesAndErrors) {
  const Bytes ipv4 = {1, 0x01, 0xbb, 1, 10, 0, 0, 1};  // tcp 443 10.0.0.1
  Bytes ipv6 = {2, 0, 53, 3};                           // udp 53, then 16 address bytes
  const Bytes v6addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ipv6.insert(ipv6.end(), v6addr.begin(), v6addr.end());
  const Bytes mapped = concat({1, 0, 80, 3}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1});
  // Port bytes 0x1f 0x90 are 8080, high byte first; 11 is the length of the name. The header ends
  // at 18 + 5 + 11 = 34.
  const Bytes domain = concat({1, 0x1f, 0x90, 2, 11}, bytesOf("example.com"));
  // 255 is the longest name a one-byte length can announce.
  Bytes longName = {1, 0, 1, 2, 255};
  longName.insert(longName.end(), 255, 'n');

  const ParseCase cases[] = {
      {"23 bytes", Bytes(23, 0), "invalid payload length"},
      {"24 bytes, empty domain and 1 payload byte", request(0, {1, 0, 80, 2, 0, 'x'}), nullptr, "tcp",
       "", "domain", 80, 23},
      {"ipv4 in 24 bytes", request(0, {1, 0, 80, 1, 10, 0}), "invalid IPv4 address length"},
      {"ipv4 in 25 bytes", request(0, {1, 0, 80, 1, 10, 0, 0}), "invalid IPv4 address length"},
      {"ipv4 in 26 bytes", request(0, ipv4), nullptr, "tcp", "10.0.0.1", "ipv4", 443, 26},
      {"ipv4 with payload", request(0, concat(ipv4, bytesOf("GET"))), nullptr, "tcp", "10.0.0.1",
       "ipv4", 443, 26},
      {"ipv6 in 37 bytes", chop(request(0, ipv6), 1), "invalid IPv6 address length"},
      {"ipv6 in 38 bytes", request(0, ipv6), nullptr, "udp", "2001:db8::1", "ipv6", 53, 38},
      {"ipv4-mapped ipv6", request(0, mapped), nullptr, "tcp", "10.0.0.1", "ipv6", 80, 38},
      {"domain", request(0, concat(domain, {9})), nullptr, "tcp", "example.com", "domain", 8080, 34},
      {"domain one byte short", chop(request(0, domain), 1), "invalid domain address length"},
      {"domain of 255 bytes", request(0, longName), nullptr, "tcp", std::string(255, 'n'), "domain",
       1, 23 + 255},
      {"domain of 255 bytes one short", chop(request(0, longName), 1),
       "invalid domain address length"},
      {"command 3", request(0, {3, 0, 80, 1, 1, 2, 3, 4}),
       "command 3 is not supported, command 01-tcp, 02-udp, 03-mux"},
      {"command 0", request(0, {0, 0, 80, 1, 1, 2, 3, 4}),
       "command 0 is not supported, command 01-tcp, 02-udp, 03-mux"},
      {"command 255", request(0, {255, 0, 80, 1, 1, 2, 3, 4}),
       "command 255 is not supported, command 01-tcp, 02-udp, 03-mux"},
      {"address type 4", request(0, {1, 0, 80, 4, 1, 2, 3, 4}), "addressType 4 is not supported"},
      {"address type 0", request(0, {2, 0, 80, 0, 1, 2, 3, 4}), "addressType 0 is not supported"},
      // Add-ons push the fixed fields past the end of a buffer that passed the 24-byte test.
      {"M=10 in 24 bytes", chop(request(10, {1, 0, 80}), 7), "invalid header length"},
      {"M=6: ends right before the command", request(6, {}), "invalid header length"},
      {"M=6: command is the last byte", request(6, {1}), "invalid header length"},
      {"M=6: bad command is read before the cut", request(6, {9}),
       "command 9 is not supported, command 01-tcp, 02-udp, 03-mux"},
      {"M=4: no address type", request(4, {1, 0, 80}), "invalid header length"},
      {"M=2: no name length", request(2, {1, 0, 80, 2}), "invalid header length"},
      {"M=255 complete", request(255, concat(ipv4, {7, 7})), nullptr, "tcp", "10.0.0.1", "ipv4", 443,
       26 + 255},
      {"M=255 without the command", request(255, {}), "invalid header length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VLESSParse(c.buf);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // A failed result holds no record, so the field checks below must not be reached.
      continue;
    }
    // Has to be the fatal form: the lines below dereference r. A failure here ends the whole test,
    // so later rows are not tried.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->DstProtocol, c.proto);
    EXPECT_EQ(r->dstHostType, c.hostType);
    EXPECT_EQ(r->dstPort, c.port);
    EXPECT_EQ(r->dstHost, c.host);
    // The payload is the rest of the input itself, not a copy.
    EXPECT_EQ(r->payload.data(), c.buf.data() + c.payloadAt);
    // Together with the pointer check this pins the view to the exact tail of buf. For the row
    // with GET, 29 - 26 leaves 3 bytes.
    EXPECT_EQ(r->payload.size(), c.buf.size() - c.payloadAt);
  }
}

// Uses a version other than 0 and a name holding a zero byte, a byte that is not UTF-8 and a
// colon. The parser must pass all of them on unchanged and not judge the name.
TEST(VLESSParse, KeepsVersionUserIDAndRawDomainBytes) {
  Bytes buf = {7, 0x2b, 0x9e, 0x3c, 0x4a, 0x7f, 0x10, 0x4c, 0x2e,
               0x9d, 0x1b, 0x0a, 0x5e, 0x6f, 0x7c, 0x8d, 0x9e, 0};
  const Bytes rest = {2, 0xff, 0xff, 2, 4, 'a', 0, 0xfe, ':'};
  buf.insert(buf.end(), rest.begin(), rest.end());
  buf.push_back('p');
  auto r = VLESSParse(buf);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Version, 7);
  EXPECT_EQ(r->UUID(), kUid);
  EXPECT_EQ(r->dstPort, 65535);
  // The explicit length 4 is needed: built from the literal alone, the expected string would end
  // at the zero byte after "a".
  EXPECT_EQ(r->dstHost, std::string("a\0\xfe:", 4));
  EXPECT_EQ(textOf(r->DataTcp()), "p");
  // The answer header repeats the version of the request, followed by 0 for no add-ons.
  EXPECT_EQ(r->ResponseHeader(), (std::array<std::uint8_t, 2>{7, 0}));
}

TEST(AddressText, CanonicalForms) {
  struct Case {
    const char* want;
    Bytes bytes;
  };
  // Writes each 16-bit group high byte first, as on the wire: 0x2001 becomes 0x20, 0x01. Eight
  // groups give the 16 bytes an address needs.
  auto groups = [](std::initializer_list<std::uint16_t> g) {
    Bytes b;
    for (auto v : g) {
      b.push_back(static_cast<std::uint8_t>(v >> 8));
      b.push_back(static_cast<std::uint8_t>(v));
    }
    return b;
  };
  const Case cases[] = {
      {"::", groups({0, 0, 0, 0, 0, 0, 0, 0})},
      {"::1", groups({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", groups({1, 0, 0, 0, 0, 0, 0, 0})},
      {"2001:db8::1", groups({0x2001, 0x0db8, 0, 0, 0, 0, 0, 1})},
      {"2001:db8:0:1:1:1:1:1", groups({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1})},  // one zero group stays
      {"1:0:0:2::3", groups({1, 0, 0, 2, 0, 0, 0, 3})},                    // longest run
      {"1::2:0:0:3:4", groups({1, 0, 0, 2, 0, 0, 3, 4})},                  // first of equal runs
      {"fe80::abcd:ef01", groups({0xfe80, 0, 0, 0, 0, 0, 0xabcd, 0xef01})},
      {"::102:304", groups({0, 0, 0, 0, 0, 0, 0x0102, 0x0304})},  // no deprecated ::1.2.3.4 form
      {"::ffff:0:102:304", groups({0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304})},
      {"1000:f0:f:abc:ffff:1:0:1", groups({0x1000, 0xf0, 0xf, 0xabc, 0xffff, 1, 0, 1})},
      {"10.0.0.1", groups({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001})},  // IPv4-mapped
  };
  for (const auto& c : cases) {
    // The fixed-size span requires exactly 16 bytes, so a new row must list all eight groups.
    EXPECT_EQ(IPv6Text(std::span<const std::uint8_t, 16>(c.bytes.data(), 16)), c.want);
  }
  const std::pair<std::array<std::uint8_t, 4>, const char*> v4[] = {
      {{0, 9, 10, 255}, "0.9.10.255"}, {{99, 100, 199, 200}, "99.100.199.200"}, {{0, 0, 0, 0}, "0.0.0.0"}};
  for (const auto& [b, want] : v4) EXPECT_EQ(IPv4Text(b), want);
}

TEST(DataHeader, RoundTripsThroughParse) {
  struct Host {
    std::string text;
    std::uint8_t addrType;
    std::string parsed;  // host text after parsing
  };
  // addrType is the form the builder must choose from the text alone. Text that is not strictly an
  // address goes out as a name, such as the last row, where a check stopping at the zero byte
  // would see 1.2.3.4. The name "a" without data gives 22 + 2 = 24 bytes, exactly the least the
  // parser takes.
  const Host hosts[] = {
      {"10.0.0.1", 1, "10.0.0.1"},
      {"::ffff:10.0.0.1", 1, "10.0.0.1"},
      {"::1", 3, "::1"},
      {"2001:DB8:0:0:0:0:0:1", 3, "2001:db8::1"},
      {"a", 2, "a"},  // (an empty name is refused: see Refusals)
      {std::string(255, 'z'), 2, std::string(255, 'z')},
      {"example.com", 2, "example.com"},
      {"fe80::1%eth0", 2, "fe80::1%eth0"},  // a zone makes it a name
      {"010.0.0.1", 2, "010.0.0.1"},        // not IPv4 text
      {std::string("1.2.3.4\0x", 9), 2, std::string("1.2.3.4\0x", 9)},
  };
  const std::uint16_t ports[] = {0, 443, 65535};
  const char* protos[] = {"tcp", "udp"};
  const Bytes payloads[] = {{}, bytesOf("hello")};

  for (const auto& h : hosts) {
    for (auto port : ports) {
      for (auto proto : protos) {
        for (const auto& payload : payloads) {
          SCOPED_TRACE(::testing::Message() << h.text << " " << port << " " << proto << " "
                                            << payload.size());
          auto rec = MakeVless(kUid, h.text, port, proto, payload);
          ASSERT_TRUE(rec.ok()) << rec.error().message();
          auto wire = rec->DataHeader();
          ASSERT_TRUE(wire.ok()) << wire.error().message();
          // A name costs one length byte besides its text. The fixed 22 bytes are version 1, user
          // ID 16, add-on length 1, command 1, port 2 and address type 1. For example.com with
          // "hello" that makes 22 + 12 + 5 = 39.
          const std::size_t addrLen = h.addrType == 1 ? 4 : h.addrType == 3 ? 16 : 1 + h.text.size();
          ASSERT_EQ(wire->size(), 22 + addrLen + payload.size());
          EXPECT_EQ((*wire)[0], 0);   // version
          EXPECT_EQ((*wire)[17], 0);  // no add-ons
          EXPECT_EQ((*wire)[21], h.addrType);

          auto back = VLESSParse(*wire);
          if (wire->size() < 24) {  // empty name, no data: shorter than any header the node takes
            EXPECT_EQ(back.error().message(), "invalid payload length");
            continue;
          }
          ASSERT_TRUE(back.ok()) << back.error().message();
          EXPECT_EQ(back->UUID(), kUid);
          EXPECT_EQ(back->DstProtocol, proto);
          EXPECT_EQ(back->dstPort, port);
          // Compared with the parsed form, not the input: 2001:DB8:0:0:0:0:0:1 comes back
          // shortened and in lower case.
          EXPECT_EQ(back->dstHost, h.parsed);
          EXPECT_EQ(back->Version, 0);
          EXPECT_EQ(Bytes(back->payload.begin(), back->payload.end()), payload);
        }
      }
    }
  }
}

TEST(DataHeader, Refusals) {
  // MakeVless accepts the overlong name; the refusal comes only when the header is built, since
  // 256 does not fit the one-byte length.
  auto rec = MakeVless(kUid, std::string(256, 'z'), 443, "tcp", bytesOf("x"));
  ASSERT_TRUE(rec.ok());
  auto wire = rec->DataHeader();
  ASSERT_FALSE(wire.ok());
  EXPECT_NE(wire.error().message().find("256"), std::string::npos) << wire.error().message();

  Bytes out = {9};
  // AppendHeader returns an error value, so true means failure here. The byte already in out shows
  // that a refused header leaves the caller's buffer as it was.
  EXPECT_TRUE(rec->AppendHeader(out));
  EXPECT_EQ(out, Bytes{9}) << "nothing appended on error";

  // An empty domain would parse as a header the node must refuse: the builder refuses it first.
  auto empty = MakeVless(kUid, "", 443, "tcp", {});
  ASSERT_TRUE(empty.ok());
  ASSERT_FALSE(empty->DataHeader().ok());
  EXPECT_EQ(empty->DataHeader().error().message(), "empty domain name");

  auto other = MakeVless(kUid, "example.com", 443, "udp", {});
  ASSERT_TRUE(other.ok());
  // The field can be changed after MakeVless has checked it, so the builder has to test the
  // protocol itself.
  other->DstProtocol = "mux";
  auto bad = other->DataHeader();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unsupported protocol");
}

TEST(DataHeader, AppendHeaderLeavesRoomForData) {
  auto rec = MakeVless(kUid, "10.0.0.1", 80, "tcp", bytesOf("ignored"));
  ASSERT_TRUE(rec.ok());
  Bytes out = bytesOf("ab");
  ASSERT_FALSE(rec->AppendHeader(out));
  // The 2 bytes already there plus a 26-byte IPv4 header; the record's own payload is left out,
  // for the caller to add data behind the header.
  ASSERT_EQ(out.size(), 2u + 26u);
  const Bytes whole = rec->DataHeader().value();
  // DataHeader gives 26 + 7 = 33 bytes with "ignored" at the end. Cutting those 7 must leave the
  // same header that AppendHeader wrote.
  EXPECT_EQ(Bytes(out.begin() + 2, out.end()), chop(whole, whole.size() - 26));
}

TEST(MakeVless, Errors) {
  struct Case {
    std::string uid;
    const char* proto;
    const char* error;
  };
  // The length is tested against 36 characters, so the forms without dashes (32) and with braces
  // (38) are refused by length. The last three rows have the right length and fail on a non-hex
  // digit, a wrong separator and a dash one place too early.
  const Case cases[] = {
      {kUid, "TCP", "tcpOrUdp must be tcp or udp"},
      {kUid, "", "tcpOrUdp must be tcp or udp"},
      {kUid, "udp ", "tcpOrUdp must be tcp or udp"},
      {std::string(kUid).substr(1), "tcp", "invalid UUID length: 35"},
      {"", "tcp", "invalid UUID length: 0"},
      {"2b9e3c4a7f104c2e9d1b0a5e6f7c8d9e", "tcp", "invalid UUID length: 32"},
      {"{2b9e3c4a-7f10-4c2e-9d1b-0a5e6f7c8d9e}", "udp", "invalid UUID length: 38"},
      {"2b9e3c4a-7f10-4c2e-9d1b-0a5e6f7c8d9g", "tcp", "invalid UUID format"},
      {"2b9e3c4a+7f10-4c2e-9d1b-0a5e6f7c8d9e", "tcp", "invalid UUID format"},
      {"2b9e3c4a-7f1-04c2e-9d1b-0a5e6f7c8d9e", "tcp", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid + " " + c.proto);
    auto r = MakeVless(c.uid, "example.com", 443, c.proto, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(MakeVless, FieldsAndOwnedPayload) {
  // Declared outside the block so that the record outlives both src and the result it was copied
  // from.
  std::optional<ProtoVLESS> kept;
  {
    Bytes src = bytesOf("first data");
    auto r = MakeVless("2B9E3C4A-7F10-4C2E-9D1B-0A5E6F7C8D9E", "example.com", 8443, "udp", src);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->UUID(), kUid);
    EXPECT_EQ(r->Version, 0);
    EXPECT_EQ(r->dstHostType, "");
    // Different addresses show that the payload was copied from src, unlike a parsed record, whose
    // payload points into its input.
    EXPECT_NE(r->payload.data(), src.data());
    ProtoVLESS copy = *r;          // copies share the owned bytes
    kept = std::move(copy);
    src.assign(src.size(), 'X');   // the caller's buffer changes and goes away
  }
  EXPECT_EQ(textOf(kept->payload), "first data");
  // The payload view must still be valid after a second move and after the source object is
  // destroyed.
  ProtoVLESS moved = std::move(*kept);
  kept.reset();
  EXPECT_EQ(textOf(moved.DataTcp()), "first data");
  EXPECT_TRUE(MakeVless(kUid, "h", 1, "tcp", {})->payload.empty());
}

TEST(DataUdp, JoinsFramesOrReportsBadFraming) {
  struct Case {
    const char* name;
    Bytes payload;
    std::string want;
    std::string fault;
  };
  // Each packet is a 2-byte length, high byte first, then its body. In the last row the second
  // length is 1, 0, that is 256, with one byte behind it. A fault anywhere fails the whole
  // payload: the good packet before it is not returned.
  const Case cases[] = {
      {"two packets", concat(concat({0, 3}, bytesOf("abc")), concat({0, 1}, bytesOf("d"))), "abcd", ""},
      {"one byte", {0}, "", "Incomplete length buffer"},
      {"short body", {0, 5, 'a', 'b'}, "", "Incomplete UDP packet"},
      {"empty", {}, "", ""},
      {"zero-length packet", {0, 0}, "", ""},
      {"good packet then a stray byte", {0, 1, 'a', 7}, "", "Incomplete length buffer"},
      {"good packet then a short one", {0, 1, 'a', 1, 0, 'b'}, "", "Incomplete UDP packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable because rec views these bytes until DataUdp has read them.
    const Bytes buf = concat(request(0, {2, 0, 53, 1, 127, 0, 0, 1}), c.payload);
    auto rec = VLESSParse(buf);
    ASSERT_TRUE(rec.ok());
    // Starts empty and is filled inside the lambda, which lets the result outlive the capture.
    std::optional<Result<Bytes>> got;
    // The codec reports the fault and prints nothing: the node prints the line.
    const std::string out = captureFd(STDOUT_FILENO, [&] { got.emplace(rec->DataUdp()); });
    EXPECT_EQ(out, "");
    // Checked for good rows too: a result without a fault must give an empty message.
    EXPECT_EQ(got->error().message(), c.fault);
    if (got->ok()) {
      EXPECT_EQ(textOf(got->value()), c.want);
    }
  }
}

TEST(UdpFraming, MakeFramesOnePacket) {
  EXPECT_EQ(vlessUdpDataMake(bytesOf("abc")), (Bytes{0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(vlessUdpDataMake({}), (Bytes{0, 0}));
  // The largest body the 2-byte length can state: 65535 is 0xff 0xff, and the frame is 2 bytes
  // longer.
  const Bytes big(65535, 7);
  const Bytes framed = vlessUdpDataMake(big);
  ASSERT_EQ(framed.size(), 65537u);
  EXPECT_EQ(framed[0], 0xff);
  EXPECT_EQ(framed[1], 0xff);
  const Bytes tooBig(70000, 7);
  // 70000 bytes do not fit the length field, so the body is cut to 65535. Writing them all behind
  // a wrapped length would make a reader take the surplus for further frames.
  const Bytes cut = vlessUdpDataMake(tooBig);
  ASSERT_EQ(cut.size(), 65537u) << "frame stays consistent with its length";
  EXPECT_EQ(cut[0], 0xff);

  // What the client frames, the node's DataUdp takes apart.
  Bytes payload = vlessUdpDataMake(bytesOf("query"));
  // The payload is now 0, 5, query, 0, 1, ! and DataUdp has to drop both lengths and join the
  // bodies.
  appendVlessUdpFrame(payload, bytesOf("!"));
  auto rec = MakeVless(kUid, "127.0.0.1", 53, "udp", payload);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(textOf(rec->DataUdp().value()), "query!");
  EXPECT_EQ(vlessResponseHeader(3), (std::array<std::uint8_t, 2>{3, 0}));
}

TEST(ProtoVLESSViews, HostPort) {
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* want;
  };
  // Brackets depend on a colon in the host, not on its being a valid IPv6 address, as odd:name
  // shows. They keep the last colon readable as the start of the port.
  const Case cases[] = {
      {"::1", 53, "[::1]:53"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
      {"10.0.0.1", 80, "10.0.0.1:80"},
      {"example.com", 65535, "example.com:65535"},
      {"", 0, ":0"},
      {"odd:name", 1, "[odd:name]:1"},
  };
  for (const auto& c : cases) {
    auto r = MakeVless(kUid, c.host, c.port, "tcp", {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->HostPort(), c.want);
  }
}

}  // namespace
}  // namespace ferry
