// The SOCKS5 listener: greetings and requests byte by byte, what is written back, and the log
// lines, over a real loopback listener.
#include <boost/asio/io_context.hpp>

#include <regex>

#include "harness.hpp"

namespace ferry::sockstest {
namespace {

// The lines written during one exchange, without their "date time " prefix; fails on a line
// whose prefix is not the short client-mode one.
std::vector<std::string> records(const std::string& text) {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, prefix)) << line;
    out.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return out;
}

TEST(Socks5Negotiation, RepliesAndLogLinesForEachGreetingAndRequest) {
  LogCapture logs(log::Level::Info);
  const std::uint16_t dead = closedPort();
  const std::string url = "ws://127.0.0.1:" + std::to_string(dead) + "/wsv/x";
  Client client(Client::settingsFor(url));

  const Bytes ok = bytes({5, 0});
  const Bytes unreachable = bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0});
  const std::string relayFailed = "ERROR Relay failed: failed to connect to target ";
  const std::string dialFailed = " failed to connect to target " + url + ": dial tcp 127.0.0.1:" + std::to_string(dead);
  struct Case {
    const char* name;
    Bytes in;
    Bytes reply;
    std::vector<std::string> lines;  // each record starts with its entry
  };
  const Case cases[] = {
      {"no methods offered", concat({bytes({5, 0}), bytes({5, 1, 0, 1, 192, 0, 2, 1, 0x01, 0xbb})}),
       concat({ok, unreachable}),
       {"INFO SOCKS5 request: 192.0.2.1:443", relayFailed + "192.0.2.1:443" + dialFailed}},
      {"only user/password offered", concat({bytes({5, 1, 2}), bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 0})}),
       concat({ok, unreachable}),
       {"INFO SOCKS5 request: 192.0.2.1:0", relayFailed + "192.0.2.1:0" + dialFailed}},
      {"version 4", bytes({4, 1, 0}), {}, {"ERROR Handshake failed: unsupported SOCKS version: 4"}},
      {"greeting cut short", bytes({5}), {}, {"ERROR Handshake failed: failed to read handshake: End of file"}},
      {"methods cut short", bytes({5, 3, 0}), {},
       {"ERROR Handshake failed: failed to read authentication methods: End of file"}},
      {"BIND", concat({bytes({5, 1, 0}), bytes({5, 2, 0, 1, 192, 0, 2, 1, 0, 80})}), ok,
       {"ERROR Request handling failed: unsupported command: 2"}},
      {"request version 4", concat({bytes({5, 1, 0}), bytes({4, 1, 0, 1})}), ok,
       {"ERROR Request handling failed: unsupported SOCKS version: 4"}},
      {"reserved 1", concat({bytes({5, 1, 0}), bytes({5, 1, 1, 1, 192, 0, 2, 1, 0, 80})}), ok,
       {"ERROR Request handling failed: invalid reserved field: 1"}},
      {"address type 2", concat({bytes({5, 1, 0}), bytes({5, 1, 0, 2, 192, 0, 2, 1, 0, 80})}), ok,
       {"ERROR Request handling failed: unsupported address type: 2"}},
      {"empty domain", concat({bytes({5, 1, 0}), bytes({5, 1, 0, 3, 0, 0, 80})}), concat({ok, unreachable}),
       {"INFO SOCKS5 request: :80", relayFailed + ":80 empty domain name"}},  // refused before any tunnel
      {"domain", concat({bytes({5, 1, 0}), socksRequest(1, "example.com", 443)}), concat({ok, unreachable}),
       {"INFO SOCKS5 request: example.com:443", relayFailed + "example.com:443" + dialFailed}},
      {"IPv4-mapped IPv6", concat({bytes({5, 1, 0}), socksRequest(1, "::ffff:192.0.2.1", 443)}),
       concat({ok, unreachable}),
       {"INFO SOCKS5 request: 192.0.2.1:443", relayFailed + "192.0.2.1:443" + dialFailed}},
      {"IPv6, not bracketed", concat({bytes({5, 1, 0}), socksRequest(1, "2001:db8::1", 53)}),
       concat({ok, unreachable}),
       {"INFO SOCKS5 request: 2001:db8::1:53", relayFailed + "2001:db8::1:53" + dialFailed}},
      {"disconnect after the greeting", bytes({5, 1, 0}), ok,
       {"ERROR Request handling failed: failed to read request header: End of file"}},
      {"domain cut short", concat({bytes({5, 1, 0}), bytes({5, 1, 0, 3, 5, 'a', 'b'})}), ok,
       {"ERROR Request handling failed: failed to read domain: End of file"}},
      {"port cut short", concat({bytes({5, 1, 0}), bytes({5, 1, 0, 1, 192, 0, 2, 1, 1})}), ok,
       {"ERROR Request handling failed: failed to read port: End of file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(client.port());
    conn.send(c.in);
    conn.shutdownWrite();
    bool closed = false;
    EXPECT_EQ(hex(conn.readToEnd(closed)), hex(c.reply));
    EXPECT_TRUE(closed) << "the proxy kept the connection open";
    // The last line is written before the connection closes.
    auto got = records(logs.takeNew());
    ASSERT_EQ(got.size(), c.lines.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].substr(0, c.lines[i].size()), c.lines[i]);
    }
  }
}

TEST(Socks5Negotiation, OneRequestPerConnection) {
  ScriptedNode node({{bytes({0, 0, 'o', 'k'})}});
  Client client(Client::settingsFor(node.url()));
  Conn conn(client.port());
  // Two CONNECT requests back to back: the second is data of the first relay, not a request.
  Bytes second = socksRequest(1, "192.0.2.2", 80);
  conn.send(concat({bytes({5, 1, 0}), socksRequest(1, "192.0.2.1", 80), second}));
  EXPECT_EQ(hex(conn.read(2 + 10 + 2)), hex(bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 80, 'o', 'k'})));
  conn.close();
  node.waitEnded(1);
  EXPECT_EQ(node.opened(), 1u);
}

TEST(Socks5Server, ARestartTakesThePortAtOnce) {
  std::uint16_t port;
  {
    ClientSettings s = Client::settingsFor("ws://127.0.0.1:1/x");
    Client first(s);
    port = first.port();
    // The proxy closes first here (nothing to do for a bad greeting), which leaves its side of
    // the connection in TIME_WAIT: only SO_REUSEADDR lets a new listener bind the port now.
    Conn c(port);
    c.send(bytes({4, 1, 0}));
    EXPECT_TRUE(c.waitClosed());
  }
  ClientSettings s = Client::settingsFor("ws://127.0.0.1:1/x");
  s.listenAddr = "127.0.0.1:" + std::to_string(port);
  asio::io_context ioc;
  Socks5Server again(ioc, std::make_shared<const ClientSettings>(s));
  EXPECT_FALSE(again.listen());

  // A port another listener holds is still refused.
  Socks5Server third(ioc, std::make_shared<const ClientSettings>(s));
  Error e = third.listen();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("already in use"), std::string::npos) << e.message();
}

}  // namespace
}  // namespace ferry::sockstest
