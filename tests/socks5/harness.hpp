#pragma once
// Peers for the client-mode tests, all on loopback: the SOCKS5 client under test on its own
// io_context, a blocking socket for playing the application, a scripted WebSocket node, real
// nodes (Debian's v2ray and ferry's own), and destinations (HTTP, bulk TCP, UDP echo).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.hpp"
#include "global/logger.hpp"
#include "platform/asio.hpp"
#include "platform/io_pool.hpp"
#include "platform/net_test_support.hpp"
#include "server/socks5/socks5.hpp"
#include "support/test_node.hpp"

namespace ferry::sockstest {
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kUuid = "6f0c5c0e-3c3a-4b6e-9d1f-2a7b8c9d0e1f";

inline Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}
inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// A port nothing listens on: bound, then released.
inline std::uint16_t closedPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Everything the line log writes, from construction on, at the level given.
class LogCapture {
 public:
  explicit LogCapture(log::Level min = log::Level::Info) : savedFd_(log::output()), savedMin_(log::minLevel()) {
    char path[] = "/tmp/ferry-socks-log-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    log::setOutput(fd_);
    log::setMinLevel(min);
  }
  ~LogCapture() {
    log::setOutput(savedFd_);
    log::setMinLevel(savedMin_);
    ::close(fd_);
  }
  // All text written so far.
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }
  // Text written since the previous call.
  std::string takeNew() {
    std::string all = text();
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }
  // Waits until `needle` appears (log lines of a connection may follow what the test sees).
  bool waitFor(const std::string& needle, std::chrono::milliseconds within = 5s) const {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  int fd_ = -1;
  int savedFd_;
  log::Level savedMin_;
  std::size_t seen_ = 0;
};

// A blocking client socket with bounded waits, playing the application.
class Conn {
 public:
  // A non-zero receiveBuffer sets SO_RCVBUF before connecting, which keeps the window small.
  explicit Conn(std::uint16_t port, const char* host = "127.0.0.1", int receiveBuffer = 0) {
    const bool v6 = std::string_view(host).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, host, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, host, &a->sin_addr);
      len = sizeof *a;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      throw std::runtime_error("connect failed: " + std::string(strerror(errno)));
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(const Bytes& b) { send(b.data(), b.size()); }
  void send(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("send failed: " + std::string(strerror(errno)));
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Exactly n bytes, or what came before the peer closed or the wait ran out.
  Bytes read(std::size_t n, std::chrono::milliseconds within = 5s) {
    Bytes out;
    auto until = std::chrono::steady_clock::now() + within;
    std::uint8_t buf[65536];
    while (out.size() < n) {
      if (!waitReadable(until)) break;
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) {
        closedByPeer_ = true;
        break;
      }
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // Everything until the peer closes; `closed` tells whether it did within the wait.
  Bytes readToEnd(bool& closed, std::chrono::milliseconds within = 5s) {
    Bytes out = read(SIZE_MAX, within);
    closed = closedByPeer_;
    return out;
  }
  // True when the peer has closed (end of stream or reset) within the wait.
  bool waitClosed(std::chrono::milliseconds within = 5s) {
    bool closed = false;
    readToEnd(closed, within);
    return closed;
  }
  int fd() const { return fd_; }

 private:
  bool waitReadable(std::chrono::steady_clock::time_point until) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }
  int fd_ = -1;
  bool closedByPeer_ = false;
};

// The SOCKS5 request bytes for host (IPv4, IPv6 or a name) and port.
inline Bytes socksRequest(std::uint8_t cmd, const std::string& host, std::uint16_t port) {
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
    b.push_back(static_cast<std::uint8_t>(host.size()));
    b.insert(b.end(), host.begin(), host.end());
  }
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port & 0xff));
  return b;
}

// Greets the proxy and sends one request; gives the 10-byte reply (shorter if the proxy closed).
inline Bytes socksOpen(Conn& c, std::uint8_t cmd, const std::string& host, std::uint16_t port) {
  c.send(concat({bytes({5, 1, 0}), socksRequest(cmd, host, port)}));
  Bytes greet = c.read(2);
  if (greet != bytes({5, 0})) return greet;
  return c.read(10);
}

// Something with an io_context of its own, run on a few threads until destruction.
class Background {
 public:
  explicit Background(int threads = 2) : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Background() { stopThreads(); }
  asio::io_context& ioc() { return ioc_; }

 protected:
  // Ends the threads; pending coroutine frames are destroyed with the io_context.
  void stopThreads() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline void logException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    ADD_FAILURE() << "test peer coroutine threw: " << ex.what();
  }
}

// The client mode under test, run as the product runs it: the SOCKS5 listener on 127.0.0.1:0 and
// connections on four contexts of one thread each.
class Client {
 public:
  explicit Client(ClientSettings s) : pool_(4) {
    if (s.listenAddr == "127.0.0.1:1088") s.listenAddr = "127.0.0.1:0";
    settings_ = std::make_shared<const ClientSettings>(std::move(s));
    server_ = std::make_unique<Socks5Server>(pool_.main(), settings_, pool_.contexts());
    if (Error e = server_->listen()) throw std::runtime_error(e.message());
    server_->start();
    pool_.start();
  }
  ~Client() {
    server_->close();
    pool_.stop();
  }
  std::uint16_t port() const { return server_->localEndpoint().port(); }

  static ClientSettings settingsFor(std::string wsUrl) {
    ClientSettings s;
    s.wsURL = std::move(wsUrl);
    s.vlessUUID = kUuid;
    s.dialTimeout = 3s;
    s.udpReplyTimeout = 1s;
    s.closeLinger = 500ms;
    s.proxy = ProxyConfig();
    return s;
  }

 private:
  IoPool pool_;
  ClientSettingsPtr settings_;
  std::unique_ptr<Socks5Server> server_;
};

// A WebSocket node that follows a script on every tunnel: record the first message, send the
// given messages, then hold the tunnel open until the client closes it, or drop the connection.
class ScriptedNode : public Background {
 public:
  struct Script {
    std::vector<Bytes> messages;
    bool dropAfter = false;  // close the TCP connection (no close message) after the messages
    // Send a close message after the messages, then keep the TCP connection open (taking in
    // whatever arrives) until the client drops it: a node that waits for the client.
    bool closeThenHold = false;
  };
  explicit ScriptedNode(Script script) : script_(std::move(script)), acceptor_(ioc()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(), logException);
  }
  ~ScriptedNode() { stopThreads(); }

  std::string url(std::string path = "/wsv/x") const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  std::vector<Bytes> firstMessages() const {
    std::lock_guard l(mu_);
    std::vector<Bytes> out;
    for (const auto& t : tunnels_) out.push_back(t.front());
    return out;
  }
  // Every message each tunnel carried to the node, in order.
  std::vector<std::vector<Bytes>> received() const {
    std::lock_guard l(mu_);
    return tunnels_;
  }
  // Waits until `n` tunnels have ended (the client closed them, or the script dropped them);
  // gives how long after its connection was accepted each ended.
  std::vector<std::chrono::milliseconds> waitEnded(std::size_t n, std::chrono::milliseconds within = 5s) const {
    std::unique_lock l(mu_);
    cv_.wait_for(l, within, [&] { return ended_.size() >= n; });
    return ended_;
  }
  std::size_t opened() const {
    std::lock_guard l(mu_);
    return tunnels_.size();
  }

 private:
  using Ws = beast::websocket::stream<beast::tcp_stream>;

  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(ioc()), nothrow);
      if (ec) co_return;
      asio::co_spawn(sock.get_executor(), serve(std::move(sock)), logException);
    }
  }

  awaitable<void> serve(tcp::socket sock) {
    // Taken before anything the client waits for has begun, so a tunnel's time is never shorter
    // than a wait the client started on it (a slow first read here must not shorten it).
    const auto start = std::chrono::steady_clock::now();
    Ws ws(std::move(sock));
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
      index = tunnels_.size();
      tunnels_.push_back({Bytes(p, p + n)});
    }
    buf.consume(buf.size());
    for (const auto& m : script_.messages) {
      auto [wec, wn] = co_await ws.async_write(asio::buffer(m), nothrow);
      if (wec) break;
    }
    if (script_.closeThenHold) {
      auto& sock = beast::get_lowest_layer(ws).socket();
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

  Script script_;
  tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::vector<Bytes>> tunnels_;
  std::vector<std::chrono::milliseconds> ended_;
};

// A real node the tunnels go to.
class Node {
 public:
  virtual ~Node() = default;
  virtual std::string url() const = 0;
};

inline std::uint16_t waitListening(std::uint16_t port, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    try {
      Conn c(port);
      return port;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  throw std::runtime_error("node did not start listening on port " + std::to_string(port));
}

inline constexpr const char* kV2ray = "/usr/bin/v2ray";

// Debian's v2ray 4.34: a VLESS inbound over WebSocket on a free loopback port, freedom outbound.
// With tls, the inbound speaks TLS with the test PKI's localhost certificate (wss).
class V2rayNode : public Node {
 public:
  explicit V2rayNode(bool tls = false) : tls_(tls) {
    port_ = closedPort();
    char tmpl[] = "/tmp/ferry-v2ray-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string config = dir_ + "/config.json";
    std::string security;
    if (tls) {
      const auto& pki = nettest::TestPki::get();
      security = R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + pki.hostCert +
                 R"(","keyFile":")" + pki.hostKey + R"("}]})";
    }
    std::ofstream(config) << R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)"
                          << port_ << R"(,"protocol":"vless","settings":{"clients":[{"id":")" << kUuid
                          << R"("}],"decryption":"none"},"streamSettings":{"network":"ws","wsSettings":{"path":"/wsv/x"})"
                          << security << R"(}}],"outbounds":[{"protocol":"freedom"}]})";
    proc_ = std::make_unique<test::Process>(std::vector<std::string>{kV2ray, "-config", config},
                                            std::vector<std::string>{}, dir_);
    waitListening(port_, 10s);
  }
  ~V2rayNode() override {
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string url() const override {
    return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + "/wsv/x";
  }

 private:
  bool tls_;
  std::uint16_t port_ = 0;
  std::string dir_;
  std::unique_ptr<test::Process> proc_;
};

// ferry's own node, in process.
class FerryNode : public Node {
 public:
  FerryNode() : node_(test::makeConfig(kUuid)) {}
  std::string url() const override {
    return "ws://127.0.0.1:" + std::to_string(node_.port()) + "/wsv/" + kUuid;
  }

 private:
  mutable test::TestNode node_;
};

// A TCP destination on loopback; each connection is served by `mode`.
class TcpDest : public Background {
 public:
  enum class Mode {
    Http,  // answers one request with `body` and closes
    Bulk,  // sends `bulk` bytes of a pattern while checking `bulk` bytes of the other pattern
    Bye,   // sends "bye" and closes
  };
  TcpDest(Mode mode, std::string host = "127.0.0.1") : mode_(mode), acceptor_(ioc()) {
    tcp::endpoint ep(asio::ip::make_address(host), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(), logException);
  }
  ~TcpDest() { stopThreads(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::string body = "hello through ferry\n";
  std::size_t bulk = 32u << 20;
  // Bulk mode: set once a connection has received all its bytes, true when they matched.
  std::promise<bool> bulkReceived;

  // The byte at offset i of the stream in one direction.
  static std::uint8_t pattern(std::size_t i, bool up) {
    std::uint64_t x = i * 0x9E3779B97F4A7C15ull + (up ? 1 : 7);
    return static_cast<std::uint8_t>((x >> 29) ^ (x >> 11) ^ i);
  }

 private:
  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(ioc()), nothrow);
      if (ec) co_return;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      switch (mode_) {
        case Mode::Http: asio::co_spawn(s->get_executor(), http(s), logException); break;
        case Mode::Bye: asio::co_spawn(s->get_executor(), bye(s), logException); break;
        case Mode::Bulk:
          asio::co_spawn(s->get_executor(), bulkSend(s), logException);
          asio::co_spawn(s->get_executor(), bulkCheck(s), logException);
          break;
      }
    }
  }
  awaitable<void> http(std::shared_ptr<tcp::socket> s) {
    std::string req;
    auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(req), "\r\n\r\n", nothrow);
    if (ec) co_return;
    std::string res = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    co_await asio::async_write(*s, asio::buffer(res), nothrow);
    s->shutdown(tcp::socket::shutdown_send, ec);
    char sink[512];
    for (;;) {
      auto [e2, n2] = co_await s->async_read_some(asio::buffer(sink), nothrow);
      if (e2) break;
    }
  }
  awaitable<void> bye(std::shared_ptr<tcp::socket> s) {
    static const char msg[] = "bye";
    co_await asio::async_write(*s, asio::buffer(msg, 3), nothrow);
    error_code ec;
    s->shutdown(tcp::socket::shutdown_send, ec);
    s->close(ec);
  }
  awaitable<void> bulkSend(std::shared_ptr<tcp::socket> s) {
    std::vector<std::uint8_t> chunk(65536);
    for (std::size_t at = 0; at < bulk;) {
      const std::size_t n = std::min(chunk.size(), bulk - at);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(at + i, false);
      auto [ec, w] = co_await asio::async_write(*s, asio::buffer(chunk.data(), n), nothrow);
      if (ec) co_return;
      at += w;
    }
  }
  awaitable<void> bulkCheck(std::shared_ptr<tcp::socket> s) {
    std::vector<std::uint8_t> chunk(65536);
    bool ok = true;
    std::size_t at = 0;
    while (at < bulk) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(chunk), nothrow);
      if (ec) break;
      for (std::size_t i = 0; i < n && ok; ++i) ok = chunk[i] == pattern(at + i, true);
      at += n;
    }
    bulkReceived.set_value(ok && at == bulk);
    // Keep the connection until the client closes it, so the download can finish.
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(chunk), nothrow);
      if (ec) break;
    }
  }

  Mode mode_;
  tcp::acceptor acceptor_;
};

// Echoes every datagram back to its sender.
class UdpEcho : public Background {
 public:
  explicit UdpEcho(const std::string& host) : socket_(ioc()) {
    udp::endpoint ep(asio::ip::make_address(host), 0);
    socket_.open(ep.protocol());
    socket_.bind(ep);
    asio::co_spawn(socket_.get_executor(), loop(), logException);
  }
  ~UdpEcho() { stopThreads(); }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  awaitable<void> loop() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, nothrow);
      if (ec) co_return;
      co_await socket_.async_send_to(asio::buffer(buf.data(), n), from, nothrow);
    }
  }
  udp::socket socket_;
};

// A UDP socket for the application side of an association.
class UdpConn {
 public:
  UdpConn() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpConn() { ::close(fd_); }
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  // Connected to the association's port: a closed port then shows as ECONNREFUSED.
  void connectTo(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // 0 or the send's errno.
  int send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), 0) < 0 ? errno : 0; }
  // One datagram, or nothing within the wait; `err` gets the receive's errno.
  std::optional<Bytes> recv(std::chrono::milliseconds within, int* err = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
    Bytes b(65536);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) {
      if (err) *err = errno;
      return std::nullopt;
    }
    b.resize(static_cast<std::size_t>(n));
    return b;
  }

 private:
  int fd_ = -1;
};

// The SOCKS5 UDP header for a destination.
inline Bytes udpHeader(const std::string& host, std::uint16_t port) {
  Bytes r = socksRequest(0, host, port);  // 05 00 00 ATYP ADDR PORT
  r[0] = 0;
  return r;
}

}  // namespace ferry::sockstest
