// Whole-process accounting: the built node with a registration service on loopback, driven
// through a scripted life with every kind of session, stopped by SIGINT and SIGTERM with sessions
// open, killed with SIGKILL and started again on the same state file, and made to wait out a
// service that is down or slow. After each, the KB the service took per user (each report ID
// once) are held against the bytes the clients moved.
//
// What the clients count is what the node charges: every byte of every message a client sends,
// and every byte of every message it receives, less the 2-byte response header of a TCP session.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "schema/mux.hpp"
#include "support/bytes.hpp"
#include "support/capture.hpp"
#include "support/loop.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/registration_service.hpp"
#include "support/ws_client.hpp"

namespace ferry::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::vector<std::string> kUsers = {"11111111-2222-4333-8444-555555555501", "11111111-2222-4333-8444-555555555502",
                                         "11111111-2222-4333-8444-555555555503"};
// Admitted only by the service's answer (and, after a restart, by the state file's copy of it).
const std::string kServiceUser = "11111111-2222-4333-8444-5555555555ff";

// Bytes the clients moved, per user, with when they moved (for what a crash may lose).
class Ledger {
 public:
  void add(const std::string& uid, std::int64_t n) {
    if (n == 0) return;
    std::lock_guard lock(mu_);
    total_[uid] += n;
    moves_.push_back({Clock::now(), uid, n});
  }
  std::int64_t total(const std::string& uid) const {
    std::lock_guard lock(mu_);
    auto it = total_.find(uid);
    return it == total_.end() ? 0 : it->second;
  }
  // Bytes of `uid` moved from `from` to `to`.
  std::int64_t within(const std::string& uid, Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mu_);
    std::int64_t n = 0;
    for (const auto& m : moves_) {
      if (m.uid == uid && m.at >= from && m.at <= to) n += m.n;
    }
    return n;
  }

 private:
  struct Move {
    Clock::time_point at;
    std::string uid;
    std::int64_t n;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> total_;
  std::vector<Move> moves_;
};

// What the service took: each report ID once. A report sent again must be the same report.
struct Taken {
  std::map<std::string, std::int64_t> kb;
  std::size_t reports = 0;
  std::size_t repeats = 0;
  std::vector<std::string> faults;
};

Taken takenBy(const RegistrationService& service) {
  Taken t;
  std::map<std::string, std::string> bodies;
  for (const auto& r : service.requests()) {
    const auto ids = r.values("X-Report-Id");
    if (ids.size() != 1 || ids[0].empty()) {
      t.faults.push_back("a report without one X-Report-Id");
      continue;
    }
    const auto traffic = boost::json::parse(r.body).at("traffic");
    const std::string trafficText = boost::json::serialize(traffic);
    auto [it, fresh] = bodies.emplace(ids[0], trafficText);
    if (!fresh) {
      ++t.repeats;
      if (it->second != trafficText) t.faults.push_back("report " + ids[0] + " sent again changed");
      continue;
    }
    ++t.reports;
    for (const auto& m : traffic.as_object()) t.kb[std::string(m.key())] += m.value().as_int64();
  }
  return t;
}

// ---- clients ------------------------------------------------------------------------------------

struct Targets {
  explicit Targets(Loop& loop) : tcp(loop, TcpTarget::Mode::Echo), udp(loop, UdpTarget::echo()) {
    tcp.state().keepBytes = 0;
  }
  TcpTarget tcp;
  UdpTarget udp;
};

Bytes filler(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

// A TCP session to the echo destination: `total` bytes up in chunks, all of them back. With
// `held`, the session then counts itself there and stays open until the node ends it.
awaitable<bool> tcpSession(unsigned short port, std::string uid, unsigned short dst, std::size_t total,
                           std::size_t chunk, Ledger* ledger, std::atomic<int>* held = nullptr) {
  auto ws = co_await openWs(port, "/wsv/" + uid);
  const std::size_t first = std::min(total, chunk);
  const Bytes request = vlessRequest(uid, "127.0.0.1", dst, "tcp", filler(first, 1));
  if (co_await sendBinary(*ws, request)) co_return false;
  ledger->add(uid, static_cast<std::int64_t>(request.size()));
  std::size_t sent = first, back = 0;
  bool headerSeen = false;
  while (back < total) {
    if (sent < total && sent - back < 4 * chunk) {
      const std::size_t n = std::min(chunk, total - sent);
      if (co_await sendBinary(*ws, filler(n, 2))) co_return false;
      ledger->add(uid, static_cast<std::int64_t>(n));
      sent += n;
      continue;
    }
    Message m = co_await readMessage(*ws, 10s);
    if (m.ec) co_return false;
    std::size_t n = m.data.size();
    if (!headerSeen) {
      headerSeen = true;
      n -= 2;
    }
    ledger->add(uid, static_cast<std::int64_t>(n));
    back += n;
  }
  if (held) {
    // Open until the node ends it: the read ends with the node's close.
    held->fetch_add(1);
    Message m = co_await readMessage(*ws, 60s);
    co_return m.ec && m.data.empty();
  }
  auto [cec] = co_await ws->async_close(websocket::close_code::normal, nothrow);
  co_return !cec;
}

// One UDP request and its reply: the request message (the packet in it) and the reply message,
// each once, as a UDP session (UdpSessions on) or as a single exchange.
awaitable<bool> udpExchange(unsigned short port, std::string uid, unsigned short dst, std::size_t size, bool session,
                            Ledger* ledger) {
  auto ws = co_await openWs(port, "/wsv/" + uid);
  const Bytes packet = filler(size, 3);
  const Bytes request = vlessRequest(uid, "127.0.0.1", dst, "udp", udpFrame(packet));
  if (co_await sendBinary(*ws, request)) co_return false;
  Message m = co_await readMessage(*ws, 5s);
  if (m.ec) co_return false;
  ledger->add(uid, static_cast<std::int64_t>(request.size() + m.data.size()));
  if (session) co_await ws->async_close(websocket::close_code::normal, nothrow);
  co_return true;
}

// A UDP session of `packets` packets, each echoed. A datagram lost on the way shows as a quiet
// second; what did come is what both sides count.
awaitable<bool> udpSession(unsigned short port, std::string uid, unsigned short dst, int packets, Ledger* ledger) {
  auto ws = co_await openWs(port, "/wsv/" + uid);
  std::size_t expect = 2;
  for (int i = 0; i < packets; ++i) {
    const Bytes frame = udpFrame(filler(100 + static_cast<std::size_t>(i) * 37, 4));
    const Bytes msg = i == 0 ? vlessRequest(uid, "127.0.0.1", dst, "udp", frame) : frame;
    if (co_await sendBinary(*ws, msg)) co_return false;
    ledger->add(uid, static_cast<std::int64_t>(msg.size()));
    expect += frame.size();
  }
  std::size_t got = 0;
  while (got < expect) {
    Message m = co_await readMessage(*ws, 1s);
    if (m.ec) co_return true;  // the stream is cut after the quiet second: all there was came
    got += m.data.size();
    ledger->add(uid, static_cast<std::int64_t>(m.data.size()));
  }
  co_await ws->async_close(websocket::close_code::normal, nothrow);
  co_return true;
}

// A multiplexed session: a TCP sub-connection and an XUDP one, each echoed, then both ended by
// the client.
awaitable<bool> muxSession(unsigned short port, std::string uid, unsigned short tcpDst, unsigned short udpDst,
                           Ledger* ledger) {
  auto ws = co_await openWs(port, "/wsv/" + uid);
  const auto id = uuidBytes(uid);
  Bytes first{0};
  first.insert(first.end(), id.begin(), id.end());
  first.insert(first.end(), {0, 3});
  const Bytes tcpData = filler(3000, 5), udpData = filler(400, 6);
  const std::array<std::uint8_t, 8> globalId{1, 2, 3, 4, 5, 6, 7, 8};
  mux::appendNewFrame(first, 1, mux::kNetTcp, mux::addressOf("127.0.0.1", tcpDst), nullptr, tcpData);
  mux::appendNewFrame(first, 2, mux::kNetUdp, mux::addressOf("127.0.0.1", udpDst), &globalId, udpData);
  if (co_await sendBinary(*ws, first)) co_return false;
  ledger->add(uid, static_cast<std::int64_t>(first.size()));
  Bytes stream;
  std::size_t tcpBack = 0, udpBack = 0;
  bool headerSeen = false;
  while (tcpBack < tcpData.size() || udpBack < udpData.size()) {
    Message m = co_await readMessage(*ws, 2s);
    if (m.ec) co_return udpBack == 0 && tcpBack == tcpData.size();  // only the datagram was lost
    ledger->add(uid, static_cast<std::int64_t>(m.data.size()));
    stream.insert(stream.end(), m.data.begin() + (headerSeen ? 0 : 2), m.data.end());
    headerSeen = true;
    for (;;) {
      mux::Frame f;
      const mux::ParseResult r = mux::parseFrame(stream, f);
      if (r.state != mux::Parsed::kFrame) break;
      if (f.hasData()) (f.id == 1 ? tcpBack : udpBack) += f.data.size();
      stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(r.consumed));
    }
  }
  Bytes ends;
  mux::appendFrame(ends, 1, mux::kEnd, 0, nullptr, {});
  mux::appendFrame(ends, 2, mux::kEnd, 0, nullptr, {});
  if (co_await sendBinary(*ws, ends)) co_return false;
  ledger->add(uid, static_cast<std::int64_t>(ends.size()));
  co_await ws->async_close(websocket::close_code::normal, nothrow);
  co_return true;
}

// ---- the node -----------------------------------------------------------------------------------

class Accounting : public ::testing::Test {
 protected:
  void SetUp() override { port_ = freePort(); }

  std::unique_ptr<Process> startNode(bool udpSessions, const std::string& interval = "2") {
    std::string users;
    for (const auto& u : kUsers) users += (users.empty() ? "" : ",") + u;
    std::ofstream(dir_ / "node.toml") << "AppPort = \"" << port_ << "\"\nAllowUsers = \"" << users << "\"\n"
                                      << "RegisterUrl = \"" << service_.url() << "\"\nDebugLevel = \"WARN\"\n"
                                      << "IntervalSecond = \"" << interval << "\"\nEnableMux = \"true\"\n"
                                      << "EnableDataUsageMetering = \"true\"\nBufferSize = \"8192\"\n"
                                      << "UdpSessions = \"" << (udpSessions ? "true" : "false") << "\"\n";
    auto p = std::make_unique<Process>(std::vector<std::string>{FERRY_BIN, "-config", (dir_ / "node.toml").string()},
                                       std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir_.string());
    EXPECT_TRUE(p->waitFor("server starting on", 30s)) << p->out();
    waitListening(port_, 10s);
    return p;
  }

  // A mix of every kind of session for every user, all run to their end.
  void traffic(bool udpSessions, int rounds = 1) {
    std::vector<std::future<bool>> runs;
    for (int r = 0; r < rounds; ++r) {
      for (const auto& uid : kUsers) {
        for (int i = 0; i < 4; ++i) {
          runs.push_back(spawn(tcpSession(port_, uid, targets_.tcp.port(), 1000 + 7919 * i, 1400, &ledger_)));
        }
        // DNS-sized exchanges: 205 bytes each way and a header.
        for (int i = 0; i < 5; ++i) {
          runs.push_back(spawn(udpExchange(port_, uid, targets_.udp.port(), 205, udpSessions, &ledger_)));
        }
        if (udpSessions) runs.push_back(spawn(udpSession(port_, uid, targets_.udp.port(), 6, &ledger_)));
        runs.push_back(spawn(muxSession(port_, uid, targets_.tcp.port(), targets_.udp.port(), &ledger_)));
      }
    }
    for (auto& f : runs) EXPECT_TRUE(f.get());
  }

  template <class T>
  std::future<T> spawn(awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(loop_.ioc()), std::move(a), asio::use_future);
  }

  // The service's KB per user against the clients' bytes: never more than floor(bytes / 1024),
  // and short of it by at most `slackKb` plus what `lost` says a crash may have taken.
  void expectAccounted(std::int64_t slackKb, const std::function<std::int64_t(const std::string&)>& lost = nullptr) {
    const Taken t = takenBy(service_);
    EXPECT_TRUE(t.faults.empty()) << t.faults.front();
    for (const auto& uid : kUsers) {
      SCOPED_TRACE(uid);
      const std::int64_t moved = ledger_.total(uid);
      const std::int64_t kb = t.kb.count(uid) ? t.kb.at(uid) : 0;
      const std::int64_t mayLose = lost ? lost(uid) : 0;
      EXPECT_LE(kb, moved >> 10);
      EXPECT_GE(kb, ((moved - mayLose) >> 10) - slackKb) << moved << " bytes moved";
      // The figures docs/behaviour.md quotes.
      std::printf("accounting %s: %s moved %lld bytes (%lld KB), reported %lld KB in %zu reports (%zu sent again), "
                  "crashes may lose %lld KB\n",
                  ::testing::UnitTest::GetInstance()->current_test_info()->name(), uid.substr(0, 8).c_str(),
                  static_cast<long long>(moved), static_cast<long long>(moved >> 10), static_cast<long long>(kb),
                  t.reports, t.repeats, static_cast<long long>(mayLose >> 10));
    }
  }

  ScratchDir scratch_;
  const std::filesystem::path dir_ = scratch_.dir();
  unsigned short port_ = 0;
  Loop loop_;
  Targets targets_{loop_};
  Ledger ledger_;
  RegistrationService service_;
};

// A stop with sessions of every kind behind it and 100 TCP sessions still open: each open session
// is ended by the node (the client sees the close) and counted in the final push.
TEST_F(Accounting, AStopCountsEveryOpenSession) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    const bool udpSessions = sig == SIGTERM;  // single UDP exchanges in one run, UDP sessions in the other
    auto node = startNode(udpSessions);
    traffic(udpSessions);
    std::atomic<int> held{0};
    std::vector<std::future<bool>> open;
    for (int i = 0; i < 100; ++i) {
      open.push_back(spawn(tcpSession(port_, kUsers[i % kUsers.size()], targets_.tcp.port(), 8000 + i * 131, 4096,
                                      &ledger_, &held)));
    }
    // Every open session has moved its bytes (the last echo is back) before the stop.
    const auto until = Clock::now() + 60s;
    while (held.load() < 100 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(held.load(), 100);
    const auto stopAt = Clock::now();
    node->signal(sig);
    EXPECT_EQ(node->wait(20s), 0);
    EXPECT_LT(Clock::now() - stopAt, 16s);
    for (auto& f : open) EXPECT_TRUE(f.get()) << "an open session was not closed by the node";
    const std::string& out = node->out();
    EXPECT_NE(out.find("Shutting down the server...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Server exiting\n"), std::string::npos) << out;
    expectAccounted(0);
  }
}

// SIGKILL at random moments while sessions run, each followed by a start on the same state file:
// a crash loses at most the last 5 s, and a report is never taken twice.
TEST_F(Accounting, AKillLosesAtMostTheLastFiveSeconds) {
  // Fewer rounds in the sanitizer build, where every start and session is several times slower.
  const int kills = kSanitized ? 6 : 20;
  std::mt19937 rng(20270103);
  // Each run's start and kill: what a kill may take is what moved in its run's last 5 s.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
  for (int k = 0; k < kills; ++k) {
    // An hour between reports: only the start-up push of the next run brings this run's traffic
    // in, from the state file.
    auto node = startNode(false, "3600");
    const auto startedAt = Clock::now();
    std::atomic<bool> stop{false};
    // Short sessions one after another for every user until the kill, a few MB/s in all.
    std::vector<std::future<void>> drivers;
    for (const auto& uid : kUsers) {
      drivers.push_back(std::async(std::launch::async, [&, uid] {
        for (int i = 0; !stop.load(); ++i) {
          spawn(tcpSession(port_, uid, targets_.tcp.port(), 2000 + (i * 7919) % 30000, 1400, &ledger_)).wait();
          std::this_thread::sleep_for(20ms);
        }
      }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 8000)(rng)));
    node->signal(SIGKILL);
    runs.emplace_back(startedAt, Clock::now());
    EXPECT_EQ(node->wait(5s), 128 + SIGKILL);
    stop = true;
    for (auto& d : drivers) d.wait();
  }
  auto node = startNode(false);
  traffic(false);
  node->signal(SIGINT);
  EXPECT_EQ(node->wait(20s), 0);
  expectAccounted(1, [&](const std::string& uid) {
    std::int64_t n = 0;
    // (Half a second more for the write itself, and for a session's bytes that reach the meter
    // after the client counted them.)
    for (auto [from, at] : runs) n += ledger_.within(uid, std::max(from, at - 5500ms), at);
    return n;
  });
  EXPECT_TRUE(std::filesystem::exists(dir_ / "ferry-state.json"));
}

// The service down at start, down in the middle of the run, and answering only 15 s after a
// start: the pushes are retried and the traffic reaches the first report that succeeds; the
// users of the last answer stay admitted meanwhile, across a restart too.
TEST_F(Accounting, AnOutageIsWaitedOut) {
  const std::string answer = "{\"" + kServiceUser + "\":100}";
  service_.reply(200, answer);
  // The service answers again, and the node's retry of the report it missed reaches it in time.
  auto answerAgain = [&](std::chrono::milliseconds limit) {
    const std::size_t before = service_.requests().size();
    service_.reply(200, answer);
    EXPECT_TRUE(eventually([&] { return service_.requests().size() > before; }, limit, 50ms)) << "no retry";
  };
  {
    // Down in the middle of the run, while traffic goes on; back, it takes the retried report.
    auto node = startNode(false);
    traffic(false);
    service_.down();
    traffic(false);
    std::this_thread::sleep_for(4s);
    answerAgain(10s);
    traffic(false);
    // Down at the stop: what the final push could not report waits in the state file.
    service_.down();
    node->signal(SIGINT);
    EXPECT_EQ(node->wait(20s), 0);
  }
  // Down at start: the state file admits the answer's users and keeps the unsent bytes.
  {
    auto node = startNode(false, "3600");
    EXPECT_TRUE(spawn(tcpSession(port_, kServiceUser, targets_.tcp.port(), 5000, 1400, &ledger_)).get())
        << "the last answer's user is not admitted";
    traffic(false);
    // The first retry is 5 s after the failed start-up push.
    answerAgain(15s);
    traffic(false);
    // Answering only after 15 s: the start-up push gives up at 10 s and is retried 5 s later.
    service_.silent();
    node->signal(SIGINT);
    EXPECT_EQ(node->wait(20s), 0);
  }
  {
    // (Switched a little before the 15 s, so that the retry at 15 s finds it answering.)
    std::thread answering([this, &answer] {
      std::this_thread::sleep_for(13s);
      service_.reply(200, answer);
    });
    auto node = startNode(false, "3600");
    traffic(false);
    answering.join();
    const auto until = Clock::now() + 15s;
    while (takenBy(service_).kb[kUsers[0]] < (ledger_.total(kUsers[0]) >> 10) - 8 && Clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    node->signal(SIGINT);
    EXPECT_EQ(node->wait(20s), 0);
  }
  const Taken t = takenBy(service_);
  EXPECT_GT(t.repeats, 0u) << "no report was sent again";
  expectAccounted(3);
}

// A long session's bytes reach the reports while it runs.
TEST_F(Accounting, ARunningSessionIsReportedAsItGoes) {
  auto node = startNode(false, "1");
  std::atomic<int> held{0};
  auto open = spawn(tcpSession(port_, kUsers[0], targets_.tcp.port(), 300 * 1024, 4096, &ledger_, &held));
  const std::int64_t kb = (300 * 1024 * 2) >> 10;
  const auto until = Clock::now() + 15s;
  while (takenBy(service_).kb[kUsers[0]] < kb && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_GE(takenBy(service_).kb[kUsers[0]], kb) << "the open session's bytes were not reported";
  node->signal(SIGINT);
  EXPECT_EQ(node->wait(20s), 0);
  EXPECT_TRUE(open.get());
  expectAccounted(0);
}

}  // namespace
}  // namespace ferry::test
