#include "platform/ws_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.hpp"

namespace ferry {
namespace {

using test::Bytes;
using test::bytes;
using test::hex;

Bytes payloadOf(const Bytes& frame, const ws::FrameHead& h) {
  Bytes p(frame.begin() + static_cast<std::ptrdiff_t>(h.size), frame.end());
  if (h.masked) ws::mask(p.data(), p.size(), h.key);
  return p;
}

Bytes longFrame(std::initializer_list<int> head, std::size_t n) {
  Bytes f = bytes(head);
  f.resize(f.size() + n, 0x5a);
  return f;
}

// RFC 6455 section 5.7's examples, each read as the side that receives it: the header's fields,
// the payload unmasked, every cut of the header read as "more to come", and (unmasked ones, and
// the masked ones with their key) the header written again from its fields byte for byte.
TEST(WsFrame, TheRfcExamplesReadAndWriteBack) {
  struct Case {
    const char* name;
    Bytes frame;
    ws::Sender from;
    bool fin;
    std::uint8_t opcode;
    std::uint64_t length;
    std::string payload;  // empty: payloadLong bytes of 0x5a
  };
  const std::string hello = "Hello";
  const std::vector<Case> cases = {
      {"unmasked text", bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), ws::Sender::Server, true, ws::kText, 5, hello},
      {"masked text",
       bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), ws::Sender::Client, true, ws::kText, 5,
       hello},
      {"first fragment", bytes({0x01, 0x03, 0x48, 0x65, 0x6c}), ws::Sender::Server, false, ws::kText, 3, "Hel"},
      {"last fragment", bytes({0x80, 0x02, 0x6c, 0x6f}), ws::Sender::Server, true, ws::kContinuation, 2, "lo"},
      {"unmasked ping", bytes({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), ws::Sender::Server, true, ws::kPing, 5, hello},
      {"masked pong",
       bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), ws::Sender::Client, true, ws::kPong, 5,
       hello},
      {"256 bytes binary", longFrame({0x82, 0x7e, 0x01, 0x00}, 256), ws::Sender::Server, true, ws::kBinary, 256, ""},
      {"64 KiB binary", longFrame({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}, 65536), ws::Sender::Server, true, ws::kBinary,
       65536, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ws::HeadRead r = ws::readHead(c.frame, c.from);
    ASSERT_EQ(r.state, ws::HeadState::Ok) << r.fault;
    const ws::FrameHead& h = r.head;
    EXPECT_EQ(h.fin, c.fin);
    EXPECT_EQ(h.opcode, c.opcode);
    EXPECT_EQ(h.masked, c.from == ws::Sender::Client);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.size + h.length, c.frame.size());
    const Bytes want = c.payload.empty() ? Bytes(c.length, 0x5a) : bytes(c.payload);
    EXPECT_EQ(payloadOf(c.frame, h), want);
    for (std::size_t cut = 0; cut < h.size; ++cut) {
      EXPECT_EQ(ws::readHead(std::span(c.frame).first(cut), c.from).state, ws::HeadState::NeedMore) << cut;
    }
    std::uint8_t head[ws::kMaxHeadSize];
    const std::size_t n = ws::writeHead(head, h.fin, h.opcode, h.length, h.masked ? h.key.data() : nullptr);
    EXPECT_EQ(hex(Bytes(head, head + n)), hex(Bytes(c.frame.begin(), c.frame.begin() + static_cast<std::ptrdiff_t>(h.size))));
  }
}

// Each fault a header can show, found as soon as the bytes that show it are there.
TEST(WsFrame, FaultyHeadersAreProtocolErrors) {
  struct Case {
    const char* name;
    Bytes head;
    ws::Sender from;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"rsv1", bytes({0xc2, 0x80}), ws::Sender::Client, "reserved bits set"},
      {"rsv2", bytes({0xa2, 0x80}), ws::Sender::Client, "reserved bits set"},
      {"rsv3 on a continuation", bytes({0x10, 0x80}), ws::Sender::Client, "reserved bits set"},
      {"data opcode 3", bytes({0x83, 0x80}), ws::Sender::Client, "reserved opcode"},
      {"data opcode 7", bytes({0x87, 0x80}), ws::Sender::Client, "reserved opcode"},
      {"control opcode 0xb", bytes({0x8b, 0x80}), ws::Sender::Client, "reserved opcode"},
      {"control opcode 0xf", bytes({0x8f, 0x80}), ws::Sender::Client, "reserved opcode"},
      {"fragmented ping", bytes({0x09, 0x80}), ws::Sender::Client, "fragmented control frame"},
      {"fragmented close", bytes({0x08, 0x80}), ws::Sender::Client, "fragmented control frame"},
      {"126-byte ping", bytes({0x89, 0xfe}), ws::Sender::Client, "control frame too long"},
      {"long close", bytes({0x88, 0xff}), ws::Sender::Client, "control frame too long"},
      {"unmasked from a client", bytes({0x82, 0x05}), ws::Sender::Client, "unmasked frame from a client"},
      {"masked from a server", bytes({0x82, 0x85}), ws::Sender::Server, "masked frame from a server"},
      {"125 in two bytes", bytes({0x82, 0xfe, 0x00, 0x7d}), ws::Sender::Client, "length not in its shortest form"},
      {"65535 in eight bytes", bytes({0x82, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), ws::Sender::Client,
       "length not in its shortest form"},
      {"top bit of the length", bytes({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0}), ws::Sender::Client,
       "length past 2^63 - 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ws::HeadRead r = ws::readHead(c.head, c.from);
    EXPECT_EQ(r.state, ws::HeadState::Bad);
    EXPECT_STREQ(r.fault, c.fault);
  }
}

// The edges that are not faults: the longest control frame, the lengths at each form's bounds,
// an empty payload, the largest length there is.
TEST(WsFrame, LengthsAtTheBoundsOfEachForm) {
  struct Case {
    std::uint64_t length;
    std::size_t headSize;  // unmasked
  };
  const std::vector<Case> cases = {
      {0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {(std::uint64_t{1} << 63) - 1, 10},
  };
  const std::array<std::uint8_t, 4> key = {1, 2, 3, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    for (const bool masked : {false, true}) {
      std::uint8_t head[ws::kMaxHeadSize];
      const std::size_t n = ws::writeHead(head, true, ws::kBinary, c.length, masked ? key.data() : nullptr);
      EXPECT_EQ(n, c.headSize + (masked ? 4 : 0));
      const ws::HeadRead r =
          ws::readHead(std::span<const std::uint8_t>(head, n), masked ? ws::Sender::Client : ws::Sender::Server);
      ASSERT_EQ(r.state, ws::HeadState::Ok) << r.fault;
      EXPECT_EQ(r.head.length, c.length);
      EXPECT_EQ(r.head.size, n);
      if (masked) {
        EXPECT_EQ(r.head.key, key);
      }
    }
  }
  const Bytes longestPing = longFrame({0x89, 0xfd, 0, 0, 0, 0}, 125);
  EXPECT_EQ(ws::readHead(longestPing, ws::Sender::Client).state, ws::HeadState::Ok);
}

// Masking is its own inverse at every length and alignment, and matches the byte-by-byte rule
// (payload byte i with key byte i mod 4) across the 32-byte blocks it works in.
TEST(WsFrame, MaskingMatchesTheByteRule) {
  const std::array<std::uint8_t, 4> key = {0x37, 0xfa, 0x21, 0x3d};
  for (std::size_t n : {0, 1, 3, 4, 31, 32, 33, 64, 100, 1000}) {
    for (std::size_t align : {0, 1, 3}) {
      Bytes buf(align + n);
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 7 + 1);
      const Bytes plain = buf;
      ws::mask(buf.data() + align, n, key);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(buf[align + i], plain[align + i] ^ key[i % 4]) << n << " " << align << " " << i;
      }
      ws::mask(buf.data() + align, n, key);
      EXPECT_EQ(buf, plain);
    }
  }
}

}  // namespace
}  // namespace ferry
