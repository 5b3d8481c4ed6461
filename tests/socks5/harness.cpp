/*
 * Builds SOCKS5 bytes for the tests and runs the peers around the client: the client itself, two
 * kinds of WebSocket node and a TCP destination. A test's bytes go in through the client, travel
 * as a tunnel to a node, and reach the destination if that node forwards them. Each accepted
 * connection is served by its own coroutine, and socket errors end a conversation instead of
 * throwing. The scripted node shares its records with the test thread under one mutex, and a
 * condition variable announces each tunnel that ends.
 */
#include "harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>

#include "support/pki.hpp"

namespace ferry::sockstest {

Bytes socksRequest(std::uint8_t cmd, const std::string& host, std::uint16_t port) {
  Bytes b{5, cmd, 0};
  error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (!ec && a.is_v4()) {
    b.push_back(1);
    auto x = a.to_v4().to_bytes();
    b.insert(b.end(), x.begin(), x.end());
  } else if (!ec) {
    b.push_back(4);
    auto x = a.to_v6().to_bytes();
    b.insert(b.end(), x.begin(), x.end());
  } else {
    b.push_back(3);
    // The length has one byte, so a name must not exceed 255 bytes. An empty name is allowed and
    // gives length 0.
    b.push_back(static_cast<std::uint8_t>(host.size()));
    b.insert(b.end(), host.begin(), host.end());
  }
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port & 0xff));
  return b;
}

// Greeting and request leave in one write, before the method reply is seen. Anything but 05 00 is
// returned as it came, so a caller comparing with a 10-byte reply sees the refusal. Ten bytes fit
// a reply with an IPv4 address: 4 + 4 + 2.
Bytes socksOpen(Conn& c, std::uint8_t cmd, const std::string& host, std::uint16_t port) {
  c.send(concat({bytes({5, 1, 0}), socksRequest(cmd, host, port)}));
  Bytes greet = c.read(2);
  if (greet != bytes({5, 0})) return greet;
  return c.read(10);
}

Bytes udpHeader(const std::string& host, std::uint16_t port) {
  Bytes r = socksRequest(0, host, port);  // 05 00 00 ATYP ADDR PORT
  // With the version cleared, the first three bytes are the two reserved ones and fragment number
  // 0, a datagram that stands alone. Address and port have the same layout in both formats.
  r[0] = 0;
  return r;
}

Client::Client(ClientSettings s) {
  // Settings that carry this address get a port picked by the system, to be read from port(). Any
  // other address is used as given, which lets a test ask for a particular port.
  if (s.listenAddr == "127.0.0.1:1088") s.listenAddr = "127.0.0.1:0";
  settings_ = std::make_shared<const ClientSettings>(std::move(s));
  server_ = std::make_unique<Socks5Server>(pool_.main(), settings_, pool_.contexts());
  if (Error e = server_->listen()) throw std::runtime_error(e.message());
  server_->start();
  pool_.start();
}

Client::~Client() {
  // The server is closed while the pool's threads still run; only then are they stopped.
  server_->close();
  pool_.stop();
}

ClientSettings Client::settingsFor(std::string wsUrl) {
  ClientSettings s;
  s.wsURL = std::move(wsUrl);
  s.vlessUUID = kUuid;
  s.dialTimeout = 3s;
  s.udpReplyTimeout = 1s;
  s.closeLinger = 500ms;
  s.proxy = ProxyConfig();
  return s;
}

ScriptedNode::ScriptedNode(Script script)
    : script_(std::move(script)), server_(loop_.ioc(), [this](tcp::socket s) { return serve(std::move(s)); }) {}

std::vector<Bytes> ScriptedNode::firstMessages() const {
  std::lock_guard l(mu_);
  std::vector<Bytes> out;
  // front() is valid because serve() adds a tunnel only together with its first message.
  for (const auto& t : tunnels_) out.push_back(t.front());
  return out;
}

std::vector<std::vector<Bytes>> ScriptedNode::received() const {
  std::lock_guard l(mu_);
  return tunnels_;
}

std::vector<std::chrono::milliseconds> ScriptedNode::waitEnded(std::size_t n, std::chrono::milliseconds within) const {
  std::unique_lock l(mu_);
  // A timeout is not reported: the list then holds fewer than n entries, so callers must check its
  // size. Entries are in the order the tunnels ended, not the order they opened.
  cv_.wait_for(l, within, [&] { return ended_.size() >= n; });
  return ended_;
}

std::size_t ScriptedNode::opened() const {
  std::lock_guard l(mu_);
  return tunnels_.size();
}

awaitable<void> ScriptedNode::serve(tcp::socket sock) {
  // Taken before anything the client waits for has begun, so a tunnel's time is never shorter
  // than a wait the client started on it (a slow first read here must not shorten it).
  const auto start = std::chrono::steady_clock::now();
  beast::websocket::stream<beast::tcp_stream> ws(std::move(sock));
  ws.binary(true);
  auto [aec] = co_await ws.async_accept(nothrow);
  if (aec) co_return;
  beast::flat_buffer buf;
  auto [rec, n] = co_await ws.async_read(buf, nothrow);
  if (rec) co_return;
  std::size_t index;
  {
    auto* p = static_cast<const std::uint8_t*>(buf.data().data());
    std::lock_guard l(mu_);
    // An index is kept, not a reference, because another connection's push_back may move the
    // vector while this coroutine is suspended.
    index = tunnels_.size();
    tunnels_.push_back({Bytes(p, p + n)});
  }
  // Reads append to the buffer, so without this the next message would begin with the bytes of
  // this one.
  buf.consume(buf.size());
  for (const auto& m : script_.messages) {
    auto [wec, wn] = co_await ws.async_write(asio::buffer(m), nothrow);
    // A failed write still goes on to the branches below, so the tunnel's end is recorded.
    if (wec) break;
  }
  if (script_.closeThenHold) {
    auto& sock = beast::get_lowest_layer(ws).socket();
    // A close frame, written raw: 0x88 is final plus close, 0x02 the payload length, 0x03e8 status
    // 1000. The stream's own close would also wait for the client's answer and shut the connection
    // down.
    const std::array<std::uint8_t, 4> close{0x88, 0x02, 0x03, 0xe8};
    co_await asio::async_write(sock, asio::buffer(close), nothrow);
    std::array<std::uint8_t, 16384> sink;
    for (;;) {
      auto [e2, n2] = co_await sock.async_read_some(asio::buffer(sink), nothrow);
      if (e2) break;
    }
    error_code ignored;
    sock.close(ignored);
  } else if (script_.dropAfter) {
    // End of stream without a close message. What the client still sends is taken in (and
    // dropped) until it closes: closing with unread input would reset the connection and
    // discard our data before the client has read it.
    auto& sock = beast::get_lowest_layer(ws).socket();
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<std::uint8_t, 16384> sink;
    for (;;) {
      auto [e2, n2] = co_await sock.async_read_some(asio::buffer(sink), nothrow);
      if (e2) break;
    }
    sock.close(ignored);
  } else {
    for (;;) {
      auto [e2, n2] = co_await ws.async_read(buf, nothrow);
      if (e2) break;
      auto* p = static_cast<const std::uint8_t*>(buf.data().data());
      {
        std::lock_guard l(mu_);
        tunnels_[index].emplace_back(p, p + n2);
      }
      buf.consume(buf.size());
    }
  }
  std::lock_guard l(mu_);
  ended_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  cv_.notify_all();
}

V2rayNode::V2rayNode(bool tls) : tls_(tls) {
  port_ = closedPort();
  const std::string config = dir_.path("config.json");
  std::string security;
  if (tls) {
    const auto& pki = test::TestPki::get();
    // Begins with a comma because it is spliced in directly after the wsSettings object; without
    // TLS it stays empty.
    security = R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + pki.hostCert +
               R"(","keyFile":")" + pki.hostKey + R"("}]})";
  }
  // The temporary stream is flushed and closed at the end of this statement, so the process
  // started next finds a complete config. The path must match the one url() gives.
  std::ofstream(config) << R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)"
                        << port_ << R"(,"protocol":"vless","settings":{"clients":[{"id":")" << kUuid
                        << R"("}],"decryption":"none"},"streamSettings":{"network":"ws","wsSettings":{"path":"/wsv/x"})"
                        << security << R"(}}],"outbounds":[{"protocol":"freedom"}]})";
  proc_ = std::make_unique<test::Process>(std::vector<std::string>{kV2ray, "-config", config},
                                          std::vector<std::string>{}, dir_.dir().string());
  test::waitListening(port_, 10s);
}

V2rayNode::~V2rayNode() { proc_.reset(); }

TcpDest::TcpDest(Mode mode, std::string host)
    : mode_(mode),
      server_(
          loop_.ioc(),
          [this](tcp::socket sock) -> awaitable<void> {
            // Shared because in bulk mode two coroutines use the socket, which must live until the
            // later one finishes.
            auto s = std::make_shared<tcp::socket>(std::move(sock));
            switch (mode_) {
              case Mode::Http: return http(s);
              case Mode::Bye: return bye(s);
              case Mode::Bulk: break;
            }
            // Sending runs beside checking, since doing one after the other could stall once the
            // socket buffers are full.
            asio::co_spawn(s->get_executor(), bulkSend(s), test::logException);
            return bulkCheck(s);
          },
          host) {}

awaitable<void> TcpDest::http(std::shared_ptr<tcp::socket> s) {
  std::string req;
  auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(req), "\r\n\r\n", nothrow);
  if (ec) co_return;
  std::string res = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(*s, asio::buffer(res), nothrow);
  s->shutdown(tcp::socket::shutdown_send, ec);
  // Input is taken in until the client closes, so unread bytes cannot turn the close into a reset
  // that loses the response.
  char sink[512];
  for (;;) {
    auto [e2, n2] = co_await s->async_read_some(asio::buffer(sink), nothrow);
    if (e2) break;
  }
}

awaitable<void> TcpDest::bye(std::shared_ptr<tcp::socket> s) {
  static const char msg[] = "bye";
  co_await asio::async_write(*s, asio::buffer(msg, 3), nothrow);
  error_code ec;
  s->shutdown(tcp::socket::shutdown_send, ec);
  s->close(ec);
}

awaitable<void> TcpDest::bulkSend(std::shared_ptr<tcp::socket> s) {
  std::vector<std::uint8_t> chunk(65536);
  for (std::size_t at = 0; at < bulk;) {
    const std::size_t n = std::min(chunk.size(), bulk - at);
    // Bytes depend on their offset in the whole stream, not in the chunk, so lost or shifted data
    // shows up. The default 32 MiB makes 512 chunks.
    for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(at + i, false);
    auto [ec, w] = co_await asio::async_write(*s, asio::buffer(chunk.data(), n), nothrow);
    if (ec) co_return;
    at += w;
  }
}

awaitable<void> TcpDest::bulkCheck(std::shared_ptr<tcp::socket> s) {
  std::vector<std::uint8_t> chunk(65536);
  bool ok = true;
  std::size_t at = 0;
  while (at < bulk) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(chunk), nothrow);
    if (ec) break;
    // After the first mismatch ok stays false, but bytes are still read and counted.
    for (std::size_t i = 0; i < n && ok; ++i) ok = chunk[i] == pattern(at + i, true);
    at += n;
  }
  // An early end also sets the promise, to false, so a waiting test is released. A promise takes
  // one value, so use one bulk connection per TcpDest.
  bulkReceived.set_value(ok && at == bulk);
  // Keep the connection until the client closes it, so the download can finish.
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(chunk), nothrow);
    if (ec) break;
  }
}

}  // namespace ferry::sockstest
