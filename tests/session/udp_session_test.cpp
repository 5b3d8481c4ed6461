// Long-lived UDP sessions (command 2 with UdpSessions): length-prefixed packets both ways on one
// session, with a real UDP destination on loopback.
#include "session/harness.hpp"
#include "support/test_node.hpp"

namespace ferry::test {
namespace {

// The expected log text in FaultsEndTheSessionWithALine repeats the first eight characters of this
// ID, so the two must change together.
const std::string kUser = "4e2a6c8d-1b3f-4d5a-9e7c-2f4a6b8c0d1e";

Config sessionConfig(std::string udpIdleSeconds = "") {
  Config c = makeConfig(kUser);
  c.UdpSessions = "true";
  c.UdpIdleTimeoutSecond = std::move(udpIdleSeconds);
  return c;
}

// The replies in a downstream byte stream: length-prefixed packets (a packet may span messages).
class ReplyReader {
 public:
  explicit ReplyReader(ClientWs& ws) : down(ws, 7) {}
  awaitable<std::optional<Bytes>> next(std::chrono::milliseconds limit = 5s) {
    Bytes& s = down.stream;
    for (;;) {
      if (s.size() >= 2) {
        const std::size_t len = std::size_t{s[0]} << 8 | s[1];
        if (s.size() >= 2 + len) {
          Bytes p(s.begin() + 2, s.begin() + 2 + static_cast<std::ptrdiff_t>(len));
          s.erase(s.begin(), s.begin() + 2 + static_cast<std::ptrdiff_t>(len));
          co_return p;
        }
      }
      if (!co_await down.more(limit)) co_return std::nullopt;
    }
  }
  Downstream down;
};

Bytes reply(const Bytes& req) { return concat({bytesOf("r:"), req}); }

class UdpSessionsTest : public ::testing::Test {
 protected:
  TestNode node{sessionConfig()};
  Loop loop;
};

TEST_F(UdpSessionsTest, PacketsSpanMessagesAndEveryReplyComesBackFramed) {
  LogCapture logs;
  UdpTarget target(loop, [](const Bytes& req) { return std::optional<Bytes>(reply(req)); });
  std::uint64_t sent = 0, received = 0;
  auto scenario = [&]() -> awaitable<void> {
    auto ws = co_await openWs(node.port(), "/wsv/" + kUser);
    // Packets cut at every kind of place: in the middle, after the first length byte, after the
    // length, with an empty packet between.
    Bytes stream;
    const std::vector<Bytes> packets = {bytesOf("first"), Pattern::get().make(0, 3000), Bytes{}, bytesOf("fourth"),
                                        Pattern::get().make(7, 20000)};
    for (const auto& p : packets) appendVlessUdpFrame(stream, p);
    const std::size_t cuts[] = {3, 7, 1500, 3009, 3010, 3012, 3020, stream.size()};
    Bytes first = vlessRequest(kUser, "127.0.0.1", target.port(), "udp", {}, 7);
    std::size_t at = 0;
    first.insert(first.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cuts[0]));
    sent += first.size();
    co_await sendBinary(*ws, first);
    at = cuts[0];
    for (std::size_t i = 1; i < std::size(cuts); ++i) {
      Bytes part(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(cuts[i]));
      sent += part.size();
      co_await sendBinary(*ws, part);
      at = cuts[i];
    }
    ReplyReader replies(*ws);
    for (const auto& p : packets) {
      std::optional<Bytes> r = co_await replies.next();
      EXPECT_TRUE(r.has_value());
      if (!r) co_return;
      EXPECT_EQ(*r, reply(p));
    }
    EXPECT_TRUE(replies.down.headerOk);
    // Many more, of mixed sizes, on the same session: every one answered.
    constexpr int kMore = 300;
    constexpr int kBatch = 25;  // in batches, so no socket buffer on the way overflows
    int answered = 0;
    for (int i = 0; i < kMore; i += kBatch) {
      for (int j = i; j < i + kBatch; ++j) {
        Bytes framed;
        appendVlessUdpFrame(framed, Pattern::get().make(static_cast<std::uint64_t>(j), static_cast<std::size_t>(j * 37 % 1500)));
        sent += framed.size();
        co_await sendBinary(*ws, framed);
      }
      for (int j = 0; j < kBatch; ++j) {
        std::optional<Bytes> r = co_await replies.next();
        if (!r) break;
        ++answered;
      }
    }
    EXPECT_EQ(answered, kMore);
    auto [cec] = co_await ws->async_close(websocket::close_code::normal, nothrow);
    (void)cec;
    co_await replies.next(2s);
    received = replies.down.received;
  };
  loop.run(scenario());
  EXPECT_EQ(target.received().size(), 5u + 300u);
  const auto expected = static_cast<std::int64_t>((sent + received) >> 10);
  EXPECT_EQ(waitKb(node.app(), kUser, expected), expected);
  EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
}

// A message of many packets of one size goes to the destination as a run (one segmented send):
// the destination still gets each packet as a datagram of its own, whole and in order, a shorter
// one ending a run and a larger one starting the next; every reply comes back.
TEST_F(UdpSessionsTest, ARunOfEqualPacketsArrivesAsTheSameDatagramsInOrder) {
  LogCapture logs;
  UdpTarget target(loop, [](const Bytes& req) { return std::optional<Bytes>(reply(req)); });
  std::vector<Bytes> packets;
  auto add = [&](std::size_t count, std::size_t size) {
    for (std::size_t i = 0; i < count; ++i) packets.push_back(Pattern::get().make(packets.size() * 131, size));
  };
  add(30, 1200);
  add(1, 700);
  add(8, 1300);
  add(2, 9000);
  add(3, 1);
  auto scenario = [&]() -> awaitable<void> {
    auto ws = co_await openWs(node.port(), "/wsv/" + kUser);
    Bytes stream;
    for (const auto& p : packets) appendVlessUdpFrame(stream, p);
    // The request alone first, then every packet in one message.
    co_await sendBinary(*ws, vlessRequest(kUser, "127.0.0.1", target.port(), "udp", {}, 7));
    co_await sendBinary(*ws, stream);
    ReplyReader replies(*ws);
    std::size_t answered = 0;
    while (answered < packets.size()) {
      std::optional<Bytes> r = co_await replies.next();
      if (!r) break;
      ++answered;
    }
    EXPECT_EQ(answered, packets.size());
    auto [cec] = co_await ws->async_close(websocket::close_code::normal, nothrow);
    (void)cec;
    co_await replies.next(2s);
  };
  loop.run(scenario());
  const std::vector<Bytes> got = target.received();
  ASSERT_EQ(got.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(got[i], packets[i]) << "datagram " << i << " of " << packets[i].size() << " bytes";
  }
  EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
}

TEST_F(UdpSessionsTest, EndsAfterItsIdleTimeAndSaysSo) {
  LogCapture logs;
  TestNode idleNode(sessionConfig("1"));
  UdpTarget target(loop, [](const Bytes& req) { return std::optional<Bytes>(reply(req)); });
  auto scenario = [&]() -> awaitable<void> {
    auto ws = co_await openWs(idleNode.port(), "/wsv/" + kUser);
    co_await sendBinary(*ws, vlessRequest(kUser, "127.0.0.1", target.port(), "udp", udpFrame(bytesOf("hi")), 7));
    ReplyReader replies(*ws);
    std::optional<Bytes> r = co_await replies.next();
    EXPECT_TRUE(r.has_value());
    const auto start = std::chrono::steady_clock::now();
    std::optional<Bytes> none = co_await replies.next(5s);
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(static_cast<bool>(replies.down.ended));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
  };
  loop.run(scenario());
  EXPECT_TRUE(logs.waitFor("UDP session idle, closed")) << logs.text();
}

TEST_F(UdpSessionsTest, FaultsEndTheSessionWithALine) {
  // The target answers nothing, so no reply traffic mixes with the fault. It is shared by both
  // cases and its list of datagrams keeps growing.
  UdpTarget target(loop, [](const Bytes&) { return std::optional<Bytes>(); });
  // After a whole packet in the first message, the second message holds the fault.
  const Bytes cut{0x00, 0x10, 'p', 'a', 'r', 't'};
  // The longest packet the framing can carry is longer than an IPv4 datagram may be.
  Bytes tooLong;
  // 65535 is the largest 16-bit length, while an IPv4 datagram has room for 65535 - 20 - 8 = 65507
  // bytes of UDP payload.
  appendVlessUdpFrame(tooLong, Bytes(65535, 0x61));
  struct Case {
    const char* name;
    Bytes tail;
    const char* line;
  };
  const Case cases[] = {
      {"the client leaves inside a packet", cut, "session ended inside a packet (6 of 18 bytes)"},
      {"a packet no datagram can carry", tooLong, "Error writing to UDP connection: userID=4e2a6c8d"},
  };
  std::size_t datagrams = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto scenario = [&]() -> awaitable<void> {
      auto ws = co_await openWs(node.port(), "/wsv/" + kUser);
      co_await sendBinary(*ws, vlessRequest(kUser, "127.0.0.1", target.port(), "udp", udpFrame(bytesOf("whole")), 7));
      co_await sendBinary(*ws, c.tail);
      // Waits for the whole packet to arrive before closing, so the close cannot overtake it. The
      // count includes the datagrams of earlier cases.
      EXPECT_TRUE(target.waitDatagrams(datagrams + 1));
      auto [cec] = co_await ws->async_close(websocket::close_code::normal, nothrow);
      (void)cec;
      Message m = co_await readMessage(*ws, 2s);
      (void)m;
    };
    loop.run(scenario());
    EXPECT_TRUE(logs.waitFor(c.line)) << logs.text();
    ++datagrams;
    EXPECT_EQ(target.received().size(), datagrams);  // the whole packet before the fault went
  }
}

}  // namespace
}  // namespace ferry::test
