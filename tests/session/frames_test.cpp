// Client frames on their way to the destination, written by hand over a raw socket: every length
// form, frames cut anywhere (inside the header, between header and payload, inside the payload),
// control frames between data frames and between a message's fragments, text, frames larger
// than what the node reads at once, and malformed frames after good ones. The same for the
// packets of a long-lived UDP session.
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "harness.hpp"
#include "schema/mux.hpp"
#include "support/raw_ws.hpp"
#include "support/test_node.hpp"

namespace ferry::test {
namespace {

const std::string kUser = "3d6f0a2b-7c1e-4f5a-9b8d-2e4c6a8f0b1d";

enum class Len { Shortest, Bits16, Bits64 };

struct FrameSpec {
  std::uint8_t first = 0x82;  // FIN, reserved bits, opcode
  Bytes payload;
  Len len = Len::Shortest;
  bool masked = true;
};

Bytes frameBytes(const FrameSpec& f, std::uint32_t keySeed) {
  Bytes out{f.first};
  const std::uint8_t maskBit = f.masked ? 0x80 : 0;
  const std::uint64_t n = f.payload.size();
  Len form = f.len;
  if (form == Len::Shortest) form = n < 126 ? Len::Shortest : n < 65536 ? Len::Bits16 : Len::Bits64;
  if (form == Len::Shortest) {
    out.push_back(static_cast<std::uint8_t>(maskBit | n));
  } else if (form == Len::Bits16) {
    out.push_back(maskBit | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(maskBit | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  const std::uint8_t key[4] = {static_cast<std::uint8_t>(keySeed * 37 + 1), static_cast<std::uint8_t>(keySeed * 91 + 7),
                               static_cast<std::uint8_t>(keySeed * 13 + 200), static_cast<std::uint8_t>(keySeed + 99)};
  if (f.masked) out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < n; ++i) out.push_back(f.masked ? f.payload[i] ^ key[i % 4] : f.payload[i]);
  return out;
}

Bytes patterned(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8) + salt);
  return b;
}

// The wire for a list of frames, where each frame starts in it, and what a destination should
// get (the binary messages' bytes, in order).
struct Wire {
  Bytes bytes;
  std::vector<std::size_t> starts;
  Bytes relayed;
  std::size_t pings = 0;
};

Wire wireOf(const std::vector<FrameSpec>& frames) {
  Wire w;
  bool inBinary = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FrameSpec& f = frames[i];
    w.starts.push_back(w.bytes.size());
    const Bytes b = frameBytes(f, static_cast<std::uint32_t>(i));
    w.bytes.insert(w.bytes.end(), b.begin(), b.end());
    const std::uint8_t op = f.first & 0x0f;
    if (op == 0x9) ++w.pings;
    if (op == 0x2) inBinary = true;
    if (op == 0x1) inBinary = false;
    if ((op == 0x2 || op == 0x0) && inBinary) w.relayed.insert(w.relayed.end(), f.payload.begin(), f.payload.end());
  }
  return w;
}

// An upgraded connection; the VLESS header is the caller's to send.
std::unique_ptr<tcp::socket> upgraded(asio::io_context& ioc, unsigned short nodePort) {
  auto s = std::make_unique<tcp::socket>(ioc);
  s->connect({asio::ip::make_address("127.0.0.1"), nodePort});
  s->set_option(tcp::no_delay(true));
  setReadTimeout(*s, 5s);
  const std::string head = wsUpgrade(*s, "/wsv/" + kUser);
  EXPECT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
  return s;
}

std::unique_ptr<tcp::socket> openSession(asio::io_context& ioc, unsigned short nodePort, unsigned short dstPort) {
  auto s = upgraded(ioc, nodePort);
  sendFrame(*s, 0x2, vlessHeader(kUser, dstPort));
  return s;
}

// Writes `wire` in pieces ending at each of `cuts` (sorted offsets), pausing between them so that
// the node meets each piece on its own.
void writeCut(tcp::socket& s, const Bytes& wire, const std::vector<std::size_t>& cuts) {
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (cut <= from || cut >= wire.size()) continue;
    asio::write(s, asio::buffer(wire.data() + from, cut - from));
    from = cut;
    std::this_thread::sleep_for(1ms);
  }
  asio::write(s, asio::buffer(wire.data() + from, wire.size() - from));
}

// Every frame kind a session may carry. The large ones are more than the node reads at once.
std::vector<FrameSpec> everyKind() {
  std::vector<FrameSpec> f;
  auto bin = [&](std::size_t n, std::uint8_t salt) { f.push_back({0x82, patterned(n, salt)}); };
  bin(1, 1);
  bin(0, 2);
  bin(125, 3);
  bin(126, 4);
  f.push_back({0x89, Bytes{'p', '1'}});  // ping between data frames
  bin(127, 5);
  bin(3, 6);
  f.push_back({0x81, Bytes{'t', 'x', 't'}});  // text: not relayed
  bin(65535, 7);
  bin(65536, 8);
  f.push_back({0x8a, Bytes{}});  // an unsolicited pong
  bin(200000, 9);               // larger than one read-ahead
  bin(17, 10);
  // A fragmented binary message with a ping between its fragments.
  f.push_back({0x02, patterned(300, 11)});
  f.push_back({0x89, Bytes{'p', '2'}});
  f.push_back({0x00, patterned(70000, 12)});
  f.push_back({0x80, patterned(5, 13)});
  bin(9, 14);
  // A fragmented text message: none of it relayed.
  f.push_back({0x01, Bytes{'a'}});
  f.push_back({0x80, Bytes{'b'}});
  for (std::uint8_t i = 0; i < 40; ++i) bin(i * 7 % 130, static_cast<std::uint8_t>(20 + i));  // many small in a row
  bin(16384, 60);
  return f;
}

// Reads the node's frames until `pings` pongs have come (or the time-out); their payloads, sorted.
std::vector<std::string> pongs(tcp::socket& s, std::size_t pings) {
  std::vector<std::string> got;
  while (got.size() < pings) {
    auto f = readFrame(s);
    if (!f) break;
    if (f->opcode == 0xa) got.emplace_back(f->payload.begin(), f->payload.end());
  }
  std::sort(got.begin(), got.end());
  return got;
}

TEST(ClientFrames, EveryKindReachesTheDestinationByteExactHoweverTheWireIsCut) {
  const Wire w = wireOf(everyKind());
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;
    bool withHeader = false;  // the VLESS header message in the same write as the frames
  };
  std::vector<Case> cases;
  cases.push_back({"in one write", {}});
  cases.push_back({"in one write with the header message", {}, true});
  // Cut inside every header form, right after the key, and one byte into the payload.
  std::vector<std::size_t> inHeaders;
  for (std::size_t s : w.starts) {
    for (std::size_t d : {1, 2, 3, 4, 6, 8, 9, 10, 11, 13, 15}) inHeaders.push_back(s + d);
  }
  std::sort(inHeaders.begin(), inHeaders.end());
  cases.push_back({"cut inside every header", inHeaders});
  // Cut a byte before and after every frame boundary, and in the middle of every payload.
  std::vector<std::size_t> around;
  for (std::size_t i = 0; i < w.starts.size(); ++i) {
    const std::size_t s = w.starts[i];
    const std::size_t e = i + 1 < w.starts.size() ? w.starts[i + 1] : w.bytes.size();
    around.insert(around.end(), {s - (s > 0), s + 1, s + (e - s) / 2, e - 1});
  }
  std::sort(around.begin(), around.end());
  cases.push_back({"cut around every boundary and mid-payload", around});
  std::vector<std::size_t> ragged;
  for (std::size_t at = 1; at < w.bytes.size(); at += 1 + (at * 7919) % 40000) ragged.push_back(at);
  cases.push_back({"ragged pieces", ragged});

  TestNode node(makeConfig(kUser));
  Loop loop;
  asio::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    TcpTarget sink(loop, TcpTarget::Mode::Sink);
    sink.state().keepBytes = w.relayed.size() + 16;
    auto s = upgraded(ioc, node.port());
    if (c.withHeader) {
      Bytes all = clientFrame(0x2, vlessHeader(kUser, sink.port()));
      all.insert(all.end(), w.bytes.begin(), w.bytes.end());
      asio::write(*s, asio::buffer(all));
    } else {
      sendFrame(*s, 0x2, vlessHeader(kUser, sink.port()));
      writeCut(*s, w.bytes, c.cuts);
    }
    // The header message carries no data: the destination gets exactly the relayed bytes.
    const auto got = sink.waitReceived(0, w.relayed.size());
    ASSERT_EQ(got.total, w.relayed.size());
    EXPECT_TRUE(got.received == w.relayed) << "bytes changed or out of order";
    EXPECT_EQ(pongs(*s, w.pings), (std::vector<std::string>{"p1", "p2"}));
    sendFrame(*s, 0x8, Bytes{0x03, 0xe8});
    auto answer = readFrame(*s);
    while (answer && answer->opcode != 0x8) answer = readFrame(*s);
    ASSERT_TRUE(answer) << "no close frame came back";
    EXPECT_TRUE(sink.waitEnded(0));
    EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
  }
}

// A byte stream in messages of many sizes (cutting what it carries anywhere), with pings between
// them and between fragments, fragmented messages and messages larger than the node reads at once.
std::vector<FrameSpec> inMessages(const Bytes& stream) {
  std::vector<FrameSpec> frames;
  std::size_t at = 0;
  auto take = [&](std::size_t n) {
    n = std::min(n, stream.size() - at);
    Bytes b(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return b;
  };
  const std::size_t sizes[] = {1, 2, 3, 1203, 5000, 126, 7, 65536, 999};
  for (std::size_t i = 0; at < stream.size(); ++i) {
    switch (i % 12) {
      case 3: frames.push_back({0x89, Bytes{'u', static_cast<std::uint8_t>('0' + i % 10)}}); break;
      case 9:
        frames.push_back({0x02, take(10)});
        frames.push_back({0x89, Bytes{'f', static_cast<std::uint8_t>('0' + i % 10)}});
        frames.push_back({0x00, take(700)});
        frames.push_back({0x80, take(3)});
        break;
      case 10: frames.push_back({0x82, take(150000)}); break;
      default: frames.push_back({0x82, take(sizes[i % std::size(sizes)])});
    }
  }
  return frames;
}

struct CutCase {
  const char* name;
  std::vector<std::size_t> cuts;
};
// The wire in one write, and cut a byte before and after every frame start, three bytes in and
// in the middle of every frame.
std::vector<CutCase> cutCases(const Wire& w) {
  std::vector<std::size_t> around;
  for (std::size_t i = 0; i < w.starts.size(); ++i) {
    const std::size_t s = w.starts[i];
    const std::size_t e = i + 1 < w.starts.size() ? w.starts[i + 1] : w.bytes.size();
    around.insert(around.end(), {s - (s > 0), s + 1, s + 3, s + (e - s) / 2, e - 1});
  }
  std::sort(around.begin(), around.end());
  return {{"in one write", {}}, {"cut around every boundary and mid-payload", around}};
}

// Waits for the destination's datagrams and checks they are `packets`, each whole, in order.
void expectDatagrams(UdpTarget& target, const std::vector<Bytes>& packets) {
  EXPECT_TRUE(target.waitDatagrams(packets.size(), 10s)) << target.received().size() << " of " << packets.size();
  const std::vector<Bytes> got = target.received();
  ASSERT_EQ(got.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_TRUE(got[i] == packets[i]) << "packet " << i;
}

// Writes the session's request (one binary frame), then `wire` cut at `cuts`: the request alone
// first, or in the same write as the wire's first piece. Then the node's first read brings the
// start of the next frames too, and Beast holds them when the session begins.
void writeRequestAndWire(tcp::socket& s, const Bytes& request, const Bytes& wire, const std::vector<std::size_t>& cuts,
                         bool requestAlone) {
  const Bytes first = clientFrame(0x2, request);
  if (requestAlone) {
    asio::write(s, asio::buffer(first));
    writeCut(s, wire, cuts);
    return;
  }
  std::vector<std::size_t> shifted;
  for (std::size_t cut : cuts) shifted.push_back(cut + first.size());
  writeCut(s, concat({first, wire}), shifted);
}

// Ends a session the test wrote to with a close, and checks the node answered it.
void closeSession(tcp::socket& s) {
  sendFrame(s, 0x8, Bytes{0x03, 0xe8});
  auto answer = readFrame(s);
  while (answer && answer->opcode != 0x8) answer = readFrame(s);
  EXPECT_TRUE(answer) << "no close frame came back";
}

// A UDP session's messages carry length-prefixed packets, and a packet may span messages: however
// the messages and the wire are cut, each packet reaches the destination as one datagram, whole
// and in order.
TEST(ClientFrames, UdpSessionPacketsReachTheDestinationWholeHoweverTheWireIsCut) {
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < 150; ++i) packets.push_back(patterned(i * 97 % 1400, static_cast<std::uint8_t>(i)));
  for (std::size_t n : {30000, 0, 1, 60000, 2, 45000}) packets.push_back(patterned(n, static_cast<std::uint8_t>(n)));
  for (std::size_t i = 0; i < 40; ++i) packets.push_back(patterned(i * 13, static_cast<std::uint8_t>(i + 77)));
  Bytes stream;
  for (const Bytes& p : packets) appendVlessUdpFrame(stream, p);
  const Wire w = wireOf(inMessages(stream));

  TestNode node(makeConfig(kUser, {{&Config::UdpSessions, "true"}}));
  Loop loop;
  asio::io_context ioc;
  for (const bool requestAlone : {true, false}) {
    for (const auto& c : cutCases(w)) {
      SCOPED_TRACE(std::string(c.name) + (requestAlone ? ", the request alone" : ", the request in the first piece"));
      LogCapture logs;
      UdpTarget target(loop, [](const Bytes&) { return std::optional<Bytes>(); });
      auto s = upgraded(ioc, node.port());
      writeRequestAndWire(*s, vlessHeader(kUser, target.port(), 2), w.bytes, c.cuts, requestAlone);
      expectDatagrams(target, packets);
      EXPECT_EQ(pongs(*s, w.pings).size(), w.pings);
      closeSession(*s);
      EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
    }
  }
}

// A multiplexed session's messages carry Mux.Cool frames, and a frame may span messages: however
// the messages and the wire are cut, a TCP sub-connection's destination gets its bytes in order
// and a UDP sub-connection's gets each packet whole, in order.
TEST(ClientFrames, MuxFramesReachTheirDestinationsWholeHoweverTheWireIsCut) {
  TestNode node(makeConfig(kUser, {{&Config::EnableMux, "true"}}));
  Loop loop;
  asio::io_context ioc;
  // The VLESS header of a multiplexed session: version, user, no add-ons, command 3 (the
  // destinations are in the frames).
  Bytes request = vlessHeader(kUser, 1);
  request.resize(18);
  request.push_back(3);
  const std::string host = "127.0.0.1";
  const std::pair<const char*, bool> runs[] = {{"in one write", true},
                                               {"cut around every boundary and mid-payload", true},
                                               {"in one write", false},
                                               {"cut around every boundary and mid-payload", false}};
  for (const auto& [name, requestAlone] : runs) {
    SCOPED_TRACE(std::string(name) + (requestAlone ? ", the request alone" : ", the request in the first piece"));
    LogCapture logs;
    TcpTarget sink(loop, TcpTarget::Mode::Sink);
    UdpTarget target(loop, [](const Bytes&) { return std::optional<Bytes>(); });
    Bytes stream;
    Bytes tcpBytes;
    std::vector<Bytes> packets;
    mux::appendNewFrame(stream, 1, mux::kNetTcp, mux::addressOf(host, sink.port()), nullptr, patterned(100, 1));
    tcpBytes = patterned(100, 1);
    mux::appendNewFrame(stream, 2, mux::kNetUdp, mux::addressOf(host, target.port()), nullptr, patterned(50, 2));
    packets.push_back(patterned(50, 2));
    for (std::size_t i = 0; i < 200; ++i) {
      if (i % 3 == 0) {
        const Bytes p = patterned(i * 211 % 1500, static_cast<std::uint8_t>(i));
        mux::appendFrame(stream, 2, mux::kKeep, mux::kOptData, nullptr, p);
        packets.push_back(p);
      } else {
        const Bytes d = patterned(1 + i * 389 % 9000, static_cast<std::uint8_t>(i + 3));
        mux::appendFrame(stream, 1, mux::kKeep, mux::kOptData, nullptr, d);
        tcpBytes.insert(tcpBytes.end(), d.begin(), d.end());
      }
    }
    const Wire w = wireOf(inMessages(stream));
    const std::vector<CutCase> cases = cutCases(w);
    const CutCase& c = std::string_view(name) == cases[0].name ? cases[0] : cases[1];
    sink.state().keepBytes = tcpBytes.size() + 16;
    auto s = upgraded(ioc, node.port());
    writeRequestAndWire(*s, request, w.bytes, c.cuts, requestAlone);
    const auto got = sink.waitReceived(0, tcpBytes.size());
    ASSERT_EQ(got.total, tcpBytes.size());
    EXPECT_TRUE(got.received == tcpBytes) << "bytes changed or out of order";
    expectDatagrams(target, packets);
    EXPECT_EQ(pongs(*s, w.pings).size(), w.pings);
    closeSession(*s);
    EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
  }
}

// A frame Beast refuses ends the session as it always has: what came before it is relayed, the
// rest is not, and the refusal is logged. Each bad frame follows good ones in the same write.
TEST(ClientFrames, AMalformedFrameAfterGoodOnesEndsTheSession) {
  struct Case {
    const char* name;
    FrameSpec bad;
  };
  const Case cases[] = {
      {"16-bit length for a short payload", {0x82, patterned(100, 1), Len::Bits16}},
      {"64-bit length for a 16-bit payload", {0x82, patterned(1000, 2), Len::Bits64}},
      {"unmasked", {0x82, patterned(10, 3), Len::Shortest, false}},
      {"reserved bit", {0xc2, patterned(10, 4)}},
      {"reserved opcode", {0x83, patterned(10, 5)}},
      {"continuation without a message", {0x80, patterned(10, 6)}},
      {"fragmented ping", {0x09, Bytes{'x'}}},
  };
  TestNode node(makeConfig(kUser));
  Loop loop;
  asio::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    TcpTarget sink(loop, TcpTarget::Mode::Sink);
    const std::vector<FrameSpec> good = {{0x82, patterned(5000, 7)}, {0x82, patterned(40, 8)}};
    Wire w = wireOf(good);
    const Bytes bad = frameBytes(c.bad, 99);
    w.bytes.insert(w.bytes.end(), bad.begin(), bad.end());
    const Bytes after = frameBytes({0x82, patterned(50, 9)}, 100);  // never relayed
    w.bytes.insert(w.bytes.end(), after.begin(), after.end());
    auto s = openSession(ioc, node.port(), sink.port());
    asio::write(*s, asio::buffer(w.bytes));
    EXPECT_TRUE(sink.waitEnded(0));
    const auto got = sink.conn(0);
    EXPECT_TRUE(got.received == w.relayed) << got.total << " bytes relayed, " << w.relayed.size() << " expected";
    EXPECT_TRUE(logs.waitFor("ERROR Error reading message:")) << logs.text();
  }
}

// The client's stream ending inside a frame: the whole frames before it reach the destination,
// and the session ends.
TEST(ClientFrames, TheStreamEndingInsideAFrameRelaysTheWholeOnesBefore) {
  TestNode node(makeConfig(kUser));
  Loop loop;
  asio::io_context ioc;
  for (std::size_t keep : {1, 2, 7, 100}) {
    SCOPED_TRACE(keep);
    TcpTarget sink(loop, TcpTarget::Mode::Sink);
    Wire w = wireOf({{0x82, patterned(3000, 1)}, {0x82, patterned(200, 2)}});
    const Bytes cut = frameBytes({0x82, patterned(500, 3)}, 7);
    w.bytes.insert(w.bytes.end(), cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(keep));
    auto s = openSession(ioc, node.port(), sink.port());
    asio::write(*s, asio::buffer(w.bytes));
    s->shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(sink.waitEnded(0));
    EXPECT_TRUE(sink.conn(0).received == w.relayed);
  }
}

}  // namespace
}  // namespace ferry::test
