// VLESS UDP exchanges: one datagram out, one back, with real UDP destinations on loopback.
#include "support/capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket/stream.hpp>
#include "harness.hpp"
#include "support/test_node.hpp"

namespace ferry::test {
namespace {

const std::string kUser = "3c5e0a7d-9d1f-4b0e-8f55-2a6c0e9b7d21";

// Runs vlessUDP itself on a server-side WebSocket made here, so the test sees its exact count: the
// reply message (the request message is charged by the session before it).
awaitable<std::int64_t> serveOne(App* app, tcp::acceptor* acceptor, Bytes headerData) {
  auto [ec, sock] = co_await acceptor->async_accept(nothrow);
  if (ec) co_return -1;
  // Beast's server stream does the handshake; the session then writes on the node's connection.
  beast::websocket::stream<tcp::socket> handshake(std::move(sock));
  auto [aec] = co_await handshake.async_accept(nothrow);
  if (aec) co_return -1;
  WsConn ws(std::move(handshake.next_layer()), 0);
  Result<ProtoVLESS> parsed = VLESSParse(headerData);
  if (!parsed) co_return -2;
  std::int64_t n = 0;
  {
    SessionMeter meter(app->live, kUser, ws.get_executor());
    co_await app->vlessUDP(*parsed, ws, meter);
    n = meter.upBytes() + meter.downBytes();
  }
  error_code ignored;
  ws.socket().shutdown(tcp::socket::shutdown_both, ignored);
  ws.socket().close(ignored);
  co_return n;
}

// Sends nothing after the handshake, because serveOne already holds the request.
awaitable<Message> receiveReply(unsigned short port) {
  const std::string path = "/";
  auto ws = co_await openWs(port, path);
  co_return co_await readMessage(*ws, 5s);
}

class UdpSessionTest : public ::testing::Test {
 protected:
  TestNode node{makeConfig(kUser)};
  Loop loop;
};

TEST_F(UdpSessionTest, OneDatagramOutOneReplyBack) {
  const Bytes big = Pattern::get().make(0, 9000);
  Bytes twoPackets = udpFrame(bytesOf("abc"));
  const Bytes d = udpFrame(bytesOf("d"));
  twoPackets.insert(twoPackets.end(), d.begin(), d.end());
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<Bytes> reply;
    Bytes datagram;
    std::optional<Bytes> message;  // what the client gets; none when the node sends nothing
    std::int64_t count;
    const char* stdoutLine;
  };
  Bytes cut{5, 0, 0x20, 0x00};
  cut.insert(cut.end(), big.begin(), big.begin() + 8192);
  const Case cases[] = {
      {"3 bytes, 5-byte reply", udpFrame(bytesOf("abc")), bytesOf("HELLO"), bytesOf("abc"),
       Bytes{5, 0, 0, 5, 'H', 'E', 'L', 'L', 'O'}, 9, nullptr},
      {"two packets joined", twoPackets, bytesOf("ok"), bytesOf("abcd"), Bytes{5, 0, 0, 2, 'o', 'k'}, 6, nullptr},
      {"empty payload", {}, bytesOf("x"), {}, Bytes{5, 0, 0, 1, 'x'}, 5, nullptr},
      {"zero-length reply", udpFrame(bytesOf("abc")), Bytes{}, bytesOf("abc"), Bytes{5, 0, 0, 0}, 4, nullptr},
      {"reply cut to the buffer", udpFrame(bytesOf("abc")), big, bytesOf("abc"), cut, 4 + 8192, nullptr},
      {"malformed framing", Bytes{0x00}, bytesOf("y"), {}, Bytes{5, 0, 0, 1, 'y'}, 5, "Incomplete length buffer"},
      {"silent destination", udpFrame(bytesOf("abc")), std::nullopt, bytesOf("abc"), std::nullopt, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const std::optional<Bytes> reply = c.reply;
    UdpTarget target(loop, [reply](const Bytes&) { return reply; });
    tcp::acceptor acceptor(asio::make_strand(node.ioc()), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Bytes headerData = vlessRequest(kUser, "127.0.0.1", target.port(), "udp", c.payload, 5);

    test::FdCapture out(STDOUT_FILENO);
    auto served = asio::co_spawn(acceptor.get_executor(), serveOne(&node.app(), &acceptor, headerData),
                                 asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    Message m = loop.run(receiveReply(acceptor.local_endpoint().port()));
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    const std::int64_t count = served.get();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string printed = out.take();

    EXPECT_EQ(count, c.count);
    ASSERT_TRUE(target.waitDatagrams(1));
    EXPECT_EQ(target.received(), std::vector<Bytes>{c.datagram});
    if (c.message) {
      ASSERT_FALSE(m.ec) << m.ec.message();
      EXPECT_TRUE(m.binary);
      EXPECT_EQ(m.data, *c.message);
      EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
    } else {
      EXPECT_TRUE(m.ec);
      EXPECT_TRUE(m.data.empty());
      EXPECT_GE(took, 450ms) << "the wait for the reply is the node's bound";
      EXPECT_TRUE(logs.contains("ERROR Error reading from UDP connection:")) << logs.text();
      EXPECT_TRUE(logs.contains("i/o timeout")) << logs.text();
    }
    if (c.stdoutLine) {
      EXPECT_NE(printed.find(c.stdoutLine), std::string::npos) << printed;
    }
  }
}

// Through the front: the header data is charged on top of the exchange, the node answers once
// and closes, and a second message from the client is never read. The totals sit on a KB
// boundary, so one byte counted too few or too many shows.
awaitable<Download> udpThroughFront(unsigned short nodePort, Bytes request) {
  const std::string path = "/wsv/" + kUser;
  auto ws = co_await openWs(nodePort, path);
  co_await sendBinary(*ws, request);
  // Sent before the reply is read, so it is already on its way while the node handles the first
  // exchange.
  const Bytes second = udpFrame(bytesOf("second"));
  co_await sendBinary(*ws, second);
  co_return co_await readUntilEnd(*ws, 0, true);
}

TEST_F(UdpSessionTest, FrontChargesHeaderDataAndClosesAfterTheReply) {
  const Bytes packet(100, 'p');
  std::size_t replyLen = 0;
  UdpTarget target(loop, [&replyLen](const Bytes&) { return std::optional<Bytes>(Bytes(replyLen, 'r')); });
  const Bytes request = vlessRequest(kUser, "127.0.0.1", target.port(), "udp", udpFrame(packet));
  // the request message (the packet in it counted once) + the reply message (4 + n)
  const std::size_t fixed = request.size() + 4;
  struct Case {
    std::size_t total;
    std::int64_t kbAfter;
  };
  // The user's bytes add up across exchanges: 1024, 2047, then 4094 in all.
  const Case cases[] = {{1024, 1}, {1023, 1}, {2047, 3}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].total);
    replyLen = cases[i].total - fixed;
    Download d = loop.run(udpThroughFront(node.port(), request));
    EXPECT_TRUE(d.headerOk);
    EXPECT_EQ(d.messages, 1u);
    EXPECT_EQ(d.data.size(), 2 + replyLen);
    EXPECT_NE(d.end, beast::error::timeout);
    EXPECT_EQ(waitKb(node.app(), kUser, cases[i].kbAfter), cases[i].kbAfter);
    ASSERT_TRUE(target.waitDatagrams(i + 1));
    EXPECT_EQ(target.received().size(), i + 1) << "the second message was sent on";
  }
}

}  // namespace
}  // namespace ferry::test
