// docs/deploy.md's nginx configuration in front of a node on loopback, with a certificate made
// here: v2ray (security tls) and ferry's own client mode (wss://) carry streams through it byte
// for byte both ways. Neither of them sends early data (Debian's v2ray 4.34 predates it, and
// client mode opens its tunnel before the first data), so a WebSocket client over TLS written
// here sends the header and the first data in Sec-WebSocket-Protocol, as the share links'
// ed=2560 asks of apps, and the rest in messages.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/process.hpp"
#include "support/capture.hpp"
#include "session/harness.hpp"
#include "support/test_node.hpp"

namespace ferry::test {
namespace {

namespace ssl = asio::ssl;

const std::string kUser = "5d2b7c1e-8a4f-4e6b-9c3d-7f1a2b3c4d5e";
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kV2ray = "/usr/bin/v2ray";

int shell(const std::string& cmd) {
  const int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The first ```nginx block of the deployment guide.
std::string guideNginxBlock() {
  const std::string doc = readFile(std::string(FERRY_SOURCE_DIR) + "/docs/deploy.md");
  const auto open = doc.find("```nginx\n");
  if (open == std::string::npos) return "";
  const auto start = open + 9;
  return doc.substr(start, doc.find("```", start) - start);
}

// Replaces `from` (which must be there) with `to`.
void must(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "the guide's nginx block lost \"" << from << "\"";
  text = std::regex_replace(text, std::regex(std::regex_replace(from, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")), to);
}

// SOCKS5 CONNECT to 127.0.0.1:port through the proxy at socksPort; then `size` pattern bytes go up
// from a thread of their own while the echo comes back here. True when every byte came back in
// order.
bool echoThroughSocks(unsigned short socksPort, unsigned short port, std::size_t size, std::string& why) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), socksPort), ec);
  if (ec) return why = "connect: " + ec.message(), false;
  const std::array<std::uint8_t, 3> hello{5, 1, 0};
  asio::write(s, asio::buffer(hello), ec);
  std::array<std::uint8_t, 2> choice{};
  asio::read(s, asio::buffer(choice), ec);
  const std::array<std::uint8_t, 10> req{5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                                         static_cast<std::uint8_t>(port & 0xff)};
  asio::write(s, asio::buffer(req), ec);
  std::array<std::uint8_t, 10> rep{};
  asio::read(s, asio::buffer(rep), ec);  // IPv4 bound address: both clients answer so
  if (ec || choice[1] != 0 || rep[1] != 0) return why = "SOCKS5 negotiation failed", false;

  Bytes up(size);
  Pattern::get().fill(0, up.data(), up.size());
  std::thread writer([&] {
    error_code wec;
    asio::write(s, asio::buffer(up), wec);
  });
  Bytes down(size);
  std::size_t got = 0;
  while (got < size && !ec) got += s.read_some(asio::buffer(down.data() + got, size - got), ec);
  writer.join();
  if (got != size) return why = fmt::format("{} of {} bytes came back ({})", got, size, ec.message()), false;
  if (down != up) return why = "the bytes came back changed", false;
  return true;
}

// A session over wss:// through the front with its header and `early` bytes of first data in the
// upgrade, `more` bytes after it; every byte must come back from the echo in order.
bool earlyDataSession(unsigned short tlsPort, const std::string& caFile, unsigned short echoPort, std::size_t early,
                      std::size_t more, std::string& why) {
  const char* stage = "connect";
  try {
    asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(caFile);
    ctx.set_verify_mode(ssl::verify_peer);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tlsPort));
    beast::get_lowest_layer(ws).expires_after(20s);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "node.test");
    ws.next_layer().set_verify_callback(ssl::host_name_verification("node.test"));
    stage = "tls handshake";
    ws.next_layer().handshake(ssl::stream_base::client);
    Bytes sent(early + more);
    Pattern::get().fill(0, sent.data(), sent.size());
    const Bytes first = vlessRequest(kUser, "127.0.0.1", echoPort, "tcp", Bytes(sent.begin(), sent.begin() + early));
    const std::string protocol = base64Url(first);
    ws.set_option(websocket::stream_base::decorator(
        [protocol](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, protocol); }));
    stage = "upgrade";
    ws.handshake("node.test", "/wsv/" + kUser + "?ed=2560");
    stage = "relay";
    ws.binary(true);
    if (more > 0) ws.write(asio::buffer(sent.data() + early, more));
    Bytes got;
    bool header = true;
    while (got.size() < sent.size()) {
      beast::flat_buffer buf;
      ws.read(buf);
      const auto* p = static_cast<const std::uint8_t*>(buf.cdata().data());
      std::size_t n = buf.size(), skip = 0;
      if (header) {
        if (n < 2 || p[0] != 0 || p[1] != 0) return why = "no VLESS response header", false;
        skip = 2;
        header = false;
      }
      got.insert(got.end(), p + skip, p + n);
    }
    if (got != sent) return why = fmt::format("{} bytes came back changed", got.size()), false;
    // The close is sent; how nginx ends the TLS connection after it is not the node's doing.
    error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
    return true;
  } catch (const std::exception& e) {
    why = std::string(stage) + ": " + e.what();
    return false;
  }
}

TEST(TlsFront, NginxFromTheGuideCarriesV2rayAndFerryClients) {
  for (const char* exe : {kNginx, kV2ray, "/usr/bin/openssl"}) {
    if (::access(exe, X_OK) != 0) GTEST_SKIP() << exe << " is not installed (scripts/deps.sh installs it)";
  }
  ScratchDir dir;
  const std::string cert = dir.path("cert.pem"), key = dir.path("key.pem");
  ASSERT_EQ(shell(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=node.test -addext subjectAltName=DNS:node.test,IP:127.0.0.1 "
                              "-keyout {} -out {}",
                              key, cert)),
            0);

  LogCapture logs;  // a record per session: kept out of the test's output
  TestNode node(makeConfig(kUser));
  Loop loop;
  TcpTarget echo(loop, TcpTarget::Mode::Echo);

  // The guide's server block, on a loopback port with this certificate and this node.
  const unsigned short tlsPort = closedPort();
  std::string site = guideNginxBlock();
  ASSERT_FALSE(site.empty()) << "docs/deploy.md has no ```nginx block";
  must(site, "listen 443 ssl;", fmt::format("listen 127.0.0.1:{} ssl;", tlsPort));
  must(site, "listen [::]:443 ssl;", "");
  must(site, "/etc/ssl/ferry/fullchain.pem", cert);
  must(site, "/etc/ssl/ferry/privkey.pem", key);
  must(site, "http://127.0.0.1:8080", fmt::format("http://127.0.0.1:{}", node.port()));
  const std::string d = dir.path("");
  const std::string conf = dir.file("nginx.conf", fmt::format(R"(daemon off;
master_process on;
worker_processes 1;
{}
pid {}/nginx.pid;
error_log {}/error.log warn;
events {{ worker_connections 512; }}
http {{
  log_format upgrades '$status $request_uri early=$http_sec_websocket_protocol';
  access_log {}/access.log upgrades;
  client_body_temp_path {}/body;
  proxy_temp_path {}/proxy;
  fastcgi_temp_path {}/fastcgi;
  uwsgi_temp_path {}/uwsgi;
  scgi_temp_path {}/scgi;
{}
}}
)",
                                                              ::getuid() == 0 ? "user root;" : "", d, d, d, d, d, d, d,
                                                              d, site));
  Process nginx({kNginx, "-p", d, "-e", d + "/error.log", "-c", conf}, {"PATH=/usr/bin:/bin"}, d);
  // nginx's fast stop: a killed master would leave its workers holding the port.
  struct StopNginx {
    Process& p;
    ~StopNginx() {
      p.signal(SIGTERM);
      p.wait(10s);
    }
  } stopNginx{nginx};
  ASSERT_TRUE(acceptsWithin(tlsPort, 10s)) << nginx.err() << readFile(d + "/error.log");

  const std::string certEnv = "SSL_CERT_FILE=" + cert;  // both clients trust the test's certificate this way
  // v2ray: VLESS over ws with TLS to the front, verifying node.test.
  const unsigned short v2raySocks = closedPort();
  const std::string v2rayConf = dir.file("v2ray.json", fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "socks", "settings": {{"auth": "noauth"}}}}],
  "outbounds": [{{
    "protocol": "vless",
    "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {}, "users": [{{"id": "{}", "encryption": "none"}}]}}]}},
    "streamSettings": {{
      "network": "ws", "security": "tls",
      "tlsSettings": {{"serverName": "node.test", "allowInsecure": false}},
      "wsSettings": {{"path": "/wsv/{}?ed=2560"}}
    }}
  }}]
}})",
                                                                   v2raySocks, tlsPort, kUser, kUser));
  Process v2ray({kV2ray, "-config", v2rayConf}, {"PATH=/usr/bin:/bin", certEnv}, d);
  // ferry's client mode with wss:// to the front, checking the certificate for 127.0.0.1.
  const unsigned short ferrySocks = closedPort();
  const std::string wsUrl = fmt::format("wss://127.0.0.1:{}/wsv/{}?ed=2560", tlsPort, kUser);
  Process client({FERRY_BIN, "-action", "client", "-ws-url", wsUrl, "-uuid", kUser, "-socks5",
                  fmt::format("127.0.0.1:{}", ferrySocks)},
                 {"PATH=/usr/bin:/bin", certEnv}, d);
  ASSERT_TRUE(acceptsWithin(v2raySocks, 10s)) << v2ray.out() << v2ray.err();
  ASSERT_TRUE(acceptsWithin(ferrySocks, 10s)) << client.out() << client.err();

  struct Through {
    std::string name;
    unsigned short socks;
  };
  for (const Through& t : {Through{"v2ray", v2raySocks}, Through{"ferry client", ferrySocks}}) {
    for (std::size_t size : {std::size_t{3000}, std::size_t{3} << 20}) {
      SCOPED_TRACE(fmt::format("{}, {} bytes", t.name, size));
      std::string why;
      EXPECT_TRUE(echoThroughSocks(t.socks, echo.port(), size, why)) << why << "\n" << v2ray.out() << client.out();
    }
  }

  // Early data through the front: the header alone, the header with 2000 bytes, and with 2000
  // bytes and 1 MiB after them.
  struct Early {
    std::size_t early, more;
  };
  for (const Early& e : {Early{0, 5000}, Early{2000, 0}, Early{2000, 1u << 20}}) {
    SCOPED_TRACE(fmt::format("early data {} bytes, then {}", e.early, e.more));
    std::string why;
    EXPECT_TRUE(earlyDataSession(tlsPort, cert, echo.port(), e.early, e.more, why)) << why;
  }

  // nginx saw every session as an upgrade; the last three carried early data.
  std::string access;
  for (int i = 0; i < 100; ++i) {  // nginx writes a session's line when it ends
    access = readFile(d + "/access.log");
    if (std::count(access.begin(), access.end(), '\n') >= 7) break;
    std::this_thread::sleep_for(20ms);
  }
  const std::regex upgrade("^101 /wsv/" + kUser + R"(\?ed=2560 early=(.*)$)");
  int upgrades = 0, withEarlyData = 0;
  std::istringstream lines(access);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, upgrade)) continue;
    ++upgrades;
    if (m[1] != "-") ++withEarlyData;
  }
  EXPECT_EQ(upgrades, 7) << access;
  EXPECT_EQ(withEarlyData, 3) << access;
}

}  // namespace
}  // namespace ferry::test
