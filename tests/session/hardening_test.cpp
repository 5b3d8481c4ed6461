// The node against hostile and vanished peers: what a client that has proven nothing may hold,
// peers that stop answering, sessions that go quiet, and who gets in.
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "harness.hpp"
#include "support/raw_ws.hpp"
#include "support/test_node.hpp"

namespace ferry::test {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kUser = "6a1c2f3e-4b5d-4e7f-8a9b-0c1d2e3f4a5b";

// A destination that records every connection it gets, and holds each open (optionally sending
// `sendBytes` first) until the test ends.
class RecordingDestination {
 public:
  explicit RecordingDestination(std::size_t sendBytes = 0) : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, sendBytes] {
      for (;;) {
        error_code ec;
        tcp::socket s(ioc_);
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        ++connections_;
        if (sendBytes > 0) {
          // Written from a thread of its own, so a reader that stalls blocks only this one.
          auto conn = std::make_shared<tcp::socket>(std::move(s));
          writers_.emplace_back([conn, sendBytes, this] {
            const std::vector<std::uint8_t> chunk(64 * 1024, 0x33);
            std::size_t left = sendBytes;
            error_code wec;
            while (left > 0 && !wec) {
              const std::size_t n = asio::write(*conn, asio::buffer(chunk.data(), std::min(left, chunk.size())), wec);
              left -= n;
            }
            std::lock_guard lock(mu_);
            if (wec) writeFailedAt_ = Clock::now();
            held_.push_back(conn);
          });
          continue;
        }
        std::lock_guard lock(mu_);
        held_.push_back(std::make_shared<tcp::socket>(std::move(s)));
      }
    });
  }
  ~RecordingDestination() {
    stop_ = true;
    error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& w : writers_) w.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_.load(); }
  // The last accepted connection, once the destination has it.
  std::shared_ptr<tcp::socket> last() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (!held_.empty()) return held_.back();
      }
      std::this_thread::sleep_for(2ms);
    }
    return nullptr;
  }
  std::optional<Clock::time_point> writeFailedAt() {
    std::lock_guard lock(mu_);
    return writeFailedAt_;
  }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> writers_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> writeFailedAt_;
};

std::unique_ptr<tcp::socket> upgraded(asio::io_context& ioc, unsigned short port, const std::string& path = "/wsv/x",
                                      const std::string& extra = "") {
  auto s = std::make_unique<tcp::socket>(ioc);
  s->connect({asio::ip::make_address("127.0.0.1"), port});
  setReadTimeout(*s, 5s);
  const std::string head = wsUpgrade(*s, path, extra);
  EXPECT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
  return s;
}

// Whether the node ends the connection (EOF or reset) within `limit`, and what it sent before.
struct Ending {
  bool closed = false;
  std::size_t bytesBefore = 0;
  Clock::duration after{};
};
Ending waitForEnd(tcp::socket& s, std::chrono::milliseconds limit) {
  Ending e;
  const auto start = Clock::now();
  setReadTimeout(s, limit);
  char buf[4096];
  for (;;) {
    error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    e.bytesBefore += n;
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      e.closed = true;
      break;
    }
    if (ec) break;  // the time-out
  }
  e.after = Clock::now() - start;
  return e;
}

Config hardenedConfig() {
  Config c = makeConfig(kUser);
  c.FirstMessageMaxBytes = "1024";
  c.HeaderTimeoutSecond = "1";
  return c;
}

// Before a header admits a user, a message is small and comes soon; past either the node closes
// the connection having sent nothing. Admitted sessions get the usual message size.
TEST(PreAdmission, AnOversizedOrLateFirstMessageEndsTheConnectionWithNothingSent) {
  TestNode node(hardenedConfig());
  RecordingDestination dst;
  LogCapture logs;
  asio::io_context ioc;

  {
    SCOPED_TRACE("a first message over the bound, announced and mostly sent");
    auto s = upgraded(ioc, node.port());
    Bytes big = vlessHeader(kUser, dst.port());
    big.resize(4096, 0x11);
    const Bytes frame = clientFrame(0x2, big);
    asio::write(*s, asio::buffer(frame.data(), frame.size() - 1));  // all but the last byte
    const Ending e = waitForEnd(*s, 3000ms);
    EXPECT_TRUE(e.closed);
    EXPECT_EQ(e.bytesBefore, 0u) << "no close frame, nothing";
    EXPECT_TRUE(logs.waitFor("Error reading message: websocket: read limit exceeded"));
  }
  {
    SCOPED_TRACE("no header at all");
    auto s = upgraded(ioc, node.port());
    Bytes ping = {1, 2, 3};
    sendFrame(*s, 0x9, ping);  // not even a pong before admission
    const Ending e = waitForEnd(*s, 4000ms);
    EXPECT_TRUE(e.closed);
    EXPECT_EQ(e.bytesBefore, 0u);
    EXPECT_GT(e.after, 700ms);
    EXPECT_LT(e.after, 2500ms);
    EXPECT_TRUE(logs.waitFor("Error reading message: i/o timeout: no header within 1s"));
  }
  EXPECT_EQ(dst.connections(), 0);
  {
    SCOPED_TRACE("after admission, messages far over the first bound pass");
    auto s = upgraded(ioc, node.port());
    sendFrame(*s, 0x2, vlessHeader(kUser, dst.port()));
    auto d = dst.last();
    ASSERT_TRUE(d);
    const Bytes large(200 * 1024, 0x42);
    sendFrame(*s, 0x2, large);
    Bytes got(large.size());
    setReadTimeout(*d, 5s);
    error_code ec;
    EXPECT_EQ(asio::read(*d, asio::buffer(got), ec), large.size()) << ec.message();
    EXPECT_EQ(got, large);
    // The header came long before: the deadline no longer applies.
    std::this_thread::sleep_for(1500ms);
    sendFrame(*s, 0x2, Bytes{7});
    std::uint8_t one = 0;
    EXPECT_EQ(asio::read(*d, asio::buffer(&one, 1), ec), 1u) << ec.message();
  }
}

// A client that stops reading holds its session only until the peer time-out: the node's
// writes find a zero window, the kernel gives up, and the session ends as on any error. A
// healthy idle session outlives the same time-out.
TEST(DeadPeers, AStalledReaderIsCutAfterThePeerTimeoutAndAnIdleOneIsNot) {
  TestNode node(makeConfig(kUser, {{&Config::PeerTimeoutSecond, "1"}}));
  LogCapture logs;
  asio::io_context ioc;

  RecordingDestination flood(256 * 1024 * 1024);
  auto stalled = upgraded(ioc, node.port());
  sendFrame(*stalled, 0x2, vlessHeader(kUser, flood.port()));
  // The client never reads. The destination's writes stop once every buffer on the way is full;
  // then the node's side of the client connection times out and the session ends.
  std::optional<Clock::time_point> failed;
  const auto start = Clock::now();
  for (int i = 0; i < 150 && !failed; ++i) {
    std::this_thread::sleep_for(100ms);
    failed = flood.writeFailedAt();
  }
  ASSERT_TRUE(failed) << "the stalled session was still held after 15 s\n" << logs.text();
  EXPECT_LT(*failed - start, 12s);
  EXPECT_TRUE(logs.waitFor("Error writing to websocket:"));

  RecordingDestination quiet;
  auto idle = upgraded(ioc, node.port());
  sendFrame(*idle, 0x2, vlessHeader(kUser, quiet.port()));
  auto d = quiet.last();
  ASSERT_TRUE(d);
  std::this_thread::sleep_for(3s);  // three peer time-outs of silence
  sendFrame(*idle, 0x2, Bytes{9});
  std::uint8_t one = 0;
  setReadTimeout(*d, 2s);
  error_code ec;
  EXPECT_EQ(asio::read(*d, asio::buffer(&one, 1), ec), 1u) << "the idle session was cut: " << ec.message();
}

// With IdleTimeoutSecond, a session that moves no byte either way for that long ends; traffic
// keeps it alive.
TEST(IdleSessions, EndAfterTheIdleTimeoutWhenOneIsSet) {
  TestNode node(makeConfig(kUser, {{&Config::IdleTimeoutSecond, "1"}}));
  RecordingDestination dst;
  asio::io_context ioc;
  auto s = upgraded(ioc, node.port());
  sendFrame(*s, 0x2, vlessHeader(kUser, dst.port()));
  auto d = dst.last();
  ASSERT_TRUE(d);
  for (int i = 0; i < 4; ++i) {  // 2 s of traffic every half second
    std::this_thread::sleep_for(500ms);
    sendFrame(*s, 0x2, Bytes{static_cast<std::uint8_t>(i)});
  }
  setReadTimeout(*d, 3s);
  std::array<std::uint8_t, 4> got{};
  error_code ec;
  ASSERT_EQ(asio::read(*d, asio::buffer(got), ec), 4u) << ec.message();
  const auto quietFrom = Clock::now();
  std::uint8_t one = 0;
  EXPECT_EQ(d->read_some(asio::buffer(&one, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_GT(Clock::now() - quietFrom, 800ms);
  EXPECT_LT(Clock::now() - quietFrom, 2500ms);
  EXPECT_TRUE(waitForEnd(*s, 3000ms).closed);
}

// A quiet session waits for its client's socket to become readable instead of holding a read;
// nothing that has already arrived may be left behind by that wait, wherever it sits (several
// messages in one segment, more than the WebSocket reads at once, a message cut in two), while
// the client keeps the connection open and sends nothing more.
TEST(QuietSessions, EveryMessageThatArrivedReachesTheDestination) {
  auto frames = [](const std::vector<std::size_t>& sizes) {
    Bytes wire, data;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Bytes m(sizes[i]);
      for (std::size_t k = 0; k < m.size(); ++k) m[k] = static_cast<std::uint8_t>(sizes.size() + i * 7 + k);
      data.insert(data.end(), m.begin(), m.end());
      const Bytes f = clientFrame(0x2, m);
      wire.insert(wire.end(), f.begin(), f.end());
    }
    return std::pair{wire, data};
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // the messages, in one write
    std::size_t cutAt;               // 0: one write; else two writes with a pause between
  };
  const Case cases[] = {
      {"three messages in one write", {20, 20, 20}, 0},
      {"more than one read of the WebSocket", std::vector<std::size_t>(40, 100), 0},
      {"a long message and a short one in one write", {3000, 20}, 0},
      {"one message cut in two", {3000}, 1000},
  };
  TestNode node(makeConfig(kUser));
  asio::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDestination dst;
    auto s = upgraded(ioc, node.port());
    sendFrame(*s, 0x2, vlessHeader(kUser, dst.port()));
    auto d = dst.last();
    ASSERT_TRUE(d);
    std::this_thread::sleep_for(100ms);  // the session is quiet: waiting for its client
    auto [wire, data] = frames(c.sizes);
    if (c.cutAt == 0) {
      asio::write(*s, asio::buffer(wire));
    } else {
      asio::write(*s, asio::buffer(wire.data(), c.cutAt));
      std::this_thread::sleep_for(150ms);
      asio::write(*s, asio::buffer(wire.data() + c.cutAt, wire.size() - c.cutAt));
    }
    // Read with a bound of our own: a message left behind must fail the case, not hang it.
    Bytes got;
    const auto until = Clock::now() + 3s;
    while (got.size() < data.size() && Clock::now() < until) {
      pollfd p{d->native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(d->native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

// A domain no resolver should see is refused before the dial. Cut at its NUL, or empty, it would
// name this machine: the destination below listens here, on the port the header gives.
TEST(UnsafeNames, DomainsWithControlBytesOrNoNameAreRefusedBeforeTheDial) {
  TestNode node(makeConfig(kUser));
  RecordingDestination dst;
  LogCapture logs;
  asio::io_context ioc;
  const std::string names[] = {std::string("\0", 1), std::string("localhost\0.example", 18), "", "a\x01b", "x\x7f"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const Bytes h = vlessRequest(kUser, name, dst.port(), "tcp");  // none of them reads as an IP address
    auto s = upgraded(ioc, node.port());
    sendFrame(*s, 0x2, h);
    EXPECT_TRUE(waitForEnd(*s, 3000ms).closed);
  }
  EXPECT_TRUE(logs.waitFor("ERROR Error starting session:"));
  const std::string text = logs.text();
  EXPECT_NE(text.find("invalid domain name"), std::string::npos) << text;
  EXPECT_NE(text.find("localhost\\x00.example"), std::string::npos) << "the name is logged escaped\n" << text;
  EXPECT_EQ(dst.connections(), 0);
}

// Tries that must all fail without the node contacting any destination.
TEST(Admission, NoTryWithoutAnAdmittedIdReachesADestination) {
  const std::string kDropped = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  Config cfg = makeConfig(kUser + ",AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  TestNode node(cfg);
  App& app = node.app();
  app.userUsedTrafficKb.put(kDropped);
  const TrafficReport r = app.userUsedTrafficKb.report();
  app.userUsedTrafficKb.startNewPeriod(r, app.settings.userIds);  // a push answer without kDropped
  app.trafficInc(kDropped, 4096, 0);                          // ...and their last session ends
  ASSERT_TRUE(app.IsUserNotAllowed(kDropped));

  RecordingDestination dst;
  LogCapture logs;
  struct Try {
    std::string name;
    Bytes first;            // the first message (empty: early data only)
    std::string earlyData;  // Sec-WebSocket-Protocol, when not empty
    std::string path = "/wsv/x";
  };
  std::vector<Try> tries;
  const Bytes good = vlessHeader(kUser, dst.port());
  tries.push_back({"unknown id", vlessHeader("11111111-2222-4333-8444-555555555555", dst.port()), ""});
  for (int bit = 0; bit < 128; ++bit) {
    Bytes h = good;
    h[1 + bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    tries.push_back({"one bit off: " + std::to_string(bit), h, ""});
  }
  // Configured in upper case: sessions present lower-case text, so it never matches.
  tries.push_back({"other letter case", vlessHeader("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", dst.port()), ""});
  for (std::size_t cut = 1; cut < good.size(); ++cut) {
    tries.push_back({"cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut), ""});
  }
  tries.push_back({"dropped by a push", vlessHeader(kDropped, dst.port()), ""});
  tries.push_back({"path names an admitted user, header another",
                   vlessHeader("11111111-2222-4333-8444-555555555555", dst.port()), "", "/wsv/" + kUser});
  tries.push_back({"unknown id in early data", {},
                   base64Url(vlessHeader("11111111-2222-4333-8444-555555555555", dst.port()))});

  asio::io_context ioc;
  for (const Try& t : tries) {
    SCOPED_TRACE(t.name);
    const std::string extra = t.earlyData.empty() ? "" : "Sec-WebSocket-Protocol: " + t.earlyData + "\r\n";
    auto s = upgraded(ioc, node.port(), t.path, extra);
    if (!t.first.empty()) sendFrame(*s, 0x2, t.first);
    const Ending e = waitForEnd(*s, 3000ms);
    EXPECT_TRUE(e.closed);
    EXPECT_EQ(e.bytesBefore, 0u);
  }
  EXPECT_EQ(dst.connections(), 0);
  // The admitted ID itself does get through, so the table above tests what it means to.
  auto s = upgraded(ioc, node.port());
  sendFrame(*s, 0x2, good);
  EXPECT_TRUE(dst.last());
  EXPECT_EQ(dst.connections(), 1);

  // No log line names a full user ID.
  const std::string text = logs.text();
  for (const std::string& id : {kUser, kDropped, std::string("11111111-2222-4333-8444-555555555555")}) {
    EXPECT_EQ(text.find(id), std::string::npos) << id << " in\n" << text;
  }
}

}  // namespace
}  // namespace ferry::test
