// UDP ASSOCIATE: header parsing, what each datagram's tunnel carries, the replies, the reply
// wait, and the association's end with its control connection.
#include "schema/vless.hpp"
#include "harness.hpp"

namespace ferry::sockstest {
namespace {

TEST(UdpHeader, ParsesEachAddressType) {
  struct Case {
    const char* name;
    Bytes in;
    const char* addr;  // empty: an error
    std::size_t payload;
    const char* error;
  };
  const Bytes twelve(12, 'p');
  const Case cases[] = {
      {"IPv4", concat({bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 0x35}), twelve}), "192.0.2.1:53", 12, ""},
      {"fragment 1 is taken whole", concat({bytes({0, 0, 1, 1, 192, 0, 2, 1, 0, 0x35}), twelve}), "192.0.2.1:53", 12, ""},
      {"IPv4, no data", bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 7}), "127.0.0.1:7", 0, ""},
      {"IPv6", concat({udpHeader("2001:db8::1", 53), bytes("x")}), "[2001:db8::1]:53", 1, ""},
      {"IPv4-mapped IPv6", udpHeader("::ffff:10.0.0.1", 53), "10.0.0.1:53", 0, ""},
      {"domain", concat({udpHeader("example.com", 53), bytes("xy")}), "example.com:53", 2, ""},
      {"domain with a colon", udpHeader("a:b", 9), "[a:b]:9", 0, ""},
      {"too short", bytes({0, 0, 0, 1, 192, 0, 2, 1, 0}), "", 0, "insufficient data for UDP header"},
      {"domain beyond the end", concat({bytes({0, 0, 0, 3, 20}), Bytes(10, 'a')}), "", 0,
       "insufficient data for domain name"},
      {"IPv6 beyond the end", concat({bytes({0, 0, 0, 4}), Bytes(17, 0)}), "", 0, "insufficient data for IPv6 address"},
      {"address type 2", bytes({0, 0, 0, 2, 1, 2, 3, 4, 0, 1}), "", 0, "unsupported address type: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = parseUDPRequestHeader(c.in);
    if (*c.addr == 0) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->addr, c.addr);
    EXPECT_EQ(h->payload.size(), c.payload);
    EXPECT_EQ(h->payload.data() + h->payload.size(), c.in.data() + c.in.size());
  }
}

// An association opened on a control connection of its own.
struct Association {
  explicit Association(std::uint16_t proxyPort) : control(proxyPort) {
    reply = socksOpen(control, 3, "0.0.0.0", 0);
    if (reply.size() == 10) port = static_cast<std::uint16_t>((reply[8] << 8) | reply[9]);
    app.connectTo(port);
  }
  Conn control;
  Bytes reply;
  std::uint16_t port = 0;
  UdpConn app;
};

TEST(UdpAssociation, EachDatagramGoesWithItsHeaderAndItsRepliesComeBack) {
  struct Case {
    const char* host;
    Bytes head;    // the SOCKS5 UDP header the application sends
    Bytes replyHead;  // the one on the replies
  };
  const Case cases[] = {
      {"192.0.2.1", bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 0x35}), bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 0x35})},
      {"192.0.2.1", bytes({0, 0, 1, 1, 192, 0, 2, 1, 0, 0x35}), bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 0x35})},
      {"2001:db8::1", udpHeader("2001:db8::1", 53), udpHeader("2001:db8::1", 53)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.head));
    // Two replies in one message and a third in the next; the node then drops the tunnel.
    ScriptedNode node({{bytes({0, 0, 0, 3, 'a', 'b', 'c', 0, 1, 'd'}), bytes({0, 2, 'e', 'f'})}, true});
    Client client(Client::settingsFor(node.url()));
    Association a(client.port());
    ASSERT_EQ(a.reply.size(), 10u);
    EXPECT_EQ(hex(Bytes(a.reply.begin(), a.reply.begin() + 8)), hex(bytes({5, 0, 0, 1, 127, 0, 0, 1})));

    const Bytes payload(12, 'q');
    ASSERT_EQ(a.app.send(concat({c.head, payload})), 0);
    for (const Bytes& data : {bytes("abc"), bytes("d"), bytes("ef")}) {
      auto got = a.app.recv(5s);
      ASSERT_TRUE(got) << "missing reply " << hex(data);
      EXPECT_EQ(hex(*got), hex(concat({c.replyHead, data})));
    }
    node.waitEnded(1);
    auto tunnels = node.received();
    ASSERT_EQ(tunnels.size(), 1u);
    // One message: the UDP request header with the framed datagram as its payload.
    EXPECT_EQ(hex(tunnels[0].at(0)), hex(test::vlessRequest(kUuid, c.host, 53, "udp", concat({bytes({0, 12}), payload}))));
    EXPECT_EQ(tunnels[0].size(), 1u);
  }
}

TEST(UdpAssociation, BadDatagramsAreDroppedAndTheAssociationGoesOn) {
  LogCapture logs(log::Level::Debug);
  ScriptedNode node({{bytes({0, 0, 0, 2, 'o', 'k'})}, true});
  Client client(Client::settingsFor(node.url()));
  Association a(client.port());
  ASSERT_EQ(a.app.send(bytes({0, 0, 0, 1, 192, 0, 2, 1, 0})), 0);               // 9 bytes
  ASSERT_EQ(a.app.send(bytes({0, 0, 0, 2, 192, 0, 2, 1, 0, 53})), 0);           // address type 2
  ASSERT_EQ(a.app.send(concat({bytes({0, 0, 0, 3, 20}), Bytes(10, 'a')})), 0);  // name beyond the end
  ASSERT_EQ(a.app.send(bytes({0, 0, 0, 3, 0, 0, 53, 'x', 'y', 'z'})), 0);        // an empty name: no lookup
  const Bytes empty = bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 53});                  // no data: a 0-length packet
  ASSERT_EQ(a.app.send(empty), 0);
  auto got = a.app.recv(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(hex(*got), hex(concat({empty, bytes("ok")})));
  node.waitEnded(1);
  auto tunnels = node.received();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(hex(tunnels[0].at(0)), hex(test::vlessRequest(kUuid, "192.0.2.1", 53, "udp", bytes({0, 0}))));
  // The empty name never reached a resolver, which would have answered with this machine.
  EXPECT_TRUE(logs.waitFor("UDP forward error: failed to resolve target address: lookup : invalid domain name"));
  EXPECT_EQ(node.opened(), 1u);
}

TEST(UdpAssociation, ASilentNodeIsGivenUpAfterTheReplyWait) {
  LogCapture logs(log::Level::Debug);
  ScriptedNode node({});
  ClientSettings s = Client::settingsFor(node.url());
  s.udpReplyTimeout = 300ms;
  Client client(s);
  Association a(client.port());
  ASSERT_EQ(a.app.send(concat({bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 53}), bytes("x")})), 0);
  auto ended = node.waitEnded(1);
  ASSERT_EQ(ended.size(), 1u) << "the tunnel was never closed";
  EXPECT_GE(ended[0], 300ms);
  EXPECT_TRUE(logs.waitFor("DEBUG UDP forward error: timeout waiting for response from target websocket"));
  EXPECT_FALSE(a.app.recv(10ms));
}

TEST(UdpAssociation, EndsWithItsControlConnection) {
  LogCapture logs(log::Level::Info);
  ScriptedNode node({});
  Client client(Client::settingsFor(node.url()));
  Association a(client.port());
  ASSERT_NE(a.port, 0);
  EXPECT_TRUE(logs.waitFor("INFO UDP association established on 127.0.0.1:" + std::to_string(a.port) +
                           " for client 127.0.0.1:"));
  a.control.close();
  // Once the socket is closed the port refuses datagrams (ICMP port unreachable on loopback).
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + 5s; !refused && std::chrono::steady_clock::now() < until;) {
    int err = a.app.send(bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 53, 'x'}));
    if (err == ECONNREFUSED) refused = true;
    a.app.recv(20ms, &err);
    if (err == ECONNREFUSED) refused = true;
  }
  EXPECT_TRUE(refused) << "the association's port still takes datagrams";
}

}  // namespace
}  // namespace ferry::sockstest
