#pragma once
// Debian's v2ray 4.34 as a real VLESS client of an in-process node, and what the interop tests
// drive through it: an HTTP origin whose bodies end by closing, and SOCKS5 requests.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <optional>

#include "support/bytes.hpp"
#include "support/capture.hpp"
#include "support/loop.hpp"
#include "support/net.hpp"
#include "support/test_node.hpp"

extern char** environ;

namespace ferry::test {

using namespace std::chrono_literals;

inline constexpr const char* kV2ray = "/usr/bin/v2ray";
inline const std::string kV2rayUser = "5d2b7c1e-8a4f-4e6b-9c3d-7f1a2b3c4d5e";


// v2ray as a child process: SOCKS (with UDP) on a loopback port, VLESS over ws to the node.
// `mux` is the outbound's "mux" object (empty: none).
class V2rayClient {
 public:
  V2rayClient(unsigned short nodePort, const std::string& wsPath, const std::string& mux = "")
      : socksPort_(freePort()) {
    // Doubled braces print as single ones; the five `{}` take the SOCKS port, node port, user id,
    // path and mux text in that order. Path and mux go in unescaped, so they must already be valid
    // JSON text. The mux text brings its own leading comma, so an empty one leaves the object well
    // formed.
    const std::string config = fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{{
    "listen": "127.0.0.1", "port": {}, "protocol": "socks",
    "settings": {{"auth": "noauth", "udp": true, "ip": "127.0.0.1"}}
  }}],
  "outbounds": [{{
    "protocol": "vless",
    "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {},
                             "users": [{{"id": "{}", "encryption": "none"}}]}}]}},
    "streamSettings": {{"network": "ws", "wsSettings": {{"path": "{}"}}}}{}
  }}]
}})",
                                           socksPort_, nodePort, kV2rayUser, wsPath,
                                           mux.empty() ? std::string() : ",\n    \"mux\": " + mux);
    const std::string configPath = dir_.file("v2ray.json", config);
    logPath_ = dir_.path("v2ray.log");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order added: stdout must point at the log before stderr is
    // duplicated from it, or stderr would keep the test's own output.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    std::string exe = kV2ray, flag = "-config";
    char* argv[] = {exe.data(), flag.data(), const_cast<char*>(configPath.c_str()), nullptr};
    if (posix_spawn(&pid_, kV2ray, &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~V2rayClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Whether it started and its SOCKS port takes connections within the wait.
  bool ready(std::chrono::milliseconds limit = 10s) { return started() && acceptsWithin(socksPort_, limit); }
  bool started() const { return pid_ > 0; }
  unsigned short socksPort() const { return socksPort_; }
  std::string log() const { return readFile(logPath_); }

 private:
  ScratchDir dir_;
  unsigned short socksPort_;
  std::string logPath_;
  pid_t pid_ = -1;
};

// An HTTP origin: GET /<n> answers n pattern bytes with no length, and ends the body by closing
// (its FIN after the last byte; what still arrives is read, so the close is no reset).
class HttpOrigin {
 public:
  explicit HttpOrigin(Loop& loop) : server_(loop.ioc(), serve) {}
  unsigned short port() const { return server_.port(); }

 private:
  static awaitable<void> serve(tcp::socket sock) {
    std::string head;
    Bytes buf(64 * 1024);
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), nothrow);
      if (ec) co_return;
      head.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    // The first slash is the one in the request line, and stoull stops at the space after the
    // digits: "GET /1200239 HTTP/1.1" gives 1200239. A path that does not start with a number
    // makes it throw.
    const std::uint64_t size = std::stoull(head.substr(head.find('/') + 1));
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    auto [hec, hn] = co_await asio::async_write(sock, asio::buffer(answer), nothrow);
    for (std::uint64_t sent = 0; !hec && sent < size;) {
      // The last piece may be short: 1200239 bytes go out as 18 full buffers of 65536 and one of
      // 20591. Filling from offset `sent` makes the content independent of how it is split.
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - sent));
      Pattern::get().fill(sent, buf.data(), k);
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(buf.data(), k), nothrow);
      if (ec) break;
      sent += k;
    }
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), nothrow);
      if (ec) break;
    }
    sock.close(ignored);
  }

  TcpServer server_;
};

// SOCKS5 without authentication: the greeting and one request; returns the reply's bound
// address (for UDP ASSOCIATE the relay's).
inline awaitable<udp::endpoint> socksRequest(beast::tcp_stream& s, unsigned short socksPort, std::uint8_t cmd,
                                      std::uint16_t dstPort) {
  const tcp::endpoint proxy(asio::ip::make_address("127.0.0.1"), socksPort);
  co_await s.async_connect(proxy, asio::use_awaitable);
  const std::array<std::uint8_t, 3> hello{5, 1, 0};
  co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
  std::array<std::uint8_t, 2> choice{};
  co_await asio::async_read(s, asio::buffer(choice), asio::use_awaitable);
  // EXPECT and not ASSERT, because ASSERT expands to a plain return, which a coroutine may not
  // contain. A refusal is recorded and the exchange goes on.
  EXPECT_EQ(choice[1], 0);
  const std::array<std::uint8_t, 10> req{5, cmd, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(dstPort >> 8),
                                         static_cast<std::uint8_t>(dstPort & 0xff)};
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  std::array<std::uint8_t, 4> rep{};
  co_await asio::async_read(s, asio::buffer(rep), asio::use_awaitable);
  EXPECT_EQ(rep[1], 0) << "SOCKS reply code";
  udp::endpoint bound;
  // The address length depends on its type, and the reply must be consumed exactly: leftover bytes
  // would be taken for the start of the HTTP response.
  if (rep[3] == 1) {
    std::array<std::uint8_t, 6> rest{};
    co_await asio::async_read(s, asio::buffer(rest), asio::use_awaitable);
    const asio::ip::address_v4 a({rest[0], rest[1], rest[2], rest[3]});
    bound = udp::endpoint(a, static_cast<std::uint16_t>((rest[4] << 8) | rest[5]));
  } else if (rep[3] == 4) {
    std::array<std::uint8_t, 18> rest{};
    co_await asio::async_read(s, asio::buffer(rest), asio::use_awaitable);
    asio::ip::address_v6::bytes_type b;
    std::copy(rest.begin(), rest.begin() + 16, b.begin());
    bound = udp::endpoint(asio::ip::address_v6(b), static_cast<std::uint16_t>((rest[16] << 8) | rest[17]));
  } else {
    ADD_FAILURE() << "unexpected address type " << int(rep[3]);
  }
  co_return bound;
}

// The SOCKS5 UDP header of a datagram to 127.0.0.1:port.
inline Bytes socksUdpHead(std::uint16_t port) {
  return {0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
}

// One datagram into `in`: its size, or nothing when none comes within `limit` or the receive fails.
inline awaitable<std::optional<std::size_t>> receiveWithin(udp::socket& sock, Bytes& in,
                                                           std::chrono::milliseconds limit) {
  asio::steady_timer timer(sock.get_executor(), limit);
  udp::endpoint from;
  auto receive = sock.async_receive_from(asio::buffer(in), from, asio::deferred);
  auto wait = timer.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(receive), std::move(wait));
  auto [order, rec, n, tec] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)tec;
  if (order[0] != 0 || rec) co_return std::nullopt;
  co_return n;
}

// A SOCKS5 UDP association: the control connection (it lasts as long as the association, at
// most `limit`), the client's own UDP socket, and the relay its datagrams go to.
struct SocksUdp {
  explicit SocksUdp(const asio::any_io_executor& ex)
      : control(ex), sock(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  beast::tcp_stream control;
  udp::socket sock;
  udp::endpoint relay;
};

inline awaitable<std::unique_ptr<SocksUdp>> socksUdpAssociate(unsigned short socksPort,
                                                              std::chrono::seconds limit) {
  auto a = std::make_unique<SocksUdp>(co_await asio::this_coro::executor);
  a->control.expires_after(limit);
  a->relay = co_await socksRequest(a->control, socksPort, 3, 0);
  if (a->relay.address().is_unspecified()) a->relay.address(asio::ip::make_address("127.0.0.1"));
  co_return a;
}

// Outcome of one download. `patternOk` starts true and stays so for an empty body, and `error` is
// empty after an early but orderly close, so success needs all four fields, with `body` compared
// to the size requested.
struct Fetch {
  std::uint64_t body = 0;
  bool patternOk = true;
  bool headerOk = false;
  std::string error;
};

inline awaitable<Fetch> socksGet(unsigned short socksPort, unsigned short httpPort, std::uint64_t size) {
  Fetch f;
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream s(ex);
  // Set once and not renewed, so the 40 s cover the whole download, handshake included.
  s.expires_after(40s);
  try {
    co_await socksRequest(s, socksPort, 1, httpPort);
    const std::string get = fmt::format("GET /{} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", size);
    co_await asio::async_write(s, asio::buffer(get), asio::use_awaitable);
  } catch (const std::exception& e) {
    f.error = e.what();
    co_return f;
  }
  std::string head;
  Bytes buf(64 * 1024);
  bool inBody = false;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
    const std::uint8_t* p = buf.data();
    std::size_t len = n;
    if (!inBody && n > 0) {
      head.append(reinterpret_cast<const char*>(p), n);
      const auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        inBody = true;
        f.headerOk = head.rfind("HTTP/1.1 200", 0) == 0;
        // The header's end arrived in this read, so the body bytes after it are the tail of `buf`.
        // With 60 bytes held, a read of 100 and `end` at 80, 160 - 84 = 76 are body and start at
        // index 24.
        const std::size_t bodyInHead = head.size() - (end + 4);
        p = buf.data() + (n - bodyInHead);
        len = bodyInHead;
      } else {
        len = 0;
      }
    }
    if (inBody && len > 0) {
      if (!Pattern::get().matches(f.body, p, len)) f.patternOk = false;
      f.body += len;
    }
    if (ec) {
      // End of stream is the normal end of a body without a length, so it is no error here. Bytes
      // from the same read were counted above, before this check.
      if (ec != asio::error::eof) f.error = ec.message();
      break;
    }
  }
  co_return f;
}

}  // namespace ferry::test
