#include "platform/ws_dial.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <set>
#include <vector>

#include "platform/buffered_tcp.hpp"
#include "platform/net_test_support.hpp"
#include "platform/ws_dial_peer.hpp"

namespace ferry {
namespace {
using namespace nettest;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

WsDialOptions options(ProxyConfig proxy = ProxyConfig(), std::chrono::milliseconds timeout = 5000ms) {
  WsDialOptions o;
  o.timeout = timeout;
  o.proxy = std::move(proxy);
  return o;
}

std::string wsUrl(bool tls, const std::string& host, std::uint16_t port, const std::string& path = "/") {
  return std::string(tls ? "wss" : "ws") + "://" + host + ":" + std::to_string(port) + path;
}

struct Dialled {
  std::optional<Result<WsClientConn>> conn;
  Clock::duration took{};
};

awaitable<void> dialInto(std::string url, WsDialOptions opts, Dialled* out) {
  const auto t0 = Clock::now();
  auto r = co_await dialWebSocket(std::move(url), std::move(opts));
  out->took = Clock::now() - t0;
  out->conn.emplace(std::move(r));
}

// Sends `parts` as one message and reads the echo.
awaitable<std::string> roundTrip(WsClientConn conn, std::vector<std::string> parts) {
  std::vector<asio::const_buffer> buffers;
  for (const auto& p : parts) buffers.push_back(asio::buffer(p));
  auto [wec, wn] = co_await conn.writeBinary(buffers);
  EXPECT_FALSE(wec) << wec.message();
  beast::flat_buffer buf;
  auto [rec, n, binary] = co_await conn.readMessage(buf);
  EXPECT_FALSE(rec) << rec.message();
  EXPECT_TRUE(binary);
  EXPECT_EQ(n, buf.size());
  co_return beast::buffers_to_string(buf.data());
}

struct EchoResult {
  Dialled d;
  std::vector<std::string> echoed;
};

awaitable<void> dialAndEcho(std::string url, WsDialOptions opts, std::vector<std::vector<std::string>> messages,
                            EchoResult* out) {
  co_await dialInto(std::move(url), std::move(opts), &out->d);
  if (!out->d.conn->ok()) co_return;
  WsClientConn conn = out->d.conn->value();
  for (auto& m : messages) {
    // The connection's coroutines run on its strand.
    auto task = roundTrip(conn, std::move(m));
    out->echoed.push_back(co_await asio::co_spawn(conn.executor(), std::move(task), asio::use_awaitable));
  }
  conn.closeNow();
}

TEST(WsDial, PlainAndTlsRoundTripWithABareUpgradeRequest) {
  const auto& pki = TestPki::get();
  const std::string big((16u << 20) + 1000, 'b');  // over Beast's default message limit
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    asio::io_context ctx;
    auto peer = std::make_shared<Peer>();
    TestServer server(ctx, wsHandler(peer, tls ? pki.serverContext() : nullptr));
    EchoResult r;
    const std::string url = wsUrl(tls, tls ? "localhost" : "127.0.0.1", server.port(), "/wsv/abc?ed=2048");
    // A gather write, then (plain only, to keep the test quick) one message over the limit.
    std::vector<std::vector<std::string>> messages = {{std::string("\x01\x00 head", 7), std::string("\0payload", 8)}};
    if (!tls) messages.push_back({big});
    runTest(ctx, dialAndEcho(url, options(), messages, &r));
    ASSERT_TRUE(r.d.conn->ok()) << r.d.conn->error().message();
    EXPECT_EQ(r.d.conn->value().overTls(), tls);
    ASSERT_EQ(r.echoed.size(), messages.size());
    EXPECT_EQ(r.echoed[0], std::string("\x01\x00 head\0payload", 15));
    if (!tls) {
      EXPECT_EQ(r.echoed[1].size(), big.size());
      EXPECT_TRUE(r.echoed[1] == big);
    }
    EXPECT_EQ(peer->headerNames,
              (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"}));
    EXPECT_EQ(peer->target, "/wsv/abc?ed=2048");
    EXPECT_EQ(peer->host, (tls ? "localhost:" : "127.0.0.1:") + std::to_string(server.port()));
  }
}

struct Pending {
  bool readDone = false, writeDone = false;
  error_code readEc, writeEc;
  Clock::duration closeToDone{};
};

awaitable<void> pendingReader(WsClientConn conn, Pending* p) {
  beast::flat_buffer buf;
  auto [ec, n, binary] = co_await conn.readMessage(buf);
  p->readEc = ec;
  p->readDone = true;
}

awaitable<void> pendingWriter(WsClientConn conn, std::shared_ptr<std::string> data, Pending* p) {
  auto [ec, n] = co_await conn.writeBinary(asio::buffer(*data));
  p->writeEc = ec;
  p->writeDone = true;
}

awaitable<void> closeWhilePending(std::string url, Pending* p) {
  auto dialled = co_await dialWebSocket(url, options());
  if (!dialled.ok()) throw std::runtime_error(dialled.error().message());
  WsClientConn conn = dialled.value();
  // The peer never reads, so a message far larger than the socket buffers stays unsent.
  auto data = std::make_shared<std::string>(64u << 20, 'w');
  auto ex = conn.executor();
  asio::co_spawn(ex, pendingReader(conn, p), [](std::exception_ptr) {});
  asio::co_spawn(ex, pendingWriter(conn, data, p), [](std::exception_ptr) {});
  co_await sleepFor(200ms);
  EXPECT_FALSE(p->readDone);
  EXPECT_FALSE(p->writeDone);
  const auto t0 = Clock::now();
  asio::post(ex, [conn]() mutable { conn.closeNow(); });
  for (int i = 0; i < 200 && !(p->readDone && p->writeDone); ++i) co_await sleepFor(5ms);
  p->closeToDone = Clock::now() - t0;
}

TEST(WsDial, CloseNowFailsAPendingReadAndWrite) {
  const auto& pki = TestPki::get();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    asio::io_context ctx;
    auto peer = std::make_shared<Peer>(Peer{Mode::Mute});
    TestServer server(ctx, wsHandler(peer, tls ? pki.serverContext() : nullptr));
    Pending p;
    runTest(ctx, closeWhilePending(wsUrl(tls, "localhost", server.port()), &p));
    EXPECT_TRUE(p.readDone);
    EXPECT_TRUE(p.writeDone);
    EXPECT_TRUE(p.readEc);
    EXPECT_TRUE(p.writeEc);
    EXPECT_LT(p.closeToDone, 500ms);
  }
}

TEST(WsDial, GoesThroughTheHttpProxy) {
  const auto& pki = TestPki::get();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    asio::io_context ctx;
    auto peer = std::make_shared<Peer>();
    TestServer server(ctx, wsHandler(peer, tls ? pki.serverContext() : nullptr));
    TestProxy proxy(ctx);
    // ws looks up the http proxy, wss the https one; the other one leads nowhere.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closedPort());
    const std::string viaUser = proxy.url("u:p");
    ProxyConfig cfg(tls ? nowhere : viaUser, tls ? viaUser : nowhere, "other.example");
    EchoResult r;
    runTest(ctx, dialAndEcho(wsUrl(tls, kProxiedName, server.port(), "/wsv/x"), options(cfg), std::vector<std::vector<std::string>>{{std::string("hi")}}, &r));
    ASSERT_TRUE(r.d.conn->ok()) << r.d.conn->error().message();
    ASSERT_EQ(r.echoed, std::vector<std::string>{"hi"});
    const std::string authority = std::string(kProxiedName) + ":" + std::to_string(server.port());
    EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"CONNECT " + authority + " HTTP/1.1"});
    EXPECT_EQ(proxy.authorizations(), std::vector<std::string>{"Basic dTpw"});
    EXPECT_EQ(peer->host, authority);
  }
}

TEST(WsDial, TheBudgetBoundsASilentPeer) {
  TestPki::get();
  constexpr auto budget = 300ms;
  struct Case {
    std::string name;
    bool tls;
    bool viaProxy;  // the silent server acts as the proxy
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no upgrade answer", false, false, "websocket handshake: i/o timeout"},
      {"no TLS answer", true, false, "tls handshake: i/o timeout"},
      {"no CONNECT answer", true, true, "proxyconnect tcp: reading CONNECT answer: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    TestServer server(ctx, silent());
    const std::string silentUrl = "http://127.0.0.1:" + std::to_string(server.port());
    ProxyConfig cfg = c.viaProxy ? ProxyConfig(silentUrl, silentUrl, "") : ProxyConfig();
    Dialled d;
    const std::string host = c.viaProxy ? kProxiedName : "127.0.0.1";
    runTest(ctx, dialInto(wsUrl(c.tls, host, server.port()), options(cfg, budget), &d));
    ASSERT_FALSE(d.conn->ok());
    EXPECT_EQ(d.conn->error().message(), c.error);
    EXPECT_GE(d.took, budget);
    EXPECT_LT(d.took, budget + 2s);
  }
}

TEST(WsDial, FailuresReadPlainly) {
  const auto& pki = TestPki::get();
  asio::io_context ctx;
  TestServer otherName(ctx, wsHandler(std::make_shared<Peer>(), pki.serverContext(true)));
  TestServer refusing(ctx, wsHandler(std::make_shared<Peer>(Peer{Mode::Refuse})));
  const std::string closed = std::to_string(closedPort());
  struct Case {
    std::string url;
    std::string proxy;
    std::string error;  // a prefix of the error text
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/", "", "malformed ws or wss URL"},
      {"ws://u:p@127.0.0.1:1/", "", "malformed ws or wss URL"},
      {"ws:/no-host", "", "malformed ws or wss URL"},
      {"ws://127.0.0.1:" + closed + "/", "", "dial tcp 127.0.0.1:" + closed + ": connect: connection refused"},
      {wsUrl(true, "localhost", otherName.port()), "", "tls: failed to verify certificate: "},
      {wsUrl(false, "127.0.0.1", refusing.port()), "", "websocket: bad handshake (HTTP 404 Not Found)"},
      {"wss://node.ferry.invalid/", "socks5://127.0.0.1:" + closed,
       "proxyconnect tcp: unsupported proxy scheme \"socks5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Dialled d;
    ctx.restart();
    runTest(ctx, dialInto(c.url, options(ProxyConfig(c.proxy, c.proxy, "")), &d));
    ASSERT_FALSE(d.conn->ok());
    EXPECT_THAT(d.conn->error().message(), StartsWith(c.error));
  }
}

// Many messages of one byte each, all echoed before the client reads: tens of thousands of
// them sit in one receive of the buffered stream, and each is read in order (reads of held bytes
// complete at once, a bounded number nested in each other).
TEST(WsDial, TwentyThousandOneByteMessagesReadFromOneReceive) {
  asio::io_context ctx;
  TestServer server(ctx, wsHandler(std::make_shared<Peer>()));
  constexpr int kCount = 20000;
  int good = 0;
  auto run = [&]() -> awaitable<void> {
    Dialled d;
    co_await dialInto(wsUrl(false, "127.0.0.1", server.port()), options(), &d);
    if (!d.conn->ok()) co_return;
    WsClientConn conn = d.conn->value();
    for (int i = 0; i < kCount; ++i) {
      const auto b = static_cast<std::uint8_t>(i * 7);
      auto [ec, n] = co_await conn.writeBinary(asio::buffer(&b, 1));
      if (ec) co_return;
    }
    co_await sleepFor(200ms);  // the echoes are all queued on the socket by now
    beast::flat_buffer buf;
    for (int i = 0; i < kCount; ++i) {
      buf.clear();
      auto [ec, n, binary] = co_await conn.readMessage(buf);
      if (ec || n != 1 || *static_cast<const std::uint8_t*>(buf.data().data()) != static_cast<std::uint8_t>(i * 7)) break;
      ++good;
    }
    conn.closeNow();
  };
  runTest(ctx, run());
  EXPECT_EQ(good, kCount);
}

// The buffered stream under plain tunnels, read as Beast reads it (16 KiB at a time), with a
// sender on its own thread that writes in bursts: every byte arrives, in order, each burst
// within a bound of being sent (a pause waits at most kPauseMax, however the burst falls), the
// last before the sender closes, and only a stream of large receives pauses.
TEST(BufferedTcp, BurstsArriveIntactAndSoonWithOrWithoutAPause) {
  struct Case {
    const char* name;
    std::size_t burst;
    std::chrono::microseconds gap;
    int bursts;
    bool pauses;
  };
  const std::vector<Case> cases = {
      {"12 KiB bursts, then a small tail", 12 * 1024, 1000us, 120, true},
      {"64-byte messages", 64, 2000us, 40, false},
  };
  auto pattern = [](std::size_t i) { return static_cast<std::uint8_t>((i * 131) ^ (i >> 9)); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    // The sender: the bursts, then (first case) a 64-byte tail straight after the last one,
    // then half a second of quiet before it closes, so the tail cannot ride in on the close.
    std::vector<Clock::time_point> sentAt;
    std::vector<std::size_t> endOf;
    std::size_t total = 0;
    std::thread sender([&] {
      asio::io_context own;
      tcp::socket s(own);
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      s.set_option(tcp::no_delay(true));
      std::vector<std::uint8_t> buf;
      auto send = [&](std::size_t n) {
        buf.resize(n);
        for (std::size_t k = 0; k < n; ++k) buf[k] = pattern(total + k);
        asio::write(s, asio::buffer(buf));
        total += n;
        sentAt.push_back(Clock::now());
        endOf.push_back(total);
      };
      for (int b = 0; b < c.bursts; ++b) {
        send(c.burst);
        std::this_thread::sleep_for(c.gap);
      }
      if (c.pauses) send(64);
      std::this_thread::sleep_for(500ms);
      s.close();
    });
    BufferedTcp stream(beast::tcp_stream(acceptor.accept()));
    std::vector<std::uint8_t> got;
    std::vector<std::pair<std::size_t, Clock::time_point>> arrivals;  // bytes so far, when
    error_code end;
    auto reader = [&]() -> awaitable<void> {
      std::vector<std::uint8_t> buf(16 * 1024);
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), nothrow);
        if (ec) {
          end = ec;
          co_return;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        arrivals.emplace_back(got.size(), Clock::now());
      }
    };
    runTest(ctx, reader());
    sender.join();
    EXPECT_EQ(end, asio::error::eof);
    ASSERT_EQ(got.size(), total);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i) bad += got[i] != pattern(i);
    EXPECT_EQ(bad, 0u);
    // Each burst: from its write to the receive that completed it.
    Clock::duration worst{};
    std::size_t a = 0;
    for (std::size_t b = 0; b < endOf.size(); ++b) {
      while (arrivals[a].first < endOf[b]) ++a;
      worst = std::max(worst, arrivals[a].second - sentAt[b]);
    }
    EXPECT_LT(worst, 100ms) << "a burst waited that long";
    EXPECT_LT(arrivals.back().second - sentAt.back(), 100ms) << "the last bytes waited for the close";
    if (c.pauses) {
      EXPECT_GE(stream.pauses(), 1);
    } else {
      EXPECT_EQ(stream.pauses(), 0);
    }
  }
}

}  // namespace
}  // namespace ferry
