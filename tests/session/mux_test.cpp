// Multiplexed sessions (command 3) driven by a scripted client over a real WebSocket, with real
// TCP and UDP destinations on loopback: XUDP packets to several addresses on one sub-connection,
// TCP sub-connections side by side, the limits, broken streams and the idle end.
#include <sys/socket.h>

#include <map>

#include "schema/mux.hpp"
#include "session/harness.hpp"
#include "support/test_node.hpp"

namespace ferry::test {
namespace {

const std::string kUser = "7a1c9e3b-2d4f-4a6b-8c1d-3e5f7a9b1c2d";

// ASSERT_* for coroutine bodies, which cannot `return`.
#define CO_ASSERT_TRUE(c)                    \
  if (!(c)) {                                \
    ADD_FAILURE() << "failed: " #c;          \
    co_return;                               \
  }
#define CO_ASSERT_EQ(a, b)                   \
  if (!((a) == (b))) {                       \
    EXPECT_EQ(a, b);                         \
    co_return;                               \
  }

// Settings go in through the Config the node is built with, never by changing a running node.
Config muxConfig(std::string udpIdleSeconds = "", std::string maxSubs = "") {
  Config c = makeConfig(kUser);
  c.EnableMux = "true";
  c.UdpIdleTimeoutSecond = std::move(udpIdleSeconds);
  c.MuxMaxSubConnections = std::move(maxSubs);
  return c;
}

Bytes muxHeader() {
  Result<boost::uuids::uuid> id = ParseUUID(kUser);
  Bytes h{0};
  h.insert(h.end(), id->data, id->data + 16);
  h.push_back(0);  // no add-ons
  h.push_back(3);  // command 3: the destinations are in the frames
  return h;
}

Bytes bytes(std::string_view s) { return bytesOf(s); }

struct GotFrame {
  mux::Frame f;
  Bytes data;
  std::string text() const { return std::string(data.begin(), data.end()); }
};

// The client end of a multiplexed session: frames out, frames in (the response header checked
// and taken off), and every WebSocket byte either way counted.
class MuxClient {
 public:
  static awaitable<std::unique_ptr<MuxClient>> open(unsigned short port, Bytes firstFrames) {
    auto c = std::make_unique<MuxClient>();
    c->ws_ = co_await openWs(port, "/wsv/" + kUser);
    Bytes first = muxHeader();
    first.insert(first.end(), firstFrames.begin(), firstFrames.end());
    co_await c->send(first);
    co_return c;
  }
  awaitable<void> send(Bytes data) {
    sent += data.size();
    error_code ec = co_await sendBinary(*ws_, std::move(data));
    EXPECT_FALSE(ec) << ec.message();
  }
  // The next frame; nothing when the node ends the session (or nothing comes within `limit`).
  awaitable<std::optional<GotFrame>> next(std::chrono::milliseconds limit = 5s) {
    for (;;) {
      mux::Frame f;
      const mux::ParseResult r = mux::parseFrame(stream_, f);
      if (r.state == mux::Parsed::kFrame) {
        GotFrame g{f, Bytes(f.data.begin(), f.data.end())};
        g.f.data = {};
        stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(r.consumed));
        if (g.f.status == mux::kEnd) ends_.emplace(g.f.id, g);  // the first one counts
        co_return g;
      }
      EXPECT_NE(r.state, mux::Parsed::kBad) << r.error;
      if (r.state == mux::Parsed::kBad) co_return std::nullopt;
      Message m = co_await readMessage(*ws_, limit);
      if (m.ec) {
        ended = m.ec;
        co_return std::nullopt;
      }
      received += m.data.size();
      std::size_t skip = 0;
      if (!headerSeen_) {
        EXPECT_GE(m.data.size(), 2u);
        EXPECT_EQ(m.data[0], 0);
        EXPECT_EQ(m.data[1], 0);
        headerSeen_ = true;
        skip = 2;
      }
      stream_.insert(stream_.end(), m.data.begin() + static_cast<std::ptrdiff_t>(skip), m.data.end());
    }
  }
  // Frames until one of sub-connection `id` with `status`; the data of that id's Keep frames
  // before it is appended to `data`.
  awaitable<std::optional<GotFrame>> until(std::uint16_t id, std::uint8_t status, Bytes* data = nullptr,
                                           std::chrono::milliseconds limit = 10s) {
    // An End that went by while the test waited for another sub-connection counts.
    if (status == mux::kEnd) {
      if (auto it = ends_.find(id); it != ends_.end()) {
        GotFrame g = it->second;
        ends_.erase(it);
        co_return g;
      }
    }
    for (;;) {
      std::optional<GotFrame> g = co_await next(limit);
      if (!g) co_return std::nullopt;
      if (g->f.id == id && g->f.status == status) {
        if (status == mux::kEnd) ends_.erase(id);
        co_return g;
      }
      if (data != nullptr && g->f.id == id && g->f.status == mux::kKeep) {
        data->insert(data->end(), g->data.begin(), g->data.end());
      }
    }
  }
  awaitable<void> close() {
    auto [ec] = co_await ws_->async_close(websocket::close_code::normal, nothrow);
    (void)ec;
    // The node's own close comes back; read until the connection ends.
    for (;;) {
      Message m = co_await readMessage(*ws_, 5s);
      if (m.ec) break;
      received += m.data.size();
    }
  }

  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  error_code ended;

 private:
  std::unique_ptr<ClientWs> ws_;
  Bytes stream_;
  bool headerSeen_ = false;
  std::map<std::uint16_t, GotFrame> ends_;
};

Bytes newFrame(std::uint16_t id, std::uint8_t net, const std::string& host, std::uint16_t port, Bytes data = {},
               const std::array<std::uint8_t, 8>* gid = nullptr) {
  Bytes out;
  mux::appendNewFrame(out, id, net, mux::addressOf(host, port), gid, data);
  return out;
}
Bytes keepFrame(std::uint16_t id, Bytes data, const mux::Address* udp = nullptr) {
  Bytes out;
  mux::appendFrame(out, id, mux::kKeep, mux::kOptData, udp, data);
  return out;
}
Bytes endFrame(std::uint16_t id, std::uint8_t option = 0) {
  Bytes out;
  mux::appendFrame(out, id, mux::kEnd, option, nullptr, {});
  return out;
}

// A UDP destination on its own thread: answers "<name>:<packet>" and remembers who asked.
class NamedEcho {
 public:
  explicit NamedEcho(std::string name) : name_(std::move(name)), sock_(ioc_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~NamedEcho() {
    stop_ = true;
    error_code ignored;
    udp::socket poke(ioc_, udp::v4());
    poke.send_to(asio::buffer("x", 1), sock_.local_endpoint(), 0, ignored);
    thread_.join();
  }
  unsigned short port() const { return sock_.local_endpoint().port(); }
  udp::endpoint lastPeer() {
    std::lock_guard lock(mu_);
    return peer_;
  }

 private:
  void serve() {
    Bytes buf(65536);
    while (!stop_) {
      udp::endpoint from;
      error_code ec;
      const std::size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || stop_) continue;
      {
        std::lock_guard lock(mu_);
        peer_ = from;
      }
      Bytes answer = bytesOf(name_ + ":");
      answer.insert(answer.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      sock_.send_to(asio::buffer(answer), from, 0, ec);
    }
  }
  std::string name_;
  asio::io_context ioc_;
  udp::socket sock_;
  std::mutex mu_;
  udp::endpoint peer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class MuxSessionTest : public ::testing::Test {
 protected:
  TestNode node{muxConfig()};
  Loop loop;
};

TEST_F(MuxSessionTest, XudpCarriesPacketsToSeveralAddressesAndRepliesFromAny) {
  LogCapture logs;
  NamedEcho a("A"), b("B");
  const std::array<std::uint8_t, 8> gid{9, 8, 7, 6, 5, 4, 3, 2};
  const mux::Address addrA = mux::addressOf("127.0.0.1", a.port());
  const mux::Address addrB = mux::addressOf("127.0.0.1", b.port());
  auto scenario = [&]() -> awaitable<void> {
    auto c = co_await MuxClient::open(node.port(), newFrame(0, mux::kNetUdp, "127.0.0.1", a.port(), bytes("one"), &gid));
    std::optional<GotFrame> r = co_await c->next();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->f.status, mux::kKeep);
    EXPECT_EQ(r->f.network, mux::kNetUdp);
    EXPECT_EQ(r->f.target, addrA);
    EXPECT_EQ(r->text(), "A:one");

    // The same sub-connection, another address; then no address: the New frame's.
    co_await c->send(keepFrame(0, bytes("two"), &addrB));
    r = co_await c->next();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->f.target, addrB);
    EXPECT_EQ(r->text(), "B:two");
    co_await c->send(keepFrame(0, bytes("three")));
    r = co_await c->next();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->f.target, addrA);
    EXPECT_EQ(r->text(), "A:three");

    // Full cone: a source the client never named reaches it, with its own address.
    const udp::endpoint nodeSide = a.lastPeer();
    asio::io_context ioc;
    udp::socket other(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    other.send_to(asio::buffer("unasked", 7), udp::endpoint(asio::ip::make_address("127.0.0.1"), nodeSide.port()));
    r = co_await c->next();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->f.target, mux::addressOf("127.0.0.1", other.local_endpoint().port()));
    EXPECT_EQ(r->text(), "unasked");

    // Packets of every size a datagram on loopback can have, byte-exact.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1400}, std::size_t{9000}, std::size_t{65000}}) {
      const Bytes p = Pattern::get().make(size, size);
      co_await c->send(keepFrame(0, p, &addrB));
      r = co_await c->next();
      CO_ASSERT_TRUE(r);
      Bytes want = bytes("B:");
      want.insert(want.end(), p.begin(), p.end());
      EXPECT_EQ(r->data, want) << size << " bytes";
    }
    co_await c->close();
  };
  loop.run(scenario());
  EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
}

TEST_F(MuxSessionTest, UdpSubConnectionEndsAfterItsIdleTime) {
  LogCapture logs;
  TestNode idleNode(muxConfig("1"));
  NamedEcho a("A");
  const std::array<std::uint8_t, 8> gid{1, 1, 1, 1, 1, 1, 1, 1};
  auto scenario = [&]() -> awaitable<void> {
    auto c = co_await MuxClient::open(idleNode.port(), newFrame(3, mux::kNetUdp, "127.0.0.1", a.port(), bytes("hi"), &gid));
    std::optional<GotFrame> r = co_await c->next();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "A:hi");
    // Packets keep it alive past its idle time...
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
      co_await t.async_wait(asio::use_awaitable);
      co_await c->send(keepFrame(3, bytes("more")));
      r = co_await c->next();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->f.status, mux::kKeep);
    }
    // ...and without them it ends with a plain End, the session staying open.
    r = co_await c->until(3, mux::kEnd);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->f.option & mux::kOptError, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2400ms);
    // A packet still on its way is dropped without another End; the session goes on.
    co_await c->send(keepFrame(3, bytes("late")));
    co_await c->send(newFrame(4, mux::kNetUdp, "127.0.0.1", a.port(), bytes("again"), &gid));
    r = co_await c->next();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->f.id, 4);
    EXPECT_EQ(r->text(), "A:again");
    co_await c->close();
  };
  loop.run(scenario());
  EXPECT_TRUE(logs.contains("UDP sub-connection idle, closed")) << logs.text();
}

TEST_F(MuxSessionTest, TcpSubConnectionsRunSideBySideAndAreCounted) {
  LogCapture logs;
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  constexpr std::uint64_t kDown = 3u << 20;
  TcpTarget source(loop, TcpTarget::Mode::Source, kDown);
  const unsigned short closedPort = [] {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }();
  std::uint64_t sent = 0, received = 0;
  auto scenario = [&]() -> awaitable<void> {
    Bytes first = newFrame(1, mux::kNetTcp, "127.0.0.1", echo.port(), bytes("ping-1"));
    const Bytes second = newFrame(2, mux::kNetTcp, "127.0.0.1", echo.port(), bytes("ping-2"));
    first.insert(first.end(), second.begin(), second.end());
    auto c = co_await MuxClient::open(node.port(), first);
    Bytes got1, got2;
    // Interleaved, each sub-connection's bytes stay its own and in order.
    for (int i = 0; i < 50; ++i) {
      Bytes frames = keepFrame(1, Pattern::get().make(static_cast<std::uint64_t>(i) * 1000, 1000));
      const Bytes two = keepFrame(2, Pattern::get().make(static_cast<std::uint64_t>(i) * 777, 777));
      frames.insert(frames.end(), two.begin(), two.end());
      co_await c->send(frames);
    }
    Bytes want1 = bytes("ping-1"), want2 = bytes("ping-2");
    for (int i = 0; i < 50; ++i) {
      const Bytes p1 = Pattern::get().make(static_cast<std::uint64_t>(i) * 1000, 1000);
      const Bytes p2 = Pattern::get().make(static_cast<std::uint64_t>(i) * 777, 777);
      want1.insert(want1.end(), p1.begin(), p1.end());
      want2.insert(want2.end(), p2.begin(), p2.end());
    }
    while (got1.size() < want1.size() || got2.size() < want2.size()) {
      std::optional<GotFrame> r = co_await c->next();
      CO_ASSERT_TRUE(r);
      CO_ASSERT_EQ(r->f.status, mux::kKeep);
      Bytes& into = r->f.id == 1 ? got1 : got2;
      into.insert(into.end(), r->data.begin(), r->data.end());
    }
    EXPECT_EQ(got1, want1);
    EXPECT_EQ(got2, want2);

    // The client's End: the destination sees the end of its input, then ends too, and the node's
    // End follows. Sub-connection 2 goes on meanwhile.
    co_await c->send(endFrame(1));
    std::optional<GotFrame> end1 = co_await c->until(1, mux::kEnd);
    CO_ASSERT_TRUE(end1);
    EXPECT_EQ(end1->f.option & mux::kOptError, 0);
    co_await c->send(keepFrame(2, bytes("still here")));
    std::optional<GotFrame> r = co_await c->until(2, mux::kKeep);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "still here");

    // A download that ends: all of it byte-exact, then End without the error option.
    co_await c->send(newFrame(3, mux::kNetTcp, "127.0.0.1", source.port()));
    Bytes down;
    std::optional<GotFrame> end3 = co_await c->until(3, mux::kEnd, &down);
    CO_ASSERT_TRUE(end3);
    EXPECT_EQ(end3->f.option & mux::kOptError, 0);
    EXPECT_EQ(down.size(), kDown);
    EXPECT_TRUE(Pattern::get().matches(0, down.data(), down.size()));

    // A destination that refuses: End with the error option.
    co_await c->send(newFrame(4, mux::kNetTcp, "127.0.0.1", closedPort, bytes("x")));
    std::optional<GotFrame> end4 = co_await c->until(4, mux::kEnd);
    CO_ASSERT_TRUE(end4);
    EXPECT_NE(end4->f.option & mux::kOptError, 0);
    co_await c->close();
    sent = c->sent;
    received = c->received;
  };
  loop.run(scenario());
  EXPECT_TRUE(echo.waitEnded(0));
  // Every WebSocket byte of the session either way, the header included, in whole KB.
  const auto expected = static_cast<std::int64_t>((sent + received) >> 10);
  EXPECT_EQ(waitKb(node.app(), kUser, expected), expected);
  EXPECT_TRUE(logs.contains("Error starting sub-connection:")) << logs.text();
}

TEST_F(MuxSessionTest, LimitAndBrokenStreams) {
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  TestNode limited(muxConfig("", "2"));
  {
    LogCapture logs;
    auto scenario = [&]() -> awaitable<void> {
      Bytes frames = newFrame(1, mux::kNetTcp, "127.0.0.1", echo.port(), bytes("a"));
      for (std::uint16_t id : {2, 3}) {
        const Bytes more = newFrame(id, mux::kNetTcp, "127.0.0.1", echo.port(), bytes("b"));
        frames.insert(frames.end(), more.begin(), more.end());
      }
      auto c = co_await MuxClient::open(limited.port(), frames);
      std::optional<GotFrame> refused = co_await c->until(3, mux::kEnd);
      CO_ASSERT_TRUE(refused);
      EXPECT_NE(refused->f.option & mux::kOptError, 0);
      // The first two work; once one has ended, a new one fits again.
      co_await c->send(endFrame(1, mux::kOptError));
      co_await c->send(keepFrame(2, bytes("two")));
      std::optional<GotFrame> r = co_await c->until(2, mux::kKeep);
      CO_ASSERT_TRUE(r);
      co_await c->send(newFrame(4, mux::kNetTcp, "127.0.0.1", echo.port(), bytes("four")));
      r = co_await c->until(4, mux::kKeep);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->text(), "four");
      co_await c->close();
    };
    loop.run(scenario());
    EXPECT_TRUE(logs.contains("mux: limit of 2 sub-connections reached")) << logs.text();
  }

  // Streams that break, each ending its session (and its open sub-connection) with a log line.
  struct Case {
    const char* name;
    Bytes tail;
    const char* line;
  };
  Bytes cutHead = keepFrame(1, bytes("ok"));
  const Bytes next = keepFrame(1, bytes("zz"));
  cutHead.insert(cutHead.end(), next.begin(), next.begin() + 3);  // head cut short, rest lost:
  cutHead.insert(cutHead.end(), {0x01, 0x07, 0x00, 0x00});        // the next bytes give status 7
  const Case cases[] = {
      {"a head cut short, then other bytes", cutHead, "mux: unknown status 7"},
      {"metadata over 512 bytes", Bytes{0x02, 0x01, 0, 1, 2, 0}, "mux: metadata length 513 over 512"},
      {"a New frame with no address", Bytes{0x00, 0x04, 0, 9, 1, 0}, "mux: metadata length 4 too short for its frame"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture logs;
    const std::size_t before = echo.connections();
    auto scenario = [&]() -> awaitable<void> {
      auto c = co_await MuxClient::open(limited.port(), newFrame(1, mux::kNetTcp, "127.0.0.1", echo.port(), bytes("hi")));
      std::optional<GotFrame> r = co_await c->until(1, mux::kKeep);
      CO_ASSERT_TRUE(r);
      co_await c->send(k.tail);
      for (;;) {
        std::optional<GotFrame> g = co_await c->next();
        if (!g) break;
      }
      EXPECT_TRUE(static_cast<bool>(c->ended));
    };
    loop.run(scenario());
    EXPECT_TRUE(logs.waitFor(k.line)) << logs.text();
    EXPECT_TRUE(echo.waitEnded(before));
  }
}

// A destination that takes nothing: TCP holds what its buffers can, then the sub-connection's
// queue fills and the reader waits for it; past the stall limit the stuck one ends with the error
// option and the other sub-connection goes on.
TEST_F(MuxSessionTest, StuckDestinationHoldsTheOthersAtMostTheStallLimit) {
  LogCapture logs;
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  // Accepts and never reads, with a small receive buffer.
  asio::io_context ioc;
  tcp::acceptor stuck(ioc);
  stuck.open(tcp::v4());
  stuck.set_option(asio::socket_base::receive_buffer_size(4096));
  stuck.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  stuck.listen();
  tcp::socket held(ioc);
  std::thread acceptThread([&] {
    error_code ec;
    stuck.accept(held, ec);
  });
  AppTimings t = TestNode::shortTimings();
  t.muxUpStall = 1500ms;
  TestNode stallNode(muxConfig(), t);
  auto scenario = [&]() -> awaitable<void> {
    auto c = co_await MuxClient::open(stallNode.port(), newFrame(1, mux::kNetTcp, "127.0.0.1", stuck.local_endpoint().port()));
    co_await c->send(newFrame(2, mux::kNetTcp, "127.0.0.1", echo.port()));
    // Far more than the kernel holds for a peer that does not read.
    for (int i = 0; i < 128; ++i) co_await c->send(keepFrame(1, Pattern::get().make(0, 60000)));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      co_await c->send(keepFrame(2, bytes(fmt::format("echo {}", i))));
      std::optional<GotFrame> r = co_await c->until(2, mux::kKeep);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->text(), fmt::format("echo {}", i));
    }
    // The echo waited at most for the stall limit, not for the stuck destination.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::optional<GotFrame> end1 = co_await c->until(1, mux::kEnd);
    CO_ASSERT_TRUE(end1);
    EXPECT_NE(end1->f.option & mux::kOptError, 0);
    co_await c->close();
  };
  loop.run(scenario());
  acceptThread.join();
  EXPECT_TRUE(logs.contains("mux: destination took nothing for 1.5s")) << logs.text();
}

TEST(MuxOff, CommandThreeIsRefusedAsBefore) {
  LogCapture logs;
  TestNode node(makeConfig(kUser));
  Loop loop;
  auto scenario = [&]() -> awaitable<void> {
    auto ws = co_await openWs(node.port(), "/wsv/" + kUser);
    Bytes first = muxHeader();
    const Bytes frame = newFrame(1, mux::kNetTcp, "127.0.0.1", 9);
    first.insert(first.end(), frame.begin(), frame.end());
    co_await sendBinary(*ws, first);
    Message m = co_await readMessage(*ws, 5s);
    EXPECT_TRUE(m.ec);
  };
  loop.run(scenario());
  EXPECT_TRUE(logs.waitFor("command 3 is not supported, command 01-tcp, 02-udp, 03-mux")) << logs.text();
}

}  // namespace
}  // namespace ferry::test
