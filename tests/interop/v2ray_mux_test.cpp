// v2ray 4.34 as the client of multiplexed sessions and long-lived UDP sessions: with its mux on,
// many TCP downloads and a UDP echo share one WebSocket; with mux off and UdpSessions on, a
// stream of datagrams shares one UDP session.
#include "interop/v2ray_support.hpp"

namespace ferry::test {
namespace {

const std::string kUser = kV2rayUser;

// Each search resumes one byte after the last hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

Config nodeConfig(bool mux, bool udpSessions) {
  Config c = makeConfig(kUser);
  c.EnableMux = mux ? "true" : "false";
  c.UdpSessions = udpSessions ? "true" : "false";
  return c;
}

// Tally of one echo run. `sent` counts sends without a local error, which says nothing about
// delivery. An answer adds to either `answered` or `wrong`, and a repeat of one already accepted
// is wrong, so `answered` cannot exceed the number of datagrams requested.
struct EchoResult {
  int sent = 0;
  int answered = 0;
  int wrong = 0;
};

// `n` datagrams of mixed sizes through one SOCKS5 UDP association, one every `pace` (v2ray's
// mux client corrupts its own stream when datagrams reach it in bursts), each carrying its
// number; counts the answers that come back whole.
awaitable<EchoResult> socksUdpEcho(unsigned short socksPort, unsigned short targetPort, int n,
                                   std::chrono::milliseconds pace) {
  auto ex = co_await asio::this_coro::executor;
  const std::unique_ptr<SocksUdp> association = co_await socksUdpAssociate(socksPort, 120s);
  udp::socket& sock = association->sock;
  const udp::endpoint relay = association->relay;
  const Bytes head = socksUdpHead(targetPort);
  auto sizeOf = [](int i) { return static_cast<std::size_t>(8 + (i * 131) % 1393); };
  EchoResult res;
  std::vector<bool> seen(static_cast<std::size_t>(n), false);

  auto sender = [&]() -> awaitable<void> {
    asio::steady_timer timer(ex);
    for (int i = 0; i < n; ++i) {
      Bytes d = head;
      const Bytes body = Pattern::get().make(static_cast<std::uint64_t>(i), sizeOf(i));
      d.insert(d.end(), body.begin(), body.end());
      d[10] = static_cast<std::uint8_t>(i >> 8);
      d[11] = static_cast<std::uint8_t>(i & 0xff);
      auto [ec, sn] = co_await sock.async_send_to(asio::buffer(d), relay, nothrow);
      if (!ec) ++res.sent;
      timer.expires_after(pace);
      co_await timer.async_wait(nothrow);
    }
  };
  auto receiver = [&]() -> awaitable<void> {
    Bytes in(65536);
    while (res.answered < n) {
      const std::optional<std::size_t> got = co_await receiveWithin(sock, in, 5s);
      if (!got) break;
      if (*got < 12) {
        ++res.wrong;
        continue;
      }
      const int i = in[10] << 8 | in[11];
      Bytes want = Pattern::get().make(static_cast<std::uint64_t>(i), sizeOf(i));
      want[0] = in[10];
      want[1] = in[11];
      const bool whole = i < n && !seen[static_cast<std::size_t>(i)] && *got - 10 == want.size() &&
                         std::equal(want.begin(), want.end(), in.begin() + 10);
      if (whole) {
        seen[static_cast<std::size_t>(i)] = true;
        ++res.answered;
      } else {
        ++res.wrong;
      }
    }
  };
  using namespace asio::experimental::awaitable_operators;
  auto s = sender();
  auto r = receiver();
  auto both = std::move(s) && std::move(r);
  co_await std::move(both);
  co_return res;
}

// v2ray against a node in this process, whose log is captured; a test's peers run on `loop`.
class V2rayMux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kV2ray, X_OK) != 0) GTEST_SKIP() << kV2ray << " is not installed";
  }
  LogCapture logs;
  Loop loop;
};
using V2rayUdpSessions = V2rayMux;

TEST_F(V2rayMux, ManyDownloadsShareOneSessionByteExact) {
  TestNode node(nodeConfig(true, false));
  HttpOrigin origin(loop);
  V2rayClient v2ray(node.port(), "/wsv/" + kUser, R"({"enabled": true, "concurrency": 64})");
  ASSERT_TRUE(v2ray.ready()) << v2ray.log();

  constexpr int kStreams = 32;
  std::vector<std::future<Fetch>> fetches;
  std::vector<std::uint64_t> sizes;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kStreams; ++i) {
    const std::uint64_t size = (1u << 20) + 4099u * static_cast<unsigned>(i) * 37u;
    sizes.push_back(size);
    fetches.push_back(asio::co_spawn(asio::make_strand(loop.ioc()), socksGet(v2ray.socksPort(), origin.port(), size),
                                     asio::use_future));
  }
  std::uint64_t moved = 0;
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(fetches[i].wait_for(90s), std::future_status::ready);
    Fetch f = fetches[i].get();
    EXPECT_TRUE(f.error.empty() && f.headerOk && f.patternOk && f.body == sizes[i])
        << "stream " << i << ": " << f.body << " of " << sizes[i] << " bytes, pattern " << f.patternOk << ", error '"
        << f.error << "'";
    moved += f.body;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string records = logs.text();
  EXPECT_EQ(count(records, "Session started mux"), 1u) << records.substr(0, 4000);
  EXPECT_EQ(records.find("ERROR"), std::string::npos) << records.substr(records.find("ERROR"), 2000);
  std::printf("[ measured ] %d downloads, %.1f MiB in %.2f s on one mux session\n", kStreams,
              static_cast<double>(moved) / (1 << 20), secs);
}

// A node with mux on, v2ray with its mux on as its client, and a UDP destination that echoes.
struct MuxUdpEcho {
  explicit MuxUdpEcho(Loop& loop) : target(loop, UdpTarget::echo()) {}
  TestNode node{nodeConfig(true, false)};
  UdpTarget target;
  V2rayClient v2ray{node.port(), "/ws-vless", R"({"enabled": true})"};
};

TEST_F(V2rayMux, PacedUdpEchoThroughTheMuxSession) {
  MuxUdpEcho rig(loop);
  V2rayClient& v2ray = rig.v2ray;
  ASSERT_TRUE(v2ray.ready()) << v2ray.log();
  EchoResult r = loop.run(socksUdpEcho(v2ray.socksPort(), rig.target.port(), 1000, 3ms), 120s);
  EXPECT_EQ(r.sent, 1000);
  EXPECT_EQ(r.answered, 1000) << r.wrong << " wrong; " << v2ray.log();
  EXPECT_EQ(r.wrong, 0);
  const std::string records = logs.text();
  EXPECT_EQ(count(records, "Session started mux"), 1u) << records.substr(0, 4000);
}

// Unpaced, v2ray's mux client may cut a frame head short in its own stream. The node must then
// end that session with a log line and close its sub-connections; the client's next session
// works.
TEST_F(V2rayMux, ABurstThatBreaksTheClientsStreamEndsItsSessionCleanly) {
  MuxUdpEcho rig(loop);
  V2rayClient& v2ray = rig.v2ray;
  ASSERT_TRUE(v2ray.ready()) << v2ray.log();
  EchoResult burst = loop.run(socksUdpEcho(v2ray.socksPort(), rig.target.port(), 3000, 0ms), 120s);
  const std::string records = logs.text();
  const std::size_t at = records.find("Error reading mux frame:");
  const bool broke = at != std::string::npos;
  const std::string line = broke ? records.substr(at, records.find('\n', at) - at) : "stream intact";
  std::printf("[ measured ] burst of 3000: %d answered; %s\n", burst.answered, line.c_str());
  if (broke) {
    EXPECT_NE(records.find("Mux session ended"), std::string::npos) << records.substr(0, 4000);
  }
  EchoResult after = loop.run(socksUdpEcho(v2ray.socksPort(), rig.target.port(), 100, 3ms), 60s);
  EXPECT_EQ(after.answered, 100) << v2ray.log();
}

// v2ray's mux reader refuses a UDP frame over 8192 bytes, and that ends its whole mux connection:
// the node drops such a reply, and a TCP sub-connection on the same session lives on.
TEST_F(V2rayMux, AReplyOverEightKilobytesLeavesTheTcpSubConnectionAlive) {
  TestNode node(nodeConfig(true, false));
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  // "N": answers N bytes; anything else: "short".
  UdpTarget sized(loop, [](const Bytes& req) -> std::optional<Bytes> {
    if (req == bytes("N")) return Bytes(9000, 'x');
    return bytes("short");
  });
  V2rayClient v2ray(node.port(), "/ws-vless", R"({"enabled": true})");
  ASSERT_TRUE(v2ray.ready()) << v2ray.log();
  auto scenario = [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream tcp(ex);
    tcp.expires_after(30s);
    co_await socksRequest(tcp, v2ray.socksPort(), 1, echo.port());
    auto roundTrip = [&](std::string text) -> awaitable<std::string> {
      co_await asio::async_write(tcp, asio::buffer(text), asio::use_awaitable);
      std::string back(text.size(), '\0');
      auto [ec, n] = co_await asio::async_read(tcp, asio::buffer(back), nothrow);
      co_return ec ? "error: " + ec.message() : back;
    };
    EXPECT_EQ(co_await roundTrip("before"), "before");

    const std::unique_ptr<SocksUdp> association = co_await socksUdpAssociate(v2ray.socksPort(), 30s);
    udp::socket& sock = association->sock;
    const udp::endpoint relay = association->relay;
    Bytes big = socksUdpHead(sized.port()), small = socksUdpHead(sized.port());
    big.push_back('N');
    small.push_back('s');
    co_await sock.async_send_to(asio::buffer(big), relay, asio::use_awaitable);
    EXPECT_TRUE(sized.waitDatagrams(1));
    // The small answer comes back through the same sub-connection, and the TCP one still echoes.
    Bytes in(65536);
    std::string answer;
    for (int attempt = 0; attempt < 20 && answer.empty(); ++attempt) {
      co_await sock.async_send_to(asio::buffer(small), relay, asio::use_awaitable);
      asio::steady_timer t(ex, 100ms);
      co_await t.async_wait(asio::use_awaitable);
      error_code ec;
      const std::size_t n = sock.available(ec) > 0 ? sock.receive(asio::buffer(in), 0, ec) : 0;
      if (!ec && n > 10) answer.assign(in.begin() + 10, in.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(answer, "short");
    EXPECT_EQ(co_await roundTrip("after"), "after");
  };
  loop.run(scenario(), 60s);
  const std::string records = logs.text();
  EXPECT_EQ(count(records, "Session started mux"), 1u) << records.substr(0, 4000) << v2ray.log();
  EXPECT_NE(node.app().metrics.render("", "").find("\nferry_udp_datagrams_dropped_total 1\n"), std::string::npos);
}

TEST_F(V2rayUdpSessions, ThousandDatagramsOnOneSessionAllAnswered) {
  TestNode node(nodeConfig(false, true));
  UdpTarget target(loop, UdpTarget::echo());
  V2rayClient v2ray(node.port(), "/wsv/" + kUser + "?ed=2560");
  ASSERT_TRUE(v2ray.ready()) << v2ray.log();
  EchoResult r = loop.run(socksUdpEcho(v2ray.socksPort(), target.port(), 1000, 1ms), 120s);
  EXPECT_EQ(r.answered, 1000) << r.wrong << " wrong; " << v2ray.log();
  EXPECT_EQ(r.wrong, 0);
  const std::string records = logs.text();
  EXPECT_EQ(count(records, "Session started udp"), 1u) << records.substr(0, 4000);
  EXPECT_EQ(target.received().size(), 1000u);
}

}  // namespace
}  // namespace ferry::test
