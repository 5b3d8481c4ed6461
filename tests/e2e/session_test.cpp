// Sessions against the built executable, driven by a hand-written WebSocket client: how a
// client's close ends a session, and what the node then charges.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <regex>

#include "node.hpp"
#include "support/raw_ws.hpp"
#include "support/registration_service.hpp"

namespace ferry::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "Used Traffic:    N KB" from the status page; -1 when the page does not answer.
long long usedTrafficKb(boost::asio::io_context& ioc, unsigned short port) {
  auto s = connectTo(ioc, port);
  if (!s) return -1;
  setReadTimeout(*s, 2s);
  boost::asio::write(*s, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string page;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = s->read_some(boost::asio::buffer(buf), ec);
    if (ec || n == 0) break;
    page.append(buf, n);
  }
  std::smatch m;
  if (!std::regex_search(page, m, std::regex(R"(Used Traffic:\s+(\d+) KB)"))) return -1;
  return std::stoll(m[1]);
}

// A client WebSocket on /wsv/x (the user is in the VLESS header) with its reads bounded; null
// when it cannot connect or the upgrade fails.
std::unique_ptr<tcp::socket> upgradedClient(boost::asio::io_context& ioc, unsigned short port) {
  auto client = connectTo(ioc, port);
  if (!client) return nullptr;
  setReadTimeout(*client, 5s);
  const std::string head = wsUpgrade(*client, "/wsv/x");
  if (head.find("101 Switching Protocols") != std::string::npos) return client;
  ADD_FAILURE() << head;
  return nullptr;
}

// The VLESS header for 127.0.0.1:dstPort with `n` bytes of `fill` after it, as one message.
std::vector<std::uint8_t> firstMessage(unsigned short dstPort, std::size_t n, std::uint8_t fill) {
  std::vector<std::uint8_t> first = vlessHeader(kE2eUser, dstPort);
  first.resize(first.size() + n, fill);
  return first;
}

using SessionClose = NodeProcessTest;

// A client that does what RFC 6455 asks of it (send a close, read the answer, then wait for the
// server to drop the TCP connection) ends its session at once: the destination sees EOF, the
// traffic is charged, and the client gets the server's FIN, not a reset.
TEST_F(SessionClose, AClientsCloseEndsTheSessionWithoutWaitingForTheClient) {
  boost::asio::io_context ioc;
  tcp::acceptor dst(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = freePort();
  auto node = start({"-config", writeConfig(port)});
  ASSERT_TRUE(node->waitFor("server starting on", 5s)) << node->out();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> close;     // the client's close payload
    std::vector<std::uint8_t> answer;    // the node's whole close frame
    bool logged;                         // "Error reading message:" is written
  };
  const Case cases[] = {
      {"normal", {0x03, 0xe8}, {0x88, 0x02, 0x03, 0xe8}, false},
      {"going away with a reason", {0x03, 0xe9, 'b', 'y', 'e'}, {0x88, 0x02, 0x03, 0xe9}, true},
      {"no status code", {}, {0x88, 0x00}, true},
  };
  long long bytes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logBefore = node->out();
    auto client = upgradedClient(ioc, port);
    ASSERT_TRUE(client);

    // 26 header bytes and 3000 of payload up, 2048 down: 5074 bytes a session, summed for the
    // user before rounding down to KB.
    sendFrame(*client, 0x2, firstMessage(dst.local_endpoint().port(), 3000, 0x5a));
    tcp::socket d = dst.accept();
    setReadTimeout(d, 5s);
    std::vector<std::uint8_t> got(3000);
    boost::asio::read(d, boost::asio::buffer(got));
    boost::asio::write(d, boost::asio::buffer(std::vector<std::uint8_t>(2048, 0xa5)));
    auto data = readFrame(*client);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->payload.size(), 2u + 2048u);

    sendFrame(*client, 0x8, c.close);
    auto answer = readFrame(*client);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->raw, c.answer);
    const auto closedAt = Clock::now();

    // The client now waits. The destination is closed at once...
    char byte;
    boost::system::error_code ec;
    EXPECT_EQ(d.read_some(boost::asio::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::eof);
    EXPECT_LT(Clock::now() - closedAt, 1s);
    // ...and the client gets a FIN (EOF), never a reset.
    EXPECT_EQ(client->read_some(boost::asio::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::eof);
    EXPECT_LT(Clock::now() - closedAt, 1500ms);

    bytes += 5074;
    const long long charged = bytes >> 10;
    long long seen = -1;
    for (int i = 0; i < 100 && seen != charged; ++i) {
      seen = usedTrafficKb(ioc, port);
      if (seen != charged) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(seen, charged);
    EXPECT_LT(Clock::now() - closedAt, 2s) << "charged only after the client closed";

    const std::string newLog = node->out().substr(logBefore.size());
    EXPECT_EQ(newLog.find("Error reading message:") != std::string::npos, c.logged) << newLog;
  }
  node->signal(SIGINT);
  EXPECT_EQ(node->wait(5s), 0);
}

// The stop waits for the final push (within its own budget), so the traffic since the last
// report is not lost when the node stops while the service is slow to answer.
TEST_F(SessionClose, TheStopWaitsForTheFinalPushToFinish) {
  RegistrationService service;
  service.reply(200, std::string("{\"") + kE2eUser + "\":100}");
  boost::asio::io_context ioc;
  tcp::acceptor dst(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = freePort();
  auto node = start({"-config", writeConfig(port, "", service.url())});
  ASSERT_TRUE(node->waitFor("server starting on", 5s)) << node->out();
  ASSERT_EQ(service.requests().size(), 1u) << node->out();  // the start-up push

  // One session of 26 + 6000 bytes up: 5 KB.
  auto client = upgradedClient(ioc, port);
  ASSERT_TRUE(client);
  sendFrame(*client, 0x2, firstMessage(dst.local_endpoint().port(), 6000, 1));
  tcp::socket d = dst.accept();
  std::vector<std::uint8_t> got(6000);
  boost::asio::read(d, boost::asio::buffer(got));
  sendFrame(*client, 0x8, std::vector<std::uint8_t>{0x03, 0xe8});
  ASSERT_TRUE(readFrame(*client));
  std::this_thread::sleep_for(300ms);

  // The service takes its time over the final report.
  service.beforeAnswer([] { std::this_thread::sleep_for(1500ms); });
  const auto stopAt = Clock::now();
  node->signal(SIGINT);
  EXPECT_EQ(node->wait(15s), 0) << node->out();
  EXPECT_GE(Clock::now() - stopAt, 1400ms) << "the process ended before the final push was answered";
  const auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find(std::string("\"traffic\":{\"") + kE2eUser + "\":5}"), std::string::npos) << reqs[1].body;
}

}  // namespace
}  // namespace ferry::test
