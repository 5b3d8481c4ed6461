// CONNECT through tunnels: the fixed replies, both directions ending together, and real traffic
// through real nodes (Debian's v2ray and ferry's own).
#include <cstdio>

#include "harness.hpp"

namespace ferry::sockstest {
namespace {

const Bytes kUnreachable = bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0});

Bytes successReply(std::uint16_t port) {
  return bytes({5, 0, 0, 1, 0, 0, 0, 0, port >> 8, port & 0xff});
}

TEST(TcpRelay, FailureReplyWhenNoTunnelOpens) {
  // Accepts TCP but never answers the upgrade: only the opening budget ends the wait.
  Loop silentIo(1);
  tcp::acceptor silent(silentIo.ioc(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string silentUrl = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/wsv/x";

  const std::string urls[] = {
      "ws://127.0.0.1:" + std::to_string(closedPort()) + "/wsv/x",
      "http://127.0.0.1:80/wsv/x",  // neither ws nor wss
      silentUrl,
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    ClientSettings s = Client::settingsFor(url);
    s.dialTimeout = 300ms;
    Client client(s);
    Conn conn(client.port());
    EXPECT_EQ(hex(socksOpen(conn, 1, "example.com", 443)), hex(kUnreachable));
    EXPECT_TRUE(conn.waitClosed());
  }
}

TEST(TcpRelay, SuccessReplyEchoesThePortForEveryAddressType) {
  ScriptedNode node({});
  Client client(Client::settingsFor(node.url()));
  const std::pair<const char*, std::uint16_t> cases[] = {{"192.0.2.1", 443}, {"example.com", 443}, {"2001:db8::1", 8080}};
  for (auto [host, port] : cases) {
    Conn conn(client.port());
    EXPECT_EQ(hex(socksOpen(conn, 1, host, port)), hex(successReply(port))) << host;
  }
}

// A request no VLESS header can carry is refused at once, not answered with success and a
// tunnel that dies.
TEST(TcpRelay, AnEmptyDomainGetsTheFailureReply) {
  ScriptedNode node({});
  Client client(Client::settingsFor(node.url()));
  Conn conn(client.port());
  EXPECT_EQ(hex(socksOpen(conn, 1, "", 443)), hex(kUnreachable));
  EXPECT_TRUE(conn.waitClosed());
}

// A node that sends its close and then waits for the client to drop the connection does not hold
// the relay: the tunnel answers the close, waits a bounded moment for the node's FIN, and ends.
TEST(TcpRelay, ANodesCloseEndsTheRelayEvenIfTheNodeKeepsTheConnection) {
  ScriptedNode::Script script{{bytes({0, 0, 'h', 'i'})}};
  script.closeThenHold = true;
  ScriptedNode node(script);
  Client client(Client::settingsFor(node.url()));
  Conn conn(client.port());
  ASSERT_EQ(hex(socksOpen(conn, 1, "192.0.2.1", 80)), hex(successReply(80)));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  Bytes got = conn.readToEnd(closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, bytes("hi"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(node.waitEnded(1).size(), 1u) << "the tunnel's TCP connection was dropped";
}

TEST(TcpRelay, TheNodeDroppingTheTunnelEndsTheRelayAfterItsData) {
  LogCapture logs(log::Level::Debug);
  Bytes data(100000, 'd');
  ScriptedNode node({{concat({bytes({0, 0}), data}), bytes("end")}, /*dropAfter=*/true});
  Client client(Client::settingsFor(node.url()));
  Conn conn(client.port());
  ASSERT_EQ(hex(socksOpen(conn, 1, "192.0.2.1", 80)), hex(successReply(80)));
  bool closed = false;
  Bytes got = conn.readToEnd(closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got == concat({data, bytes("end")})) << got.size() << " bytes";
  EXPECT_TRUE(logs.waitFor("DEBUG TCP relay error: "));
}

TEST(TcpRelay, EveryByteReachesAClientThatIsStillSending) {
  // The relay is over (the node dropped the tunnel after its data) while most of that data still
  // waits in the proxy's send queue for a slow reader, and the client sends more. Input that
  // finds the socket closed, or unread at the close, makes the kernel reset the connection and
  // throw the queued data away.
  LogCapture logs(log::Level::Debug);
  Bytes data(1 << 20, 'd');
  ScriptedNode node({{concat({bytes({0, 0}), data})}, /*dropAfter=*/true});
  ClientSettings s = Client::settingsFor(node.url());
  s.closeLinger = 5s;
  Client client(s);
  Conn conn(client.port(), "127.0.0.1", /*receiveBuffer=*/4096);
  ASSERT_EQ(hex(socksOpen(conn, 1, "192.0.2.1", 80)), hex(successReply(80)));
  ASSERT_TRUE(logs.waitFor("DEBUG TCP relay error: "));
  conn.send(bytes("late"));
  std::this_thread::sleep_for(200ms);  // a reset, if one comes, arrives before we read
  bool closed = false;
  Bytes got = conn.readToEnd(closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// The node's stream as thousands of small messages, more than the relay gathers into one write,
// to a client that reads slowly: every byte arrives in order, and the last ones arrive while the
// node stays silent and keeps the tunnel open (nothing waits for a message that is not coming).
TEST(TcpRelay, SmallMessagesArriveInOrderWithNoneHeldBack) {
  ScriptedNode::Script script;
  Bytes all;
  for (std::size_t i = 0; i < 3000; ++i) {
    Bytes m(1 + (i * 37) % 97);
    for (std::size_t k = 0; k < m.size(); ++k) m[k] = static_cast<std::uint8_t>(i * 131 + k);
    all.insert(all.end(), m.begin(), m.end());
    script.messages.push_back(i == 0 ? concat({bytes({0, 0}), m}) : m);
  }
  ASSERT_GT(all.size(), 128u * 1024) << "the stream must exceed what one write gathers";
  ScriptedNode node(script);
  Client client(Client::settingsFor(node.url()));
  Conn conn(client.port(), "127.0.0.1", /*receiveBuffer=*/4096);
  ASSERT_EQ(hex(socksOpen(conn, 1, "192.0.2.1", 80)), hex(successReply(80)));
  std::this_thread::sleep_for(200ms);  // let the node's messages pile up behind the small window
  Bytes got = conn.read(all.size(), 5s);
  ASSERT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all) << "bytes out of order or altered";
}

TEST(TcpRelay, TheClientClosingEndsTheTunnel) {
  LogCapture logs(log::Level::Debug);
  ScriptedNode node({});
  Client client(Client::settingsFor(node.url()));
  {
    Conn conn(client.port());
    ASSERT_EQ(hex(socksOpen(conn, 1, "192.0.2.1", 80)), hex(successReply(80)));
    conn.send(bytes("abc"));
    EXPECT_TRUE(logs.waitFor("INFO TCP relay established between 127.0.0.1:"));
  }
  auto ended = node.waitEnded(1);
  ASSERT_EQ(ended.size(), 1u) << "the tunnel stayed open";
  auto got = node.received();
  ASSERT_EQ(got[0].size(), 2u);
  EXPECT_EQ(got[0][1], bytes("abc"));
  // A clean end of the client's side is no relay error.
  EXPECT_EQ(logs.text().find("TCP relay error"), std::string::npos) << logs.text();
}

// ---- through real nodes ----

enum class NodeKind { V2ray, V2rayTls, Ferry };

std::string nodeName(const ::testing::TestParamInfo<NodeKind>& p) {
  switch (p.param) {
    case NodeKind::V2ray: return "v2ray";
    case NodeKind::V2rayTls: return "v2ray_wss";
    case NodeKind::Ferry: return "ferry";
  }
  return "?";
}

class ThroughNode : public ::testing::TestWithParam<NodeKind> {
 protected:
  void SetUp() override {
    if (GetParam() != NodeKind::Ferry) {
      if (::access(kV2ray, X_OK) != 0) GTEST_SKIP() << kV2ray << " is not installed";
      node_ = std::make_unique<V2rayNode>(GetParam() == NodeKind::V2rayTls);
    } else {
      node_ = std::make_unique<FerryNode>();
    }
    client_ = std::make_unique<Client>(Client::settingsFor(node_->url()));
  }
  void TearDown() override {
    client_.reset();
    node_.reset();
  }
  std::uint16_t port() const { return client_->port(); }

  std::unique_ptr<Node> node_;
  std::unique_ptr<Client> client_;
};

TEST_P(ThroughNode, CurlFetchesAPageByName) {
  TcpDest web(TcpDest::Mode::Http);
  const std::string cmd = "curl -sS --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(port()) +
                          " http://localhost:" + std::to_string(web.port()) + "/ 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, web.body);
}

TEST_P(ThroughNode, ThirtyTwoMiBEachWayArriveByteExact) {
  TcpDest dest(TcpDest::Mode::Bulk);
  auto received = dest.bulkReceived.get_future();
  Conn conn(port());
  ASSERT_EQ(hex(socksOpen(conn, 1, "127.0.0.1", dest.port())), hex(successReply(dest.port())));

  std::thread upload([&] {
    std::vector<std::uint8_t> chunk(65536);
    for (std::size_t at = 0; at < dest.bulk; at += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = TcpDest::pattern(at + i, true);
      conn.send(chunk.data(), std::min(chunk.size(), dest.bulk - at));
    }
  });
  std::size_t at = 0;
  bool same = true;
  while (at < dest.bulk) {
    Bytes got = conn.read(std::min<std::size_t>(1 << 20, dest.bulk - at), 30s);
    if (got.empty()) break;
    for (std::size_t i = 0; i < got.size() && same; ++i) same = got[i] == TcpDest::pattern(at + i, false);
    at += got.size();
  }
  upload.join();
  EXPECT_EQ(at, dest.bulk);
  EXPECT_TRUE(same) << "download corrupted";
  ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(received.get()) << "upload corrupted";
}

TEST_P(ThroughNode, TheDestinationClosingEndsTheRelay) {
  TcpDest dest(TcpDest::Mode::Bye);
  Conn conn(port());
  ASSERT_EQ(hex(socksOpen(conn, 1, "127.0.0.1", dest.port())), hex(successReply(dest.port())));
  bool closed = false;
  EXPECT_EQ(conn.readToEnd(closed, 10s), bytes("bye"));
  EXPECT_TRUE(closed);
}

TEST_P(ThroughNode, UdpDatagramsComeBackWithTheirHeader) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    Loop io(2);
    UdpTarget echo(io, UdpTarget::echo(), host);
    Conn control(port());
    Bytes reply = socksOpen(control, 3, "0.0.0.0", 0);
    ASSERT_EQ(reply.size(), 10u);
    const std::uint16_t assoc = static_cast<std::uint16_t>((reply[8] << 8) | reply[9]);
    UdpConn app;
    app.connectTo(assoc);
    const Bytes head = udpHeader(host, echo.port());
    const Bytes datagram = concat({head, bytes("ping through ferry")});
    ASSERT_EQ(app.send(datagram), 0);
    auto back = app.recv(10s);
    ASSERT_TRUE(back);
    EXPECT_EQ(hex(*back), hex(datagram));
  }
}

INSTANTIATE_TEST_SUITE_P(Nodes, ThroughNode, ::testing::Values(NodeKind::V2ray, NodeKind::V2rayTls, NodeKind::Ferry), nodeName);

}  // namespace
}  // namespace ferry::sockstest
