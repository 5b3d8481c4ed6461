// VLESS TCP sessions end to end: a Beast WebSocket client speaking VLESS to an in-process node,
// real TCP destinations on loopback.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "harness.hpp"
#include "support/http_get.hpp"
#include "support/test_node.hpp"

namespace ferry::test {
namespace {

const std::string kUser = "6f1c3c53-2b8e-4b47-9a3e-5d0f2f3c8a11";
const std::string kOther = "0b9fd1b4-51a3-4a65-8f0c-1f7e43d0a4c2";

class TcpSessionTest : public ::testing::Test {
 protected:
  TestNode node{makeConfig(kUser)};
  Loop loop;
  std::string path() const { return "/wsv/" + kUser; }
};

awaitable<error_code> writePattern(ClientWs& ws, std::uint64_t from, std::uint64_t total, std::size_t chunk) {
  Bytes buf(chunk);
  std::uint64_t off = from;
  while (off < total) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - off));
    Pattern::get().fill(off, buf.data(), k);
    auto [ec, n] = co_await ws.async_write(asio::buffer(buf.data(), k), nothrow);
    if (ec) co_return ec;
    off += k;
  }
  co_return error_code{};
}

// One echo session: `total` pattern bytes up (the first `first` of them with the header), all
// read back concurrently, then a normal close.
awaitable<Download> echoSession(unsigned short nodePort, std::string path, unsigned short echoPort,
                                std::uint64_t total, std::size_t first, std::size_t chunk) {
  auto ws = co_await openWs(nodePort, path);
  Bytes request = vlessRequest(kUser, "127.0.0.1", echoPort, "tcp", Pattern::get().make(0, first), 9);
  co_await sendBinary(*ws, request);
  using namespace asio::experimental::awaitable_operators;
  auto writer = writePattern(*ws, first, total, chunk);
  auto reader = readUntilEnd(*ws, 9, false, total, 60s);
  auto both = std::move(writer) && std::move(reader);
  auto [wec, down] = co_await std::move(both);
  EXPECT_FALSE(wec) << wec.message();
  auto [cec] = co_await ws->async_close(websocket::close_code::normal, nothrow);
  EXPECT_FALSE(cec) << cec.message();
  co_return down;
}

TEST_F(TcpSessionTest, BulkBothWaysIsByteExactAndCounted) {
  LogCapture logs;
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  echo.state().keepBytes = 0;
  constexpr std::uint64_t kTotal = 64ull << 20;
  const std::size_t first = 1000;
  const std::size_t headerLen = vlessRequest(kUser, "127.0.0.1", echo.port(), "tcp").size();

  Download down = loop.run(echoSession(node.port(), path(), echo.port(), kTotal, first, 16 * 1024), 120s);
  EXPECT_TRUE(down.headerOk);
  EXPECT_TRUE(down.patternOk);
  EXPECT_EQ(down.total, kTotal);
  // Everything moved, in whole KB: the header data, every message up, every byte down.
  const std::int64_t expected = static_cast<std::int64_t>((headerLen + first + (kTotal - first) + kTotal) >> 10);
  EXPECT_EQ(waitKb(node.app(), kUser, expected), expected);
  EXPECT_TRUE(echo.waitEnded(0));
  EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
}

// Downstream reads scatter into several pooled buffers; sizes that do not divide the read burst,
// and one larger than it, still deliver every byte in order.
TEST(TcpSessionBuffers, BufferSizesThatDoNotDivideTheBurstAreByteExact) {
  for (const char* size : {"1000", "100000", "1"}) {
    SCOPED_TRACE(size);
    TestNode node(makeConfig(kUser, {{&Config::BufferSize, size}}));
    Loop loop;
    TcpTarget echo(loop, TcpTarget::Mode::Echo);
    echo.state().keepBytes = 0;
    const std::uint64_t total = std::string_view(size) == "1" ? (256u << 10) : (8u << 20);
    Download down = loop.run(echoSession(node.port(), "/wsv/" + kUser, echo.port(), total, 100, 16 * 1024), 60s);
    EXPECT_TRUE(down.headerOk);
    EXPECT_TRUE(down.patternOk);
    EXPECT_EQ(down.total, total);
    EXPECT_TRUE(echo.waitEnded(0));
  }
}

TEST_F(TcpSessionTest, ManyConcurrentSessionsAreEachByteExact) {
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  echo.state().keepBytes = 0;
  constexpr int kSessions = 200;
  constexpr std::uint64_t kTotal = 256 * 1024;
  std::vector<std::future<Download>> runs;
  for (int i = 0; i < kSessions; ++i) {
    // Chunk sizes vary so that messages and reads fall differently in each session.
    const std::size_t chunk = 1000 + static_cast<std::size_t>(i) * 97;
    runs.push_back(asio::co_spawn(asio::make_strand(loop.ioc()),
                                  echoSession(node.port(), path(), echo.port(), kTotal, 500, chunk),
                                  asio::use_future));
  }
  int exact = 0;
  for (auto& f : runs) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    Download d = f.get();
    if (d.headerOk && d.patternOk && d.total == kTotal) ++exact;
  }
  EXPECT_EQ(exact, kSessions);
  // Each session moved 2 x 256 KiB plus its request header; the user's bytes are summed before
  // they are rounded down to KB.
  const std::int64_t header = static_cast<std::int64_t>(vlessRequest(kUser, "127.0.0.1", echo.port(), "tcp").size());
  const std::int64_t kb = (kSessions * (2 * static_cast<std::int64_t>(kTotal) + header)) >> 10;
  EXPECT_EQ(waitKb(node.app(), kUser, kb), kb);
}

// Early data: the whole request header rides in Sec-WebSocket-Protocol, so the payload reaches
// the destination before the client sends any message; a decode fault keeps the bytes of the
// complete groups before it.
awaitable<Message> earlyDataSession(unsigned short nodePort, std::string path, std::string protocol,
                                    std::shared_ptr<std::unique_ptr<ClientWs>> keep) {
  *keep = co_await openWs(nodePort, path, protocol);
  co_return co_await readMessage(**keep);
}

awaitable<Message> sendAndRead(ClientWs* ws, Bytes data) {
  co_await sendBinary(*ws, data);
  co_return co_await readMessage(*ws);
}

TEST_F(TcpSessionTest, EarlyDataIsRelayedBeforeAnyMessage) {
  struct Case {
    const char* name;
    const char* garbage;  // appended to the base64url text
    bool decodeError;
  };
  const Case cases[] = {{"clean", "", false}, {"trailing fault", "====", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    TcpTarget echo(loop, TcpTarget::Mode::Echo);
    // 3 x n bytes, so the text is whole groups and a fault after it loses nothing.
    Bytes payload = bytesOf("hello early data!");
    Bytes request = vlessRequest(kUser, "127.0.0.1", echo.port(), "tcp", payload, 4);
    while (request.size() % 3 != 0) {
      payload.push_back('.');
      request = vlessRequest(kUser, "127.0.0.1", echo.port(), "tcp", payload, 4);
    }
    const std::string protocol = base64Url(request) + c.garbage;

    auto keep = std::make_shared<std::unique_ptr<ClientWs>>();
    Message first = loop.run(earlyDataSession(node.port(), path() + "?ed=2560", protocol, keep));
    ASSERT_FALSE(first.ec) << first.ec.message();
    Bytes expected{4, 0};
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(first.data, expected);
    EXPECT_TRUE(first.binary);
    EXPECT_EQ(echo.waitReceived(0, payload.size()).received, payload);

    Message later = loop.run(sendAndRead(keep->get(), bytesOf("more")));
    EXPECT_EQ(later.data, bytesOf("more"));
    EXPECT_EQ(logs.contains("Error decoding early data: illegal base64 data at input byte"), c.decodeError)
        << logs.text();
    keep->reset();
  }
}

// Messages of any type count; only binary ones are forwarded. The totals sit on a KB boundary,
// so one byte counted too few or too many shows.
awaitable<void> mixedSession(unsigned short nodePort, std::string path, unsigned short echoPort, std::size_t p,
                             std::size_t m, std::size_t t) {
  auto ws = co_await openWs(nodePort, path);
  Bytes request = vlessRequest(kUser, "127.0.0.1", echoPort, "tcp", Pattern::get().make(0, p));
  co_await sendBinary(*ws, request);
  ws->text(true);
  std::string text(t, 'T');
  auto [tec, tn] = co_await ws->async_write(asio::buffer(text), nothrow);
  EXPECT_FALSE(tec);
  Bytes binary = Pattern::get().make(p, m);
  co_await sendBinary(*ws, binary);
  Download d = co_await readUntilEnd(*ws, 0, false, p + m);
  EXPECT_TRUE(d.patternOk);
  EXPECT_EQ(d.total, p + m);
  auto [cec] = co_await ws->async_close(websocket::close_code::normal, nothrow);
  EXPECT_FALSE(cec);
}

TEST_F(TcpSessionTest, CountsEveryMessageAndByteInWholeKb) {
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  const std::size_t hdr = vlessRequest(kUser, "127.0.0.1", echo.port(), "tcp").size();
  const std::size_t p = 10;
  const std::size_t t = 100 + (hdr % 2);
  // Count = (hdr + p) + (t + m) + (p + m): header data, messages up, echo down.
  const std::size_t m = (2048 - hdr - 2 * p - t) / 2;
  ASSERT_EQ(hdr + p + t + m + p + m, 2048u);
  struct Case {
    std::size_t text;
    std::int64_t kbAfter;
  };
  const Case cases[] = {{t, 2}, {t - 1, 2 + 1}};  // 2048 bytes, then 2047
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    loop.run(mixedSession(node.port(), path(), echo.port(), p, m, cases[i].text));
    EXPECT_EQ(waitKb(node.app(), kUser, cases[i].kbAfter), cases[i].kbAfter);
    ASSERT_TRUE(echo.waitEnded(i));
    EXPECT_EQ(echo.conn(i).total, p + m) << "a text message reached the destination";
  }
}

// A close with 1000 ends the session silently; any other code is logged.
awaitable<void> closeWith(unsigned short nodePort, std::string path, unsigned short echoPort, std::uint16_t code) {
  auto ws = co_await openWs(nodePort, path);
  Bytes request = vlessRequest(kUser, "127.0.0.1", echoPort, "tcp", bytesOf("ping"));
  co_await sendBinary(*ws, request);
  Message echoed = co_await readMessage(*ws);
  EXPECT_EQ(echoed.data, (Bytes{0, 0, 'p', 'i', 'n', 'g'}));
  websocket::close_reason reason(code);
  auto [cec] = co_await ws->async_close(reason, nothrow);
  EXPECT_FALSE(cec) << cec.message();
}

TEST_F(TcpSessionTest, CloseCodeDecidesTheRecord) {
  struct Case {
    std::uint16_t code;
    bool logged;
  };
  const Case cases[] = {{1000, false}, {1001, true}, {1011, true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].code);
    LogCapture logs;
    TcpTarget echo(loop, TcpTarget::Mode::Echo);
    loop.run(closeWith(node.port(), path(), echo.port(), cases[i].code));
    // The destination is closed after the pumps have ended and logged.
    ASSERT_TRUE(echo.waitEnded(0));
    const std::string text = logs.text();
    EXPECT_EQ(text.find("ERROR Error reading message:") != std::string::npos, cases[i].logged) << text;
    if (cases[i].logged) {
      EXPECT_NE(text.find(fmt::format("websocket: close {}", cases[i].code)), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("ERROR Error reading message:"), text.rfind("ERROR")) << "one record only: " << text;
  }
}

// The destination sends and then ends its side: the client gets every byte. Then either the
// client sends more, which still reaches the destination, and closes, which ends the session at
// once; or it stays silent, and the node closes the WebSocket when the grace has passed.
struct EndsFirst {
  Download down;
  Download after;
  error_code closed;
  std::chrono::steady_clock::time_point downAt;  // all data received
};

awaitable<EndsFirst> destinationEndsFirst(unsigned short nodePort, std::string path, unsigned short srcPort,
                                          std::uint64_t total, bool clientCloses) {
  EndsFirst r;
  auto ws = co_await openWs(nodePort, path);
  Bytes request = vlessRequest(kUser, "127.0.0.1", srcPort, "tcp", {}, 2);
  co_await sendBinary(*ws, request);
  r.down = co_await readUntilEnd(*ws, 2, false, total);
  r.downAt = std::chrono::steady_clock::now();
  if (clientCloses) {
    const Bytes late = bytesOf("late");
    co_await sendBinary(*ws, late);
    std::tie(r.closed) = co_await ws->async_close(websocket::close_code::normal, nothrow);
    r.after.endedAt = std::chrono::steady_clock::now();
  } else {
    r.after = co_await readUntilEnd(*ws, 2, false, UINT64_MAX, 10s);
  }
  co_return r;
}

TEST(TcpSessionEnd, DestinationEndingFirstLosesNothing) {
  struct Case {
    const char* name;
    bool clientCloses;
    std::chrono::milliseconds grace;
  };
  // A grace far longer than the test, where the client's close must end the session; a short
  // one, where the node must end it.
  const Case cases[] = {{"client closes", true, 10s}, {"client silent", false, 200ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppTimings timings = TestNode::shortTimings();
    timings.closeGrace = c.grace;
    TestNode node(makeConfig(kUser), timings);
    Loop loop;
    LogCapture logs;
    constexpr std::uint64_t kTotal = 3 << 20;
    TcpTarget source(loop, TcpTarget::Mode::Source, kTotal);
    EXPECT_EQ(node.app().bufferPool.cached(), 0u);

    EndsFirst r = loop.run(destinationEndsFirst(node.port(), "/wsv/" + kUser, source.port(), kTotal, c.clientCloses));
    EXPECT_TRUE(r.down.headerOk);
    EXPECT_TRUE(r.down.patternOk);
    EXPECT_EQ(r.down.total, kTotal);
    EXPECT_TRUE(source.waitEnded(0));
    std::uint64_t late = 0;
    if (c.clientCloses) {
      EXPECT_FALSE(r.closed) << r.closed.message();
      EXPECT_EQ(source.conn(0).received, bytesOf("late")) << "sent during the grace, still relayed";
      late = 4;
    } else {
      EXPECT_EQ(r.after.total, 0u);
      EXPECT_TRUE(r.after.end) << "the node closed the WebSocket";
      EXPECT_NE(r.after.end, beast::error::timeout);
    }
    EXPECT_LT(r.after.endedAt - r.downAt, 3s);
    const std::size_t hdr = vlessRequest(kUser, "127.0.0.1", source.port(), "tcp").size();
    const auto expected = static_cast<std::int64_t>((hdr + kTotal + late) >> 10);
    EXPECT_EQ(waitKb(node.app(), kUser, expected), expected);
    // One session: at most one read's worth of buffers (128 KiB in 8 KiB slices), taken as the
    // destination went busy and all given back as it ended.
    EXPECT_GE(node.app().bufferPool.cached(), 1u);
    EXPECT_LE(node.app().bufferPool.cached(), 16u);
    EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
  }
}

// The client disappears (reset or plain TCP close, no WebSocket close): the destination
// connection is closed even though the destination stays silent.
awaitable<void> vanish(unsigned short nodePort, std::string path, unsigned short holdPort, bool reset,
                       TcpTarget* hold) {
  auto ws = co_await openWs(nodePort, path);
  Bytes request = vlessRequest(kUser, "127.0.0.1", holdPort, "tcp", bytesOf("x"));
  co_await sendBinary(*ws, request);
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 500 && hold->conn(0).total < 1; ++i) {
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  auto& sock = beast::get_lowest_layer(*ws).socket();
  error_code ignored;
  if (reset) sock.set_option(asio::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
}

TEST_F(TcpSessionTest, VanishedClientClosesTheDestination) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    TcpTarget hold(loop, TcpTarget::Mode::Sink);
    loop.run(vanish(node.port(), path(), hold.port(), reset, &hold));
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(hold.waitEnded(0, 5s));
    EXPECT_LT(hold.conn(0).endedAt - gone, 2s);
    EXPECT_EQ(hold.conn(0).received, bytesOf("x"));
  }
}

// The client's close message ends the session; how the client then leaves decides what the node
// can still do with the connection. A client that waits gets the close answer and the node's FIN
// at once, not after the drain's bound (3 s here); one that closes or resets is let go at once,
// and the node's descriptors (client and destination) are all given back long before that bound.
enum class AfterClose { Waits, Closes, Resets };

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

struct ClosedBy {
  std::string answer;
  error_code end;
  std::chrono::steady_clock::duration took{};
};

awaitable<ClosedBy> closeThenLeave(unsigned short nodePort, std::string path, unsigned short echoPort, AfterClose how) {
  auto ws = co_await openWs(nodePort, path);
  co_await sendBinary(*ws, vlessRequest(kUser, "127.0.0.1", echoPort, "tcp", bytesOf("ping")));
  Message echoed = co_await readMessage(*ws);
  EXPECT_EQ(echoed.data, (Bytes{0, 0, 'p', 'i', 'n', 'g'}));
  // The close message written by hand (masked with a zero key: code 1000), so that the client's
  // own WebSocket neither answers nor tears down anything.
  auto& sock = beast::get_lowest_layer(*ws).socket();
  static constexpr std::string_view kClose("\x88\x82\x00\x00\x00\x00\x03\xe8", 8);
  const auto start = std::chrono::steady_clock::now();
  co_await asio::async_write(sock, asio::buffer(kClose), asio::use_awaitable);
  ClosedBy out;
  error_code ignored;
  switch (how) {
    case AfterClose::Waits: {
      char b[64];
      for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), nothrow);
        out.answer.append(b, n);
        if (ec) {
          out.end = ec;
          break;
        }
      }
      out.took = std::chrono::steady_clock::now() - start;
      break;
    }
    case AfterClose::Resets:
      sock.set_option(asio::socket_base::linger(true, 0), ignored);
      [[fallthrough]];
    case AfterClose::Closes:
      // Give the node the moment to answer, so that the answer is what the client leaves unread.
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      break;
  }
  sock.close(ignored);
  co_return out;
}

TEST(TcpSessionClose, AfterTheCloseMessageTheNodeLetsGoAtOnce) {
  AppTimings timings = TestNode::shortTimings();
  timings.closeGrace = 3s;
  TestNode node(makeConfig(kUser), timings);
  Loop loop;
  for (AfterClose how : {AfterClose::Waits, AfterClose::Closes, AfterClose::Resets}) {
    SCOPED_TRACE(static_cast<int>(how));
    LogCapture logs;
    TcpTarget echo(loop, TcpTarget::Mode::Echo);
    const std::size_t before = openDescriptors();
    const ClosedBy r = loop.run(closeThenLeave(node.port(), "/wsv/" + kUser, echo.port(), how));
    if (how == AfterClose::Waits) {
      EXPECT_EQ(r.answer, std::string("\x88\x02\x03\xe8", 4));
      EXPECT_EQ(r.end, asio::error::eof) << r.end.message();  // a FIN, not a reset
      EXPECT_LT(r.took, 1s);
    }
    ASSERT_TRUE(echo.waitEnded(0, 2s));
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (openDescriptors() > before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_LE(openDescriptors(), before);
    EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
  }
}

// A destination that cannot be reached: one ERROR record, no INFO record, the WebSocket closed,
// and the header data still charged.
awaitable<Message> unreachable(unsigned short nodePort, std::string path, std::uint16_t dstPort) {
  auto ws = co_await openWs(nodePort, path);
  Bytes request = vlessRequest(kUser, "127.0.0.1", dstPort, "tcp", Bytes(2100, 'u'));
  co_await sendBinary(*ws, request);
  co_return co_await readMessage(*ws, 10s);
}

TEST_F(TcpSessionTest, UnreachableDestinationFailsWithinTheDialTimeout) {
  // A listener whose accept queue is full drops further SYNs: a dial to it hangs.
  tcp::acceptor full(loop.ioc(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  tcp::socket filler(loop.ioc());
  filler.connect(full.local_endpoint());
  tcp::acceptor closed(loop.ioc(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t refusedPort = closed.local_endpoint().port();
  closed.close();

  struct Case {
    const char* name;
    std::uint16_t port;
    const char* reason;
    std::chrono::milliseconds atLeast, atMost;
  };
  const Case cases[] = {
      {"refused", refusedPort, "connect: connection refused", 0ms, 3000ms},
      {"silent", full.local_endpoint().port(), "i/o timeout", 900ms, 3000ms},
  };
  std::int64_t kb = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    Message m = loop.run(unreachable(node.port(), path(), c.port));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(m.ec) << "the node closed the WebSocket";
    EXPECT_NE(m.ec, beast::error::timeout);
    EXPECT_TRUE(m.data.empty());
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    const std::string want =
        fmt::format("err=\"connecting to destination: dial tcp 127.0.0.1:{}: {}\"", c.port, c.reason);
    EXPECT_TRUE(logs.waitFor("ERROR Error starting session:")) << logs.text();
    EXPECT_TRUE(logs.contains(want)) << logs.text();
    EXPECT_FALSE(logs.contains("Session started tcp")) << logs.text();
    // The header data alone: over 2 KB.
    kb += 2;
    EXPECT_EQ(waitKb(node.app(), kUser, kb), kb);
  }
}

// The largest message a client may send is 1 MiB; a larger one ends the session with a record.
awaitable<void> sendBig(unsigned short nodePort, std::string path, unsigned short sinkPort, std::size_t size,
                        std::shared_ptr<std::unique_ptr<ClientWs>> keep) {
  *keep = co_await openWs(nodePort, path);
  Bytes request = vlessRequest(kUser, "127.0.0.1", sinkPort, "tcp", bytesOf("a"));
  co_await sendBinary(**keep, request);
  const Bytes big(size, 'b');
  co_await sendBinary(**keep, big);
}

awaitable<Message> closeNormally(ClientWs* ws) {
  Message m;
  std::tie(m.ec) = co_await ws->async_close(websocket::close_code::normal, nothrow);
  co_return m;
}

TEST_F(TcpSessionTest, MessageOverTheLimitEndsTheSession) {
  struct Case {
    std::size_t size;
    bool ends;
  };
  const Case cases[] = {{1 << 20, false}, {(1 << 20) + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    LogCapture logs;
    TcpTarget sink(loop, TcpTarget::Mode::Sink);
    sink.state().keepBytes = 16;
    auto keep = std::make_shared<std::unique_ptr<ClientWs>>();
    loop.run(sendBig(node.port(), path(), sink.port(), c.size, keep));
    if (c.ends) {
      Message m = loop.run(readMessage(**keep));
      EXPECT_TRUE(m.ec) << "the node ended the session";
      EXPECT_NE(m.ec, beast::error::timeout);
      EXPECT_TRUE(sink.waitEnded(0));
      EXPECT_EQ(sink.conn(0).total, 1u);
      std::string tooBig = websocket::make_error_code(websocket::error::message_too_big).message();
      tooBig[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(tooBig[0])));  // as logged
      EXPECT_TRUE(logs.waitFor("ERROR Error reading message:")) << logs.text();
      EXPECT_TRUE(logs.contains(tooBig)) << logs.text();
    } else {
      EXPECT_EQ(sink.waitReceived(0, 1 + c.size).total, 1 + c.size);
      Message m = loop.run(closeNormally(keep->get()));
      EXPECT_FALSE(m.ec) << m.ec.message();
      EXPECT_TRUE(sink.waitEnded(0));
      EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
    }
    keep->reset();
  }
}

}  // namespace
}  // namespace ferry::test

namespace ferry::test {
namespace {

// A session's bytes show in the subscription page's `subscription-userinfo` while it still runs.
awaitable<void> echoAndAsk(unsigned short nodePort, std::string path, Bytes request,
                           std::size_t payload, std::string* userinfo) {
  auto ws = co_await openWs(nodePort, path);
  co_await sendBinary(*ws, request);
  std::size_t back = 0;
  while (back < payload + 2) {
    Message m = co_await readMessage(*ws, 5s);
    if (m.ec) co_return;
    back += m.data.size();
  }
  // Open still: asked from another thread, as any client of the page would.
  *userinfo = std::string(httpGet(nodePort, "/sub/" + kUser)["subscription-userinfo"]);
  co_await ws->async_close(websocket::close_code::normal, nothrow);
}

TEST_F(TcpSessionTest, ARunningSessionShowsInTheSubscriptionPage) {
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  const Bytes request = vlessRequest(kUser, "127.0.0.1", echo.port(), "tcp", Bytes(5000, 'x'));
  std::string userinfo;
  loop.run(echoAndAsk(node.port(), path(), request, 5000, &userinfo));
  EXPECT_EQ(userinfo, fmt::format("upload={}; download=5000; total=0; expire=0", request.size()));
}

}  // namespace
}  // namespace ferry::test
