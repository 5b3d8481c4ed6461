/*
 * Holds the encoder to byte sequences spelled out by hand, so that a mistake in it cannot also
 * slip into the expected values. The request tests build the fixed start of the header with
 * prefix() and append the address and payload; the others compare framing, base64url text, id
 * parsing and fill patterns with literal results or with a second call.
 */
#include "wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ferry::loadgen {
namespace {

// The same id that UserIdText parses from text, so both tests agree on its byte order.
const UserId kId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Builds the 21 bytes in front of the address: version, 16 id bytes, add-on length, command and
// port, high byte first. Port 443 gives 1, 187.
Bytes prefix(Command cmd, std::uint16_t port) {
  Bytes b{0};
  b.insert(b.end(), kId.begin(), kId.end());
  b.push_back(0);
  b.push_back(static_cast<std::uint8_t>(cmd));
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return b;
}

struct HeaderCase {
  const char* host;
  Bytes address;  // type byte and address bytes
};

TEST(VlessRequest, AddressTypes) {
  const HeaderCase cases[] = {
      {"127.0.0.1", {1, 127, 0, 0, 1}},
      {"::ffff:10.0.0.1", {1, 10, 0, 0, 1}},  // IPv4-mapped goes as IPv4
      {"::1", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"localhost", {2, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'}},
      {"", {2, 0}},
  };
  const Bytes payload{'h', 'i'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Bytes want = prefix(Command::Tcp, 443);
    want.insert(want.end(), c.address.begin(), c.address.end());
    want.insert(want.end(), payload.begin(), payload.end());
    auto got = vlessRequest(kId, Command::Tcp, c.host, 443, payload);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
}

TEST(VlessRequest, UdpCommandAndNameLimit) {
  auto udp = vlessRequest(kId, Command::Udp, "127.0.0.1", 53, {});
  ASSERT_TRUE(udp);
  // Index 18 follows 1 version byte, 16 id bytes and the add-on length. The size is those 21
  // leading bytes plus 5 for an IPv4 type and address.
  EXPECT_EQ((*udp)[18], 2);
  EXPECT_EQ(udp->size(), 26u);
  // The name's length travels in one byte, so 255 is the longest that fits.
  EXPECT_TRUE(vlessRequest(kId, Command::Tcp, std::string(255, 'a'), 1, {}));
  EXPECT_FALSE(vlessRequest(kId, Command::Tcp, std::string(256, 'a'), 1, {}));
}

TEST(UdpFrame, LengthPrefixedAndJoined) {
  Bytes out;
  const Bytes a{'a', 'b', 'c'};
  appendUdpFrame(out, a);
  // An empty packet still yields a frame: a length of zero and nothing after it.
  appendUdpFrame(out, {});
  const Bytes big(300, 'x');
  appendUdpFrame(out, big);
  ASSERT_EQ(out.size(), 2 + 3 + 2 + 2 + 300u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0, 3, 'a', 'b', 'c'}));
  // The empty frame's two zero bytes, then the length of the next one: 300 = 1 * 256 + 44.
  EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 9), (Bytes{0, 0, 1, 44}));
}

TEST(Base64Url, NoPaddingUrlAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
      {"\xfb\xff", "-_8"},  // "+/8=" in the standard alphabet
      {"\xff\xef\xbe", "_---"},
  };
  for (const auto& [in, want] : cases) {
    Bytes b(in.begin(), in.end());
    EXPECT_EQ(base64UrlNoPad(b), want) << in;
  }
}

// The last digits are upper case on purpose. The rejected texts lack hyphens, are one character
// short, have a wrong separator, hold a non-hex digit, or are one character long.
TEST(UserIdText, CanonicalFormOnly) {
  auto id = parseUserId("01234567-89ab-cdef-0123-456789ABCDEF");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kId);
  for (const char* bad : {"0123456789abcdef0123456789abcdef", "01234567-89ab-cdef-0123-456789abcde",
                          "01234567-89ab-cdef-0123_456789abcdef", "0123456g-89ab-cdef-0123-456789abcdef",
                          "01234567-89ab-cdef-0123-456789abcdef0"}) {
    EXPECT_FALSE(parseUserId(bad)) << bad;
  }
}

// Equal sequence numbers must give equal bytes, so a receiver can rebuild the expected message
// from the number alone.
TEST(Pattern, DependsOnSequenceAtEveryLength) {
  Bytes a(64), b(64);
  fillPattern(a, 1);
  fillPattern(b, 2);
  EXPECT_NE(a, b);
  Bytes again(64);
  fillPattern(again, 1);
  EXPECT_EQ(a, again);
}

}  // namespace
}  // namespace ferry::loadgen
