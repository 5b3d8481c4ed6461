// Multiplexed sessions (command 3) driven by a scripted client over a real WebSocket, with real
// TCP and UDP destinations on loopback: XUDP packets to several addresses on one sub-connection,
// TCP sub-connections side by side, the limits, broken streams and the idle end.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <map>

#include "session/harness.hpp"
#include "support/test_node.hpp"

namespace ferry::test {
namespace {

const std::string kUser = "7a1c9e3b-2d4f-4a6b-8c1d-3e5f7a9b1c2d";
const std::string kOtherUser = "0b1d2f3a-4c5e-4f70-8192-a3b4c5d6e7f8";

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
Config muxConfig(std::string udpIdleSeconds = "", std::string maxSubs = "", std::string idleSeconds = "") {
  Config c = makeConfig(kUser);
  c.EnableMux = "true";
  c.UdpIdleTimeoutSecond = std::move(udpIdleSeconds);
  c.MuxMaxSubConnections = std::move(maxSubs);
  c.IdleTimeoutSecond = std::move(idleSeconds);
  return c;
}

Bytes muxHeader(const std::string& user = kUser) {
  Result<boost::uuids::uuid> id = ParseUUID(user);
  Bytes h{0};
  h.insert(h.end(), id->data, id->data + 16);
  h.push_back(0);  // no add-ons
  h.push_back(3);  // command 3: the destinations are in the frames
  return h;
}

// Mux.Cool and XUDP frames laid out byte by byte as the clients write them (Xray-core
// common/mux/frame.go FrameMetadata.WriteTo and writer.go, common/xudp/xudp.go PacketWriter,
// sing-vmess xudp.go XUDPConn.WritePacket), never by ferry's encoder:
//   metadata length (2) | session ID (2) | status (1) | option (1) | the status's metadata |
//   with option bit 1, data length (2) and the data.
// A New's metadata: network (1 TCP, 2 UDP), port (2), address type (1 IPv4, 2 a name after its
// length byte, 3 IPv6), the address, and for XUDP an 8-byte global ID. A Keep that carries a UDP
// packet's address: network 2, port, address type, address. Everything big-endian.
enum : std::uint8_t { kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4 };
enum : std::uint8_t { kOptData = 1, kOptError = 2 };
enum : std::uint8_t { kTcp = 1, kUdp = 2 };
using GlobalId = std::array<std::uint8_t, 8>;

Bytes be16(std::size_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xff)}; }

Bytes portThenAddress(const std::string& host, std::uint16_t port) {
  Bytes out = be16(port);
  std::array<std::uint8_t, 16> ip{};
  if (::inet_pton(AF_INET, host.c_str(), ip.data()) == 1) {
    out.push_back(1);
    out.insert(out.end(), ip.begin(), ip.begin() + 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), ip.data()) == 1) {
    out.push_back(3);
    out.insert(out.end(), ip.begin(), ip.end());
  } else {
    out.push_back(2);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  return out;
}

Bytes frame(std::uint16_t id, std::uint8_t status, std::uint8_t option, const Bytes& meta, const Bytes& data = {}) {
  const Bytes m = concat({be16(id), {status, option}, meta});
  if (!(option & kOptData)) return concat({be16(m.size()), m});
  return concat({be16(m.size()), m, be16(data.size()), data});
}

// Xray writes a New without data with no option (writeMetaOnly), and the global ID only with data.
Bytes newFrame(std::uint16_t id, std::uint8_t net, const std::string& host, std::uint16_t port, Bytes data = {},
               const GlobalId* gid = nullptr) {
  Bytes meta{net};
  const Bytes a = portThenAddress(host, port);
  meta.insert(meta.end(), a.begin(), a.end());
  if (gid != nullptr) meta.insert(meta.end(), gid->begin(), gid->end());
  return frame(id, kNew, data.empty() && gid == nullptr ? 0 : kOptData, meta, data);
}
struct Dst {
  std::string host;
  std::uint16_t port = 0;
};
Bytes keepFrame(std::uint16_t id, const Bytes& data, const Dst* to = nullptr) {
  Bytes meta;
  if (to) {
    meta.push_back(kUdp);
    const Bytes a = portThenAddress(to->host, to->port);
    meta.insert(meta.end(), a.begin(), a.end());
  }
  return frame(id, kKeep, kOptData, meta, data);
}
Bytes endFrame(std::uint16_t id, std::uint8_t option = 0) { return frame(id, kEnd, option, {}); }

struct GotFrame {
  std::uint16_t id = 0;
  std::uint8_t status = 0;
  std::uint8_t option = 0;
  std::string from;  // a Keep that names a UDP packet's source: "host:port"
  Bytes data;
  std::string text() const { return std::string(data.begin(), data.end()); }
};

std::string hostPortOf(std::string host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// One frame from the front of `in`, read as Xray's client reads the node's (common/mux/frame.go
// Unmarshal, the Keep's address when its network byte is UDP) with the bound its mux and XUDP
// packet readers put on a UDP frame: over 8192 bytes, "packet size too large" ends the client's
// whole connection. 0: more bytes are needed; SIZE_MAX: the stream is broken (`why` says how).
std::size_t takeFrame(const Bytes& in, GotFrame& out, std::string& why) {
  if (in.size() < 2) return 0;
  const std::size_t metaLen = std::size_t{in[0]} << 8 | in[1];
  if (metaLen < 4 || metaLen > 512) {
    why = fmt::format("metadata length {}", metaLen);
    return SIZE_MAX;
  }
  if (in.size() < 2 + metaLen) return 0;
  const std::uint8_t* m = in.data() + 2;
  GotFrame f;
  f.id = static_cast<std::uint16_t>(m[0] << 8 | m[1]);
  f.status = m[2];
  f.option = m[3];
  if (f.status == kKeep && metaLen > 4 && m[4] == kUdp) {
    const std::uint16_t port = static_cast<std::uint16_t>(m[5] << 8 | m[6]);
    char text[INET6_ADDRSTRLEN] = {};
    if (m[7] == 1 && metaLen >= 12) {
      ::inet_ntop(AF_INET, m + 8, text, sizeof text);
    } else if (m[7] == 3 && metaLen >= 24) {
      ::inet_ntop(AF_INET6, m + 8, text, sizeof text);
    } else {
      why = fmt::format("address type {} in {} bytes of metadata", m[7], metaLen);
      return SIZE_MAX;
    }
    f.from = hostPortOf(text, port);
  }
  std::size_t at = 2 + metaLen;
  if (f.option & kOptData) {
    if (in.size() < at + 2) return 0;
    const std::size_t len = std::size_t{in[at]} << 8 | in[at + 1];
    if (!f.from.empty() && len > 8192) {
      why = fmt::format("packet size too large: {}", len);
      return SIZE_MAX;
    }
    if (in.size() < at + 2 + len) return 0;
    f.data.assign(in.begin() + static_cast<std::ptrdiff_t>(at + 2), in.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
    at += 2 + len;
  }
  out = std::move(f);
  return at;
}

// The client end of a multiplexed session: frames out, frames in (the response header checked
// and taken off), and every WebSocket byte either way counted.
class MuxClient {
 public:
  static awaitable<std::unique_ptr<MuxClient>> open(unsigned short port, Bytes firstFrames, std::string user = kUser) {
    auto c = std::make_unique<MuxClient>();
    c->ws_ = co_await openWs(port, "/wsv/" + user);
    c->down_ = std::make_unique<Downstream>(*c->ws_, 0);
    Bytes first = muxHeader(user);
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
      GotFrame g;
      std::string why;
      Bytes& stream = down_->stream;
      const std::size_t n = takeFrame(stream, g, why);
      if (n == SIZE_MAX) {
        ADD_FAILURE() << "the client's reader fails: " << why;
        co_return std::nullopt;
      }
      if (n > 0) {
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n));
        if (g.status == kEnd) ends_.emplace(g.id, g);  // the first one counts
        co_return g;
      }
      if (!co_await down_->more(limit)) co_return std::nullopt;
      if (!headerChecked_) {
        EXPECT_TRUE(down_->headerOk) << "the response header";
        headerChecked_ = true;
      }
    }
  }
  // Frames until one of sub-connection `id` with `status`; the data of that id's Keep frames
  // before it is appended to `data`.
  awaitable<std::optional<GotFrame>> until(std::uint16_t id, std::uint8_t status, Bytes* data = nullptr,
                                           std::chrono::milliseconds limit = 10s) {
    // An End that went by while the test waited for another sub-connection counts.
    if (status == kEnd) {
      if (auto it = ends_.find(id); it != ends_.end()) {
        GotFrame g = it->second;
        ends_.erase(it);
        co_return g;
      }
    }
    for (;;) {
      std::optional<GotFrame> g = co_await next(limit);
      if (!g) co_return std::nullopt;
      if (g->id == id && g->status == status) {
        if (status == kEnd) ends_.erase(id);
        co_return g;
      }
      if (data != nullptr && g->id == id && g->status == kKeep) {
        data->insert(data->end(), g->data.begin(), g->data.end());
      }
    }
  }
  awaitable<void> close() {
    auto [ec] = co_await ws_->async_close(websocket::close_code::normal, nothrow);
    (void)ec;
    // The node's own close comes back; read until the connection ends.
    while (co_await down_->more(5s)) {
    }
  }

  // Resets the TCP connection under the WebSocket, as a client that goes away with data still
  // unsent does (its FIN would wait behind that data).
  void drop() {
    error_code ignored;
    tcp::socket& sock = beast::get_lowest_layer(*ws_).socket();
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
  }

  std::uint64_t sent = 0;
  std::uint64_t received() const { return down_->received; }
  const error_code& ended() const { return down_->ended; }

 private:
  std::unique_ptr<ClientWs> ws_;
  std::unique_ptr<Downstream> down_;
  bool headerChecked_ = false;
  std::map<std::uint16_t, GotFrame> ends_;
};

// The next frame is a UDP packet from `from` that carries `text`; false when none came.
awaitable<bool> packetFrom(MuxClient& c, const std::string& from, std::string_view text) {
  std::optional<GotFrame> r = co_await c.next();
  if (!r) co_return false;
  EXPECT_EQ(r->status, kKeep);
  EXPECT_EQ(r->from, from);
  EXPECT_EQ(r->text(), text);
  co_return true;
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

// A TCP destination that accepts one connection and never reads from it, with a small receive
// buffer (the accept waits on a thread of its own, joined at the end).
class StuckDestination {
 public:
  StuckDestination() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] {
      error_code ec;
      acceptor_.accept(held_, ec);
    });
  }
  ~StuckDestination() { thread_.join(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  tcp::socket held_{ioc_};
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
  const GlobalId gid{9, 8, 7, 6, 5, 4, 3, 2};
  const Dst dstB{"127.0.0.1", b.port()};
  const std::string fromA = hostPortOf("127.0.0.1", a.port()), fromB = hostPortOf("127.0.0.1", b.port());
  auto scenario = [&]() -> awaitable<void> {
    auto c = co_await MuxClient::open(node.port(), newFrame(0, kUdp, "127.0.0.1", a.port(), bytes("one"), &gid));
    CO_ASSERT_TRUE(co_await packetFrom(*c, fromA, "A:one"));

    // The same sub-connection, another address; then no address: the New frame's.
    co_await c->send(keepFrame(0, bytes("two"), &dstB));
    CO_ASSERT_TRUE(co_await packetFrom(*c, fromB, "B:two"));
    co_await c->send(keepFrame(0, bytes("three")));
    CO_ASSERT_TRUE(co_await packetFrom(*c, fromA, "A:three"));

    // Full cone: a source the client never named reaches it, with its own address.
    const udp::endpoint nodeSide = a.lastPeer();
    asio::io_context ioc;
    udp::socket other(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    other.send_to(asio::buffer("unasked", 7), udp::endpoint(asio::ip::make_address("127.0.0.1"), nodeSide.port()));
    const std::string fromOther = hostPortOf("127.0.0.1", other.local_endpoint().port());
    CO_ASSERT_TRUE(co_await packetFrom(*c, fromOther, "unasked"));

    // Packets up to the 8192 bytes a frame may carry, byte-exact (the answer adds "B:").
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1400}, std::size_t{8190}}) {
      const Bytes p = Pattern::get().make(size, size);
      co_await c->send(keepFrame(0, p, &dstB));
      std::optional<GotFrame> r = co_await c->next();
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

// sing-box sends UDP as XUDP without a global ID (its New's metadata is 5 + the address), and
// Xray sends a New without data (writeMetaOnly) when a flow opens before its first packet: their
// Keep frames name each packet's destination all the same, and each is answered by its own.
TEST_F(MuxSessionTest, EveryUdpSubConnectionIsAddressedPerPacket) {
  LogCapture logs;
  NamedEcho a("A"), b("B");
  const std::string fromA = hostPortOf("127.0.0.1", a.port()), fromB = hostPortOf("127.0.0.1", b.port());
  const Dst dstA{"127.0.0.1", a.port()}, dstB{"127.0.0.1", b.port()};
  struct Case {
    const char* name;
    Bytes open;
    bool answersOpen;
  };
  const Bytes singBox = concat({be16(5 + 7), bytes({0, 0, kNew, kOptData, kUdp}), portThenAddress("127.0.0.1", a.port()),
                                be16(3), bytes("one")});
  const Case cases[] = {
      {"sing-box: New with data, no global ID", singBox, true},
      {"Xray: New without data", newFrame(0, kUdp, "127.0.0.1", a.port()), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto scenario = [&]() -> awaitable<void> {
      auto c = co_await MuxClient::open(node.port(), k.open);
      if (k.answersOpen) {
        CO_ASSERT_TRUE(co_await packetFrom(*c, fromA, "A:one"));
      }
      // (Frames built before each co_await: GCC 12 mishandles temporaries inside one.)
      const Bytes two = keepFrame(0, bytes("two"), &dstB);
      co_await c->send(two);
      CO_ASSERT_TRUE(co_await packetFrom(*c, fromB, "B:two"));
      const Bytes three = keepFrame(0, bytes("three"), &dstA);
      co_await c->send(three);
      CO_ASSERT_TRUE(co_await packetFrom(*c, fromA, "A:three"));
      co_await c->send(keepFrame(0, bytes("four")));  // no address: the New's
      CO_ASSERT_TRUE(co_await packetFrom(*c, fromA, "A:four"));
      co_await c->close();
    };
    loop.run(scenario());
  }
  EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
}

// A reply longer than a UDP frame may carry would end the client's whole mux connection, every
// sub-connection with it: it is dropped (counted, a DEBUG line), and the rest goes on. The
// client's own large packets still go out.
TEST_F(MuxSessionTest, RepliesOverEightKilobytesAreDroppedAndTheOthersLive) {
  LogCapture logs(log::Level::Debug);
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  // "N": answers N bytes of the pattern; anything else: its length as text.
  UdpTarget sized(loop, [](const Bytes& req) -> std::optional<Bytes> {
    const std::string text(req.begin(), req.end());
    if (!text.empty() && text.size() < 6 && std::all_of(text.begin(), text.end(), ::isdigit)) {
      return Pattern::get().make(0, std::stoul(text));
    }
    return bytes(std::to_string(req.size()));
  });
  const GlobalId gid{1, 2, 3, 4, 5, 6, 7, 8};
  auto scenario = [&]() -> awaitable<void> {
    Bytes first = newFrame(1, kTcp, "127.0.0.1", echo.port(), bytes("tcp"));
    const Bytes udpNew = newFrame(2, kUdp, "127.0.0.1", sized.port(), bytes("9000"), &gid);
    first.insert(first.end(), udpNew.begin(), udpNew.end());
    auto c = co_await MuxClient::open(node.port(), first);
    std::optional<GotFrame> r = co_await c->until(1, kKeep);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "tcp");
    for (const char* ask : {"8193", "65000", "8192"}) co_await c->send(keepFrame(2, bytes(ask)));
    // The first UDP frame to come is the 8192-byte answer: the 9000, 8193 and 65000 went nowhere.
    r = co_await c->until(2, kKeep);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->data.size(), 8192u);
    EXPECT_TRUE(Pattern::get().matches(0, r->data.data(), r->data.size()));
    co_await c->send(keepFrame(2, Pattern::get().make(0, 9000)));
    r = co_await c->until(2, kKeep);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "9000");
    co_await c->send(keepFrame(1, bytes("still here")));
    r = co_await c->until(1, kKeep);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "still here");
    co_await c->close();
  };
  loop.run(scenario());
  EXPECT_NE(node.app().metrics.render("", "").find("\nferry_udp_datagrams_dropped_total 3\n"), std::string::npos);
  EXPECT_TRUE(logs.contains("UDP datagram over a mux frame's 8192 bytes, dropped")) << logs.text();
  EXPECT_TRUE(logs.contains("size=65000")) << logs.text();
}

TEST_F(MuxSessionTest, UdpSubConnectionEndsAfterItsIdleTime) {
  LogCapture logs;
  TestNode idleNode(muxConfig("1"));
  NamedEcho a("A");
  const GlobalId gid{1, 1, 1, 1, 1, 1, 1, 1};
  auto scenario = [&]() -> awaitable<void> {
    auto c = co_await MuxClient::open(idleNode.port(), newFrame(3, kUdp, "127.0.0.1", a.port(), bytes("hi"), &gid));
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
      EXPECT_EQ(r->status, kKeep);
    }
    // ...and without them it ends with a plain End, the session staying open.
    r = co_await c->until(3, kEnd);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->option & kOptError, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2400ms);
    // A packet still on its way is dropped without another End; the session goes on.
    co_await c->send(keepFrame(3, bytes("late")));
    co_await c->send(newFrame(4, kUdp, "127.0.0.1", a.port(), bytes("again"), &gid));
    r = co_await c->next();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 4);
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
    Bytes first = newFrame(1, kTcp, "127.0.0.1", echo.port(), bytes("ping-1"));
    const Bytes second = newFrame(2, kTcp, "127.0.0.1", echo.port(), bytes("ping-2"));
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
      CO_ASSERT_EQ(r->status, kKeep);
      Bytes& into = r->id == 1 ? got1 : got2;
      into.insert(into.end(), r->data.begin(), r->data.end());
    }
    EXPECT_EQ(got1, want1);
    EXPECT_EQ(got2, want2);

    // The client's End: the destination sees the end of its input (checked below). Sub-connection
    // 2 goes on meanwhile.
    co_await c->send(endFrame(1));
    co_await c->send(keepFrame(2, bytes("still here")));
    std::optional<GotFrame> r = co_await c->until(2, kKeep);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "still here");

    // A download that ends: all of it byte-exact, then End without the error option.
    co_await c->send(newFrame(3, kTcp, "127.0.0.1", source.port()));
    Bytes down;
    std::optional<GotFrame> end3 = co_await c->until(3, kEnd, &down);
    CO_ASSERT_TRUE(end3);
    EXPECT_EQ(end3->option & kOptError, 0);
    EXPECT_EQ(down.size(), kDown);
    EXPECT_TRUE(Pattern::get().matches(0, down.data(), down.size()));

    // A destination that refuses: End with the error option.
    co_await c->send(newFrame(4, kTcp, "127.0.0.1", closedPort, bytes("x")));
    std::optional<GotFrame> end4 = co_await c->until(4, kEnd);
    CO_ASSERT_TRUE(end4);
    EXPECT_NE(end4->option & kOptError, 0);
    co_await c->close();
    sent = c->sent;
    received = c->received();
  };
  loop.run(scenario());
  EXPECT_TRUE(echo.waitEnded(0));
  // Every WebSocket byte of the session either way, the header included, in whole KB.
  const auto expected = static_cast<std::int64_t>((sent + received) >> 10);
  EXPECT_EQ(waitKb(node.app(), kUser, expected), expected);
  EXPECT_TRUE(logs.contains("Error starting sub-connection:")) << logs.text();
}

// After a client's End, Xray's and v2ray's clients have forgotten the sub-connection: the node
// sends FIN, lets what the destination still sends come down for at most the grace (200 ms
// here), or until the client answers a Keep with End, and the slot is free at once.
TEST_F(MuxSessionTest, AClientsEndEndsTheSubConnectionWithinTheGrace) {
  constexpr std::uint64_t kEndless = std::uint64_t{1} << 40;
  TcpTarget source(loop, TcpTarget::Mode::Source, kEndless);
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  using Clock = std::chrono::steady_clock;
  // Reads frames for `span`; returns when the last Keep of `id` came (Clock's epoch: none).
  auto lastKeep = [](MuxClient& c, std::uint16_t id, std::chrono::milliseconds span) -> awaitable<Clock::time_point> {
    Clock::time_point last{};
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      std::optional<GotFrame> g = co_await c.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + 1ms);
      if (!g) break;
      if (g->id == id && g->status == kKeep) last = Clock::now();
    }
    co_return last;
  };
  {
    SCOPED_TRACE("the grace ends it; a New fits at once");
    TestNode one(muxConfig("", "1"));
    auto scenario = [&]() -> awaitable<void> {
      auto c = co_await MuxClient::open(one.port(), newFrame(1, kTcp, "127.0.0.1", source.port()));
      std::optional<GotFrame> r = co_await c->until(1, kKeep);
      CO_ASSERT_TRUE(r);
      const Bytes endThenNew = concat({endFrame(1), newFrame(2, kTcp, "127.0.0.1", echo.port(), bytes("hi"))});
      const auto ended = Clock::now();
      co_await c->send(endThenNew);
      r = co_await c->until(2, kKeep);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->text(), "hi");
      const Clock::time_point last = co_await lastKeep(*c, 1, 1500ms);
      EXPECT_LT(last - ended, 1s);
      co_await c->close();
    };
    loop.run(scenario());
    EXPECT_TRUE(source.waitEnded(0, 2s));
  }
  {
    SCOPED_TRACE("the client's answer ends it, long before the grace");
    AppTimings t = TestNode::shortTimings();
    t.closeGrace = 2s;
    TestNode slow(muxConfig(), t);
    auto scenario = [&]() -> awaitable<void> {
      auto c = co_await MuxClient::open(slow.port(), newFrame(1, kTcp, "127.0.0.1", source.port()));
      std::optional<GotFrame> r = co_await c->until(1, kKeep);
      CO_ASSERT_TRUE(r);
      co_await c->send(endFrame(1));
      r = co_await c->until(1, kKeep);
      CO_ASSERT_TRUE(r);
      const auto answered = Clock::now();
      co_await c->send(endFrame(1));
      const Clock::time_point last = co_await lastKeep(*c, 1, 1s);
      EXPECT_LT(last - answered, 600ms);
      co_await c->close();
    };
    loop.run(scenario());
  }
}

TEST_F(MuxSessionTest, LimitAndBrokenStreams) {
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  TestNode limited(muxConfig("", "2"));
  {
    LogCapture logs;
    auto scenario = [&]() -> awaitable<void> {
      Bytes frames = newFrame(1, kTcp, "127.0.0.1", echo.port(), bytes("a"));
      for (std::uint16_t id : {2, 3}) {
        const Bytes more = newFrame(id, kTcp, "127.0.0.1", echo.port(), bytes("b"));
        frames.insert(frames.end(), more.begin(), more.end());
      }
      auto c = co_await MuxClient::open(limited.port(), frames);
      std::optional<GotFrame> refused = co_await c->until(3, kEnd);
      CO_ASSERT_TRUE(refused);
      EXPECT_NE(refused->option & kOptError, 0);
      // The first two work; once one has ended, a new one fits again.
      co_await c->send(endFrame(1, kOptError));
      co_await c->send(keepFrame(2, bytes("two")));
      std::optional<GotFrame> r = co_await c->until(2, kKeep);
      CO_ASSERT_TRUE(r);
      co_await c->send(newFrame(4, kTcp, "127.0.0.1", echo.port(), bytes("four")));
      r = co_await c->until(4, kKeep);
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
      auto c = co_await MuxClient::open(limited.port(), newFrame(1, kTcp, "127.0.0.1", echo.port(), bytes("hi")));
      std::optional<GotFrame> r = co_await c->until(1, kKeep);
      CO_ASSERT_TRUE(r);
      co_await c->send(k.tail);
      for (;;) {
        std::optional<GotFrame> g = co_await c->next();
        if (!g) break;
      }
      EXPECT_TRUE(static_cast<bool>(c->ended()));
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
  StuckDestination stuck;
  AppTimings t = TestNode::shortTimings();
  t.muxUpStall = 1500ms;
  TestNode stallNode(muxConfig(), t);
  auto scenario = [&]() -> awaitable<void> {
    auto c = co_await MuxClient::open(stallNode.port(), newFrame(1, kTcp, "127.0.0.1", stuck.port()));
    co_await c->send(newFrame(2, kTcp, "127.0.0.1", echo.port()));
    // Far more than the kernel holds for a peer that does not read.
    for (int i = 0; i < 128; ++i) co_await c->send(keepFrame(1, Pattern::get().make(0, 60000)));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      co_await c->send(keepFrame(2, bytes(fmt::format("echo {}", i))));
      std::optional<GotFrame> r = co_await c->until(2, kKeep);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->text(), fmt::format("echo {}", i));
    }
    // The echo waited at most for the stall limit, not for the stuck destination.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::optional<GotFrame> end1 = co_await c->until(1, kEnd);
    CO_ASSERT_TRUE(end1);
    EXPECT_NE(end1->option & kOptError, 0);
    co_await c->close();
  };
  loop.run(scenario());
  EXPECT_TRUE(logs.contains("mux: destination took nothing for 1.5s")) << logs.text();
}

// IdleTimeoutSecond reaches each sub-connection (End, no error option) and the session itself
// once nothing moves either way.
TEST_F(MuxSessionTest, IdleTimeoutEndsQuietSubConnectionsAndThenTheSession) {
  LogCapture logs;
  TestNode idleNode(muxConfig("", "", "1"));
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  using Clock = std::chrono::steady_clock;
  auto scenario = [&]() -> awaitable<void> {
    const Bytes two = concat({newFrame(1, kTcp, "127.0.0.1", echo.port(), bytes("a")),
                              newFrame(2, kTcp, "127.0.0.1", echo.port(), bytes("b"))});
    const auto start = Clock::now();
    auto c = co_await MuxClient::open(idleNode.port(), two);
    std::optional<GotFrame> r = co_await c->until(2, kKeep);
    CO_ASSERT_TRUE(r);
    // Sub-connection 2 talks every 300 ms; 1 says nothing after its first byte.
    bool oneEnded = false;
    for (int i = 0; i < 8; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      co_await t.async_wait(asio::use_awaitable);
      const Bytes more = keepFrame(2, bytes("more"));
      co_await c->send(more);
      for (;;) {
        r = co_await c->next();
        CO_ASSERT_TRUE(r);
        if (r->id == 1 && r->status == kEnd) {
          EXPECT_EQ(r->option & kOptError, 0);
          EXPECT_GE(Clock::now() - start, 900ms);
          oneEnded = true;
        }
        if (r->id == 2 && r->status == kKeep) break;
      }
    }
    EXPECT_TRUE(oneEnded);
    // Then all is quiet, and the session ends (2's End may come before, or not at all when the
    // session's own limit comes first).
    const auto quiet = Clock::now();
    for (;;) {
      r = co_await c->next(5s);
      if (!r) break;
      EXPECT_TRUE(r->id == 2 && r->status == kEnd);
    }
    EXPECT_TRUE(static_cast<bool>(c->ended()));
    EXPECT_GE(Clock::now() - quiet, 900ms);
    EXPECT_LT(Clock::now() - quiet, 3500ms);
  };
  loop.run(scenario());
  EXPECT_TRUE(logs.contains("Sub-connection idle, closed")) << logs.text();
  EXPECT_TRUE(logs.waitFor("Session idle, closed")) << logs.text();
}

// A client that goes away while the reader waits for a destination that takes nothing ends the
// session and every sub-connection at once, not after the stall limit (10 s here).
TEST_F(MuxSessionTest, AClientThatGoesAwayEndsItsStalledSessionAtOnce) {
  LogCapture logs;
  StuckDestination stuck;
  std::chrono::steady_clock::time_point dropped;
  auto scenario = [&]() -> awaitable<void> {
    auto c = co_await MuxClient::open(node.port(), newFrame(1, kTcp, "127.0.0.1", stuck.port()));
    for (int i = 0; i < 64; ++i) {
      const Bytes flood = keepFrame(1, Pattern::get().make(0, 60000));
      co_await c->send(flood);
    }
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    dropped = std::chrono::steady_clock::now();
    c->drop();
  };
  loop.run(scenario());
  // The session's end waits for every sub-connection's.
  EXPECT_TRUE(logs.waitFor("Mux session ended", 3s)) << logs.text();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 2s);
  EXPECT_FALSE(logs.contains("took nothing")) << logs.text();
}

// A second New with the ID of a live sub-connection: the new one gets the ID; what the client
// sent the first one still reaches its destination, whole, then its end.
TEST_F(MuxSessionTest, ASecondNewWithALiveIdLosesNoneOfTheFirstOnesData) {
  LogCapture logs;
  TcpTarget sink(loop, TcpTarget::Mode::Sink);
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  const Bytes part1 = Pattern::get().make(0, 30000), part2 = Pattern::get().make(30000, 30000);
  auto scenario = [&]() -> awaitable<void> {
    const Bytes frames = concat({newFrame(7, kTcp, "127.0.0.1", sink.port(), part1), keepFrame(7, part2),
                                 newFrame(7, kTcp, "127.0.0.1", echo.port(), bytes("second"))});
    auto c = co_await MuxClient::open(node.port(), frames);
    std::optional<GotFrame> r = co_await c->until(7, kKeep);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "second");
    co_await c->close();
  };
  loop.run(scenario());
  EXPECT_TRUE(sink.waitEnded(0));
  const TcpTarget::Conn got = sink.conn(0);
  EXPECT_EQ(got.total, 60000u);
  EXPECT_TRUE(Pattern::get().matches(0, got.received.data(), got.received.size()));
  EXPECT_TRUE(logs.contains("Mux sub-connection replaced by a New with its ID")) << logs.text();
}

// An XUDP socket outlives its session, kept by user and global ID for UdpIdleTimeoutSecond (1 s
// here), at most MuxMaxSubConnections (2 here) per user: a reconnect with the same global ID
// keeps its public port; another user's same global ID never gets it.
TEST_F(MuxSessionTest, AReconnectWithTheSameGlobalIdKeepsThePublicPort) {
  Config cfg = muxConfig("1", "2");
  cfg.AllowUsers = kUser + "," + kOtherUser;
  TestNode keeping(cfg);
  NamedEcho a("A");
  const GlobalId g1{1, 1, 1, 1, 1, 1, 1, 1}, g2{2, 2, 2, 2, 2, 2, 2, 2}, g3{3, 3, 3, 3, 3, 3, 3, 3};
  // One session of `user` with a sub-connection per global ID; the ports the echo saw them on.
  auto ports = [&](std::string user, std::vector<const GlobalId*> ids) -> awaitable<std::vector<unsigned short>> {
    std::vector<unsigned short> seen;
    auto c = co_await MuxClient::open(keeping.port(), {}, user);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto id = static_cast<std::uint16_t>(i + 1);
      const Bytes open = newFrame(id, kUdp, "127.0.0.1", a.port(), bytes("hi"), ids[i]);
      co_await c->send(open);
      std::optional<GotFrame> r = co_await c->until(id, kKeep);
      EXPECT_TRUE(r && r->text() == "A:hi");
      seen.push_back(a.lastPeer().port());
      // Each ended before the next opens: the first is the oldest kept.
      const Bytes end = endFrame(id);
      co_await c->send(end);
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await c->close();
    co_return seen;
  };
  std::vector<unsigned short> first, again, other, three, later;
  auto scenario = [&]() -> awaitable<void> {
    // (Arguments made before each co_await: GCC 12 mishandles temporaries inside one.)
    const std::vector<const GlobalId*> one{&g1}, all{&g1, &g2, &g3}, lastAndFirst{&g3, &g1};
    first = co_await ports(kUser, one);
    again = co_await ports(kUser, one);
    other = co_await ports(kOtherUser, one);
    three = co_await ports(kUser, all);  // g1's is the oldest of three: closed
    later = co_await ports(kUser, lastAndFirst);
  };
  loop.run(scenario());
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(again[0], first[0]);
  EXPECT_NE(other[0], first[0]);
  EXPECT_EQ(three[0], first[0]);
  EXPECT_EQ(later[0], three[2]);
  EXPECT_NE(later[1], three[0]);
  // Past UdpIdleTimeoutSecond every kept socket is closed.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (keeping.app().keptUdp.size() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(keeping.app().keptUdp.size(), 0u);
}

TEST(MuxOff, CommandThreeIsRefusedAsBefore) {
  LogCapture logs;
  TestNode node(makeConfig(kUser));
  Loop loop;
  auto scenario = [&]() -> awaitable<void> {
    auto ws = co_await openWs(node.port(), "/wsv/" + kUser);
    Bytes first = muxHeader();
    const Bytes one = newFrame(1, kTcp, "127.0.0.1", 9);
    first.insert(first.end(), one.begin(), one.end());
    co_await sendBinary(*ws, first);
    Message m = co_await readMessage(*ws, 5s);
    EXPECT_TRUE(m.ec);
  };
  loop.run(scenario());
  EXPECT_TRUE(logs.waitFor("command 3 is not supported, command 01-tcp, 02-udp, 03-mux")) << logs.text();
}

}  // namespace
}  // namespace ferry::test
