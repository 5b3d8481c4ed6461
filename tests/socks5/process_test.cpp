// The built executable in client mode: start-up errors and their exit statuses, the listen
// failure, and a CONNECT through the running process.
#include "socks5/harness.hpp"

namespace ferry::sockstest {
namespace {

class ClientProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(FERRY_BIN, X_OK) != 0) GTEST_SKIP() << "build the ferry target first: " << FERRY_BIN << " is missing";
  }
  std::unique_ptr<test::Process> start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), FERRY_BIN);
    return std::make_unique<test::Process>(std::move(args), std::move(env), "/tmp");
  }
};

TEST_F(ClientProcess, StartUpErrorsEndWithStatus2) {
  const std::string url = "ws://127.0.0.1:1/wsv/x";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* text;
  };
  const Case cases[] = {
      {{"-action", "client"}, {}, "-ws-url or the environment variable VLESS_WS_URL"},
      {{"-action", "client", "-ws-url", url}, {}, "-uuid or the environment variable VLESS_UUID"},
      {{"-action", "client"}, {"VLESS_WS_URL=" + url}, "-uuid or the environment variable VLESS_UUID"},
      {{"-action", "client", "-ws-url", url, "-uuid", "not-a-uuid"}, {}, "is not a UUID"},
      {{"-action", "client"}, {"VLESS_WS_URL=" + url, "VLESS_UUID=6f0c5c0e-3c3a-4b6e-9d1f-2a7b8c9d0e1"}, "is not a UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + ::testing::PrintToString(c.env));
    auto p = start(c.args, c.env);
    EXPECT_EQ(p->wait(10s), 2);
    EXPECT_NE(p->err().find(c.text), std::string::npos) << p->err();
    EXPECT_EQ(p->err().find("SOCKS5 server started"), std::string::npos);
  }
}

TEST_F(ClientProcess, HelpListsTheClientFlags) {
  auto p = start({"-h"});
  EXPECT_EQ(p->wait(10s), 0);
  for (const char* flag : {"-ws-url", "-uuid", "-socks5", "127.0.0.1:1088"}) {
    EXPECT_NE(p->err().find(flag), std::string::npos) << flag << " missing from\n" << p->err();
  }
}

TEST_F(ClientProcess, AListenAddressInUseEndsWithStatus1) {
  asio::io_context ioc;
  tcp::acceptor held(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
  auto p = start({"-action", "client", "-socks5", addr, "-ws-url", "ws://127.0.0.1:1/x", "-uuid", kUuid});
  EXPECT_EQ(p->wait(10s), 1);
  EXPECT_NE(p->err().find("ERROR Failed to start SOCKS5 server: "), std::string::npos) << p->err();
}

TEST_F(ClientProcess, ServesConnectsFromTheEnvironmentSettings) {
  if (::access(kV2ray, X_OK) != 0) GTEST_SKIP() << kV2ray << " is not installed";
  V2rayNode node;
  TcpDest dest(TcpDest::Mode::Bye);
  const std::uint16_t port = closedPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto p = start({"-action", "client", "-socks5", addr},
                 {"VLESS_WS_URL=" + node.url(), std::string("VLESS_UUID=") + kUuid});
  ASSERT_TRUE(p->waitFor("Press Ctrl+C to stop the server", 10s, /*fromErr=*/true)) << p->err();
  EXPECT_NE(p->err().find("INFO SOCKS5 server started on " + addr), std::string::npos) << p->err();
  Conn conn(port);
  Bytes reply = socksOpen(conn, 1, "127.0.0.1", dest.port());
  EXPECT_EQ(hex(reply), hex(bytes({5, 0, 0, 1, 0, 0, 0, 0, dest.port() >> 8, dest.port() & 0xff})));
  bool closed = false;
  EXPECT_EQ(conn.readToEnd(closed, 10s), bytes("bye"));
}

}  // namespace
}  // namespace ferry::sockstest
