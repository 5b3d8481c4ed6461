// The built executable in client mode: start-up errors and their exit statuses, the listen
// failure, and a CONNECT through the running process.
#include "harness.hpp"

#include <boost/asio/io_context.hpp>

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

// Out of file descriptors, the listener backs off instead of spinning, and serves again once
// connections are freed.
TEST_F(ClientProcess, TheListenerBacksOffWhenOutOfFilesAndRecovers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own: out of them, UBSan's check of an object's
  // type cannot probe memory (it does so through a pipe) and reports an "invalid vptr" that is
  // not there, ending the process. The Release build runs this test.
  GTEST_SKIP() << "a sanitizer runtime cannot work without free file descriptors";
#endif
  const unsigned short port = [] {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }();
  // One core (so one io_context) and room for only a handful of connections.
  test::Process p({"/usr/bin/taskset", "-c", "0", "/usr/bin/prlimit", "--nofile=24:24", FERRY_BIN, "-action", "client",
                   "-socks5", "127.0.0.1:" + std::to_string(port), "-ws-url", "ws://127.0.0.1:1/wsv/x", "-uuid", kUuid},
                  {"PATH=/usr/bin:/bin"}, "/tmp");
  ASSERT_TRUE(p.waitFor("SOCKS5 server started", 10s, true)) << p.err();
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 40; ++i) held.push_back(std::make_unique<Conn>(port));  // the backlog takes them all
  ASSERT_TRUE(p.waitFor("Failed to accept connection: Too many open files; retrying in", 5s, true)) << p.err();
  std::this_thread::sleep_for(1500ms);
  // Backing off, not spinning: a few lines a second at most.
  const std::string err = p.err();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = err.find("Failed to accept connection", at)) != std::string::npos; ++at) ++lines;
  EXPECT_LT(lines, 30u) << err;

  held.clear();
  Conn fresh(port);
  fresh.send(bytes({5, 1, 0}));
  EXPECT_EQ(hex(fresh.read(2, 5s)), hex(bytes({5, 0})));
  p.signal(SIGKILL);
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
