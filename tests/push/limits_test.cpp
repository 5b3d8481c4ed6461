// What a paid service controls through the node: a budget per user from the registration
// service's answer, sessions of a dropped user ended at once, and limits on the sessions and
// client addresses one user holds. A whole node on loopback, a registration service that answers
// as each case says, and clients over real WebSockets to an echo destination.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "schema/mux.hpp"
#include "support/bytes.hpp"
#include "support/http_get.hpp"
#include "support/loop.hpp"
#include "support/net.hpp"
#include "support/raw_ws.hpp"
#include "support/registration_service.hpp"
#include "support/test_node.hpp"

namespace ferry {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::RegistrationService;
using test::TestNode;

const std::string kCfgUser = "22222222-3333-4444-8555-666666666601";
const std::string kSvcUser = "22222222-3333-4444-8555-6666666666aa";
const std::string kOther = "22222222-3333-4444-8555-6666666666bb";

Config limitsConfig(const std::string& url) {
  Config c = test::makeConfig(kCfgUser);
  c.RegisterUrl = url;
  c.EnableMux = "true";
  c.UdpSessions = "true";
  return c;
}

AppTimings quickChecks() {
  AppTimings t = TestNode::shortTimings();
  t.quotaCheck = 20ms;
  return t;
}

// The value of one metrics line, -1 when it is missing.
long long metric(App& app, const std::string& line) {
  const std::string text = app.metrics.render("", "");
  const auto at = text.find(line + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + line.size() + 1));
}

// One client session. TCP sessions, a mux session's TCP sub-connection and a UDP session go to
// the echo destinations and are admitted once the first bytes come back; a bare mux session
// sends only its header and then waits for sub-connections.
class Session {
 public:
  enum class Kind { Tcp, Mux, MuxTcp, Udp };
  struct Options {
    Kind kind = Kind::Tcp;
    std::string source = "127.0.0.1";  // the client's own loopback address
    std::string headers;               // extra request header lines
    unsigned short dst = 0;            // the destination port
    bool replies = true;               // whether the destination answers the first bytes
  };

  Session(unsigned short nodePort, const std::string& uid, Options o) : s_(ioc_), kind_(o.kind) {
    s_.open(tcp::v4());
    s_.bind({asio::ip::make_address(o.source), 0});
    s_.connect({asio::ip::make_address("127.0.0.1"), nodePort});
    test::setReadTimeout(s_, 3s);
    const std::string head = test::wsUpgrade(s_, "/wsv/x", o.headers);
    EXPECT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
    const Bytes hello = test::bytes("hello");
    Bytes first;
    if (kind_ == Kind::Mux || kind_ == Kind::MuxTcp) {
      first = {0x00};
      const auto id = test::uuidBytes(uid);
      first.insert(first.end(), id.begin(), id.end());
      first.insert(first.end(), {0x00, 0x03});
      if (kind_ == Kind::MuxTcp) {
        mux::appendNewFrame(first, 1, mux::kNetTcp, mux::addressOf("127.0.0.1", o.dst), nullptr, hello);
      }
    } else {
      first = test::vlessRequest(uid, "127.0.0.1", o.dst, kind_ == Kind::Udp ? "udp" : "tcp",
                                 kind_ == Kind::Udp ? test::udpFrame(hello) : hello, 0);
    }
    test::sendFrame(s_, 0x2, first);
    if (kind_ == Kind::Mux) {
      // Refused: the node closes at once; admitted: it waits for the first sub-connection.
      admitted_ = !ends(300ms);
    } else {
      admitted_ = o.replies ? take() > 0 : !ends(100ms);
    }
  }
  bool admitted() const { return admitted_; }

  // Sends n bytes of data: one message, as mux Keep frames or UDP packets where the kind has them.
  void send(std::size_t n) {
    constexpr std::size_t kPiece = 16 * 1024;
    const Bytes data(std::min(n, kPiece), 0x5a);
    Bytes msg;
    for (std::size_t left = n; left > 0;) {
      const std::size_t k = std::min(left, kPiece);
      const std::span<const std::uint8_t> piece(data.data(), k);
      if (kind_ == Kind::MuxTcp) {
        mux::appendFrame(msg, 1, mux::kKeep, mux::kOptData, nullptr, piece);
      } else if (kind_ == Kind::Udp) {
        const Bytes p = test::udpFrame(Bytes(piece.begin(), piece.end()));
        msg.insert(msg.end(), p.begin(), p.end());
      } else {
        msg.insert(msg.end(), piece.begin(), piece.end());
      }
      left -= k;
    }
    test::sendFrame(s_, 0x2, msg);
  }

  // Reads until data comes and returns how many bytes of it (a mux frame's or a UDP packet's data,
  // without their framing and the response header); 0 when the session ended.
  std::size_t take() {
    for (;;) {
      auto f = test::readFrame(s_);
      if (!f || f->opcode != 0x2) return 0;
      stream_.insert(stream_.end(), f->payload.begin() + (headerSeen_ ? 0 : 2), f->payload.end());
      headerSeen_ = true;
      std::size_t got = 0;
      std::size_t used = 0;
      if (kind_ == Kind::MuxTcp) {
        for (;;) {
          mux::Frame m;
          const mux::ParseResult r = mux::parseFrame(std::span(stream_).subspan(used), m);
          if (r.state != mux::Parsed::kFrame) break;
          if (m.id == 1 && m.hasData()) got += m.data.size();
          used += r.consumed;
        }
      } else if (kind_ == Kind::Udp) {
        while (stream_.size() - used >= 2) {
          const std::size_t len = std::size_t{stream_[used]} << 8 | stream_[used + 1];
          if (stream_.size() - used < 2 + len) break;
          got += len;
          used += 2 + len;
        }
      } else {
        got = used = stream_.size();
      }
      stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(used));
      if (got > 0) return got;
    }
  }

  // Sends n bytes and reads their echo; false when the session ended first.
  bool echo(std::size_t n) {
    send(n);
    std::size_t got = 0;
    while (got < n) {
      const std::size_t k = take();
      if (k == 0) return false;
      got += k;
    }
    return true;
  }

  // Whether the node ends the connection within `limit`.
  bool ends(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{s_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::recv(s_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return true;  // the end of the stream, or a reset
    }
  }

 private:
  asio::io_context ioc_;
  tcp::socket s_;
  const Kind kind_;
  Bytes stream_;  // received data not yet parsed into whole frames or packets
  bool headerSeen_ = false;
  bool admitted_ = false;
};

// A node, the registration service it pushes to (made first: its URL goes into the config) and
// an echo destination. The first answer admits kSvcUser and kOther.
struct Node {
  explicit Node(const std::function<void(Config&)>& set,
                std::string answer = "{\"" + kSvcUser + "\":100000,\"" + kOther + "\":100000}")
      : service(std::make_unique<RegistrationService>()),
        node(makeConfig(set), quickChecks()),
        echo(loop, test::TcpTarget::Mode::Echo) {
    echo.state().keepBytes = 0;
    service->reply(200, std::move(answer));
    node.app().PushNode();
  }
  Config makeConfig(const std::function<void(Config&)>& set) {
    Config c = limitsConfig(service->url());
    set(c);
    return c;
  }
  // A session to the echo destination of its kind unless `o` names another.
  std::unique_ptr<Session> open(const std::string& uid, Session::Options o) {
    if (o.dst == 0) o.dst = o.kind == Session::Kind::Udp ? udpEcho.port() : echo.port();
    return std::make_unique<Session>(node.port(), uid, o);
  }
  std::unique_ptr<Session> open(const std::string& uid, Session::Kind k = Session::Kind::Tcp) {
    Session::Options o;
    o.kind = k;
    return open(uid, o);
  }
  void answer(std::string body) {
    service->reply(200, std::move(body));
    node.app().PushNode();
  }
  // The KB all reports carried for uid.
  long long reportedKbTotal(const std::string& uid) {
    const std::regex re("\"" + uid + "\":([0-9]+)");
    long long kb = 0;
    for (const auto& r : service->requests()) {
      std::smatch m;
      if (std::regex_search(r.body, m, re)) kb += std::stoll(m[1]);
    }
    return kb;
  }
  // Waits until the node holds n sessions of uid (sessions end on their own threads).
  bool waitSessions(const std::string& uid, int n) {
    for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
      if (node.app().limits.sessions(uid) == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits until n sessions run on the node.
  bool waitLive(std::int64_t n) {
    for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
      if (node.app().live.size() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::unique_ptr<RegistrationService> service;
  TestNode node;
  test::Loop loop{2};
  test::TcpTarget echo;
  test::UdpTarget udpEcho{loop, test::UdpTarget::echo()};
};

const char* kDrop = "ferry_sessions_ended_total{reason=\"drop\"}";
const char* kQuotaEnded = "ferry_sessions_ended_total{reason=\"quota\"}";
const char* kRefusedUser = "ferry_sessions_refused_total{reason=\"user\"}";
const char* kRefusedQuota = "ferry_sessions_refused_total{reason=\"quota\"}";
const char* kRefusedSessions = "ferry_sessions_refused_total{reason=\"sessions\"}";
const char* kRefusedAddresses = "ferry_sessions_refused_total{reason=\"addresses\"}";

TEST(EndDroppedSessions, APushThatDropsAUserEndsTheirRunningSessionsCountedFirst) {
  struct Case {
    const char* name;
    bool on;
    Session::Kind kind;
  };
  const Case cases[] = {
      {"tcp, on", true, Session::Kind::Tcp},
      {"mux, on", true, Session::Kind::Mux},
      {"tcp, off", false, Session::Kind::Tcp},
      {"mux, off", false, Session::Kind::Mux},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n([&](Config& cfg) { cfg.EndDroppedSessions = c.on ? "true" : "false"; });
    auto dropped = n.open(kSvcUser, c.kind);
    auto kept = n.open(kOther);
    ASSERT_TRUE(dropped->admitted());
    ASSERT_TRUE(kept->admitted());
    if (c.kind == Session::Kind::Tcp) {
      ASSERT_TRUE(dropped->echo(8192));
    }
    n.answer("{\"" + kOther + "\":100000}");
    if (c.on) {
      EXPECT_TRUE(dropped->ends(2s));
      EXPECT_EQ(metric(n.node.app(), kDrop), 1);
      // Every byte of the ended session reaches a report: 8192 each way, the header and hello.
      ASSERT_TRUE(n.waitLive(1));
      n.node.app().PushNode();
      if (c.kind == Session::Kind::Tcp) {
        EXPECT_EQ(n.reportedKbTotal(kSvcUser), 16);
      }
    } else {
      EXPECT_FALSE(dropped->ends(300ms));
      if (c.kind == Session::Kind::Tcp) {
        EXPECT_TRUE(dropped->echo(1024));
      }
      EXPECT_EQ(metric(n.node.app(), kDrop), 0);
    }
    // The other user's session runs on either way, and the dropped user cannot start another.
    EXPECT_TRUE(kept->echo(1024));
    EXPECT_FALSE(n.open(kSvcUser)->admitted());
  }
}

TEST(MaxSessionsPerUser, OneBeyondTheLimitIsRefusedAndAMuxSessionCountsOnce) {
  using K = Session::Kind;
  struct Case {
    const char* name;
    int limit;
    std::vector<K> held;
    K probe;
    bool admitted;
  };
  const Case cases[] = {
      {"below the limit", 2, {K::Tcp}, K::Tcp, true},
      {"at the limit", 2, {K::Tcp, K::Tcp}, K::Tcp, false},
      {"a mux session is one", 2, {K::Mux}, K::Mux, true},
      {"a mux session fills a limit of one", 1, {K::Mux}, K::Tcp, false},
      {"a mux session refused at the limit", 1, {K::Tcp}, K::Mux, false},
      {"no limit", 0, {K::Tcp, K::Tcp, K::Mux}, K::Tcp, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n([&](Config& cfg) { cfg.MaxSessionsPerUser = std::to_string(c.limit); });
    std::vector<std::unique_ptr<Session>> held;
    for (K k : c.held) {
      held.push_back(n.open(kSvcUser, k));
      ASSERT_TRUE(held.back()->admitted());
    }
    EXPECT_EQ(n.open(kSvcUser, c.probe)->admitted(), c.admitted);
    EXPECT_EQ(metric(n.node.app(), kRefusedSessions), c.admitted ? 0 : 1);
    EXPECT_EQ(metric(n.node.app(), kRefusedUser), 0);
    // Another user is not held back, and a session that ends frees its place.
    EXPECT_TRUE(n.open(kOther)->admitted());
    if (!c.admitted) {
      held.pop_back();
      ASSERT_TRUE(n.waitSessions(kSvcUser, static_cast<int>(c.held.size()) - 1));
      EXPECT_TRUE(n.open(kSvcUser, c.probe)->admitted());
    }
  }
}

TEST(MaxAddressesPerUser, DistinctClientAddressesAreCountedAsTheFrontNamesThem) {
  struct From {
    std::string source;
    std::string headers;
  };
  struct Case {
    const char* name;
    std::string trusted;
    std::vector<From> held;
    From probe;
    bool admitted;
  };
  const auto xff = [](const std::string& v) { return "X-Forwarded-For: " + v + "\r\n"; };
  const Case cases[] = {
      {"no front: a third peer", "", {{"127.0.0.2", ""}, {"127.0.0.3", ""}}, {"127.0.0.4", ""}, false},
      {"no front: a peer already held", "", {{"127.0.0.2", ""}, {"127.0.0.3", ""}}, {"127.0.0.2", ""}, true},
      {"loopback front: a third client",
       "",
       {{"127.0.0.1", xff("198.51.100.1")}, {"127.0.0.1", xff("198.51.100.2")}},
       {"127.0.0.1", xff("198.51.100.3")},
       false},
      {"loopback front: X-Real-IP names a client held",
       "",
       {{"127.0.0.1", xff("198.51.100.1")}, {"127.0.0.1", xff("198.51.100.2")}},
       {"127.0.0.1", "X-Real-IP: 198.51.100.1\r\n"},
       true},
      {"trusted inner proxy: the same client through another proxy",
       "10.1.1.0/24",
       {{"127.0.0.1", xff("198.51.100.9, 10.1.1.1")}, {"127.0.0.1", xff("198.51.100.8")}},
       {"127.0.0.1", xff("198.51.100.9, 10.1.1.2")},
       true},
      {"untrusted inner proxy: it is the client",
       "",
       {{"127.0.0.1", xff("198.51.100.9, 10.1.1.1")}, {"127.0.0.1", xff("198.51.100.8")}},
       {"127.0.0.1", xff("198.51.100.9, 10.1.1.2")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n([&](Config& cfg) {
      cfg.MaxAddressesPerUser = "2";
      cfg.TrustedProxies = c.trusted;
    });
    std::vector<std::unique_ptr<Session>> held;
    for (const auto& f : c.held) {
      held.push_back(n.open(kSvcUser, {.source = f.source, .headers = f.headers}));
      ASSERT_TRUE(held.back()->admitted());
    }
    EXPECT_EQ(n.open(kSvcUser, {.source = c.probe.source, .headers = c.probe.headers})->admitted(), c.admitted);
    EXPECT_EQ(metric(n.node.app(), kRefusedAddresses), c.admitted ? 0 : 1);
    EXPECT_TRUE(n.open(kOther, {.source = c.probe.source, .headers = c.probe.headers})->admitted());
    if (!c.admitted) {
      // Once an address has no session left, another may take its place.
      held.pop_back();
      ASSERT_TRUE(n.waitSessions(kSvcUser, static_cast<int>(c.held.size()) - 1));
      EXPECT_TRUE(n.open(kSvcUser, {.source = c.probe.source, .headers = c.probe.headers})->admitted());
    }
  }
}

TEST(EnforceAvailable, TheAnswersAmountIsABudgetUntilTheNextAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    std::string uid;
    bool admitted;
    const char* refusal;
  };
  const Case cases[] = {
      {"a budget left", "{\"" + kSvcUser + "\":64}", kSvcUser, true, nullptr},
      {"an amount of 0", "{\"" + kSvcUser + "\":0}", kSvcUser, false, kRefusedQuota},
      {"a negative amount", "{\"" + kSvcUser + "\":-5}", kSvcUser, false, kRefusedQuota},
      {"a null amount", "{\"" + kSvcUser + "\":null}", kSvcUser, false, kRefusedQuota},
      {"missing from the answer", "{\"" + kOther + "\":64}", kSvcUser, false, kRefusedUser},
      {"a configured user the answer leaves out", "{\"" + kOther + "\":64}", kCfgUser, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n([](Config& cfg) { cfg.EnforceAvailable = "true"; }, c.answer);
    EXPECT_EQ(n.open(c.uid)->admitted(), c.admitted);
    if (c.refusal) {
      EXPECT_EQ(metric(n.node.app(), c.refusal), 1);
    }
  }
}

TEST(EnforceAvailable, ABudgetReachedMidSessionEndsItAndRefusesTheNextUntilANewAnswer) {
  Node n([](Config& cfg) { cfg.EnforceAvailable = "true"; }, "{\"" + kSvcUser + "\":64,\"" + kOther + "\":100000}");
  auto s = n.open(kSvcUser);
  auto other = n.open(kOther);
  ASSERT_TRUE(s->admitted());
  // 8 KB each way a round: the budget of 64 KB goes in four rounds; the session ends soon after.
  int rounds = 0;
  while (rounds < 40 && s->echo(4096)) {
    ++rounds;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(rounds, 7);
  EXPECT_LT(rounds, 40);
  EXPECT_TRUE(s->ends(2s));
  EXPECT_EQ(metric(n.node.app(), kQuotaEnded), 1);
  EXPECT_TRUE(other->echo(4096));
  EXPECT_FALSE(n.open(kSvcUser)->admitted());
  EXPECT_EQ(metric(n.node.app(), kRefusedQuota), 1);
  // The subscription page still answers, so apps can show nothing left.
  EXPECT_EQ(test::httpGet(n.node.port(), "/sub/" + kSvcUser).result_int(), 200);
  // The next answer's amount is a new budget; what the ended session moved was reported.
  ASSERT_TRUE(n.waitLive(1));
  n.answer("{\"" + kSvcUser + "\":64,\"" + kOther + "\":100000}");
  EXPECT_GE(n.reportedKbTotal(kSvcUser), 64);
  EXPECT_TRUE(n.open(kSvcUser)->admitted());
}

// Echoes as fast as the sessions go, each on its own thread, and returns each user's KB per second
// over `measured`, after `warmUp` (which spends the burst), as the client receives it.
std::vector<double> echoRates(const std::vector<std::pair<Session*, int>>& sessions, int users,
                              std::chrono::milliseconds warmUp, std::chrono::milliseconds measured) {
  constexpr std::size_t kChunk = 32 * 1024;
  const auto from = std::chrono::steady_clock::now() + warmUp;
  const auto until = from + measured;
  std::vector<std::atomic<long long>> bytes(static_cast<std::size_t>(users));
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (const auto& [s, user] : sessions) {
    threads.emplace_back([&, s = s, user = user] {
      while (std::chrono::steady_clock::now() < until) {
        if (!s->echo(kChunk)) {
          failed = true;
          return;
        }
        if (std::chrono::steady_clock::now() > from) bytes[static_cast<std::size_t>(user)] += kChunk;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  std::vector<double> kbps;
  for (auto& b : bytes) kbps.push_back(static_cast<double>(b.load()) / 1024.0 / std::chrono::duration<double>(measured).count());
  return kbps;
}

TEST(RateLimitKBps, TwoSessionsOfAUserShareTheRateAndAnotherUserKeepsTheirOwn) {
  constexpr double kLimit = 2000;  // KB/s
  using K = Session::Kind;
  struct Case {
    const char* name;
    K kind;
    bool limited;
    std::chrono::milliseconds measured;
  };
  const Case cases[] = {
      {"tcp", K::Tcp, true, 3000ms},
      {"mux, a TCP sub-connection each", K::MuxTcp, true, 3000ms},
      {"udp sessions", K::Udp, true, 3000ms},
      {"tcp, no limit", K::Tcp, false, 1000ms},
      {"mux, no limit", K::MuxTcp, false, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n([&](Config& cfg) { cfg.RateLimitKBps = c.limited ? "2000" : "0"; });
    auto a1 = n.open(kSvcUser, c.kind);
    auto a2 = n.open(kSvcUser, c.kind);
    auto b = n.open(kOther, c.kind);
    ASSERT_TRUE(a1->admitted() && a2->admitted() && b->admitted());
    const std::vector<double> kbps = echoRates({{a1.get(), 0}, {a2.get(), 0}, {b.get(), 1}}, 2, 500ms, c.measured);
    std::printf("[ rates ] %s: user of two sessions %.0f KB/s, user of one %.0f KB/s\n", c.name, kbps[0], kbps[1]);
    if (c.limited) {
      // Both sessions together are held at the limit; the other user's own limit is not shared.
      EXPECT_NEAR(kbps[0], kLimit, kLimit * 0.05);
      EXPECT_NEAR(kbps[1], kLimit, kLimit * 0.05);
    } else {
      EXPECT_GT(kbps[0], 3 * kLimit);
      EXPECT_GT(kbps[1], 3 * kLimit);
    }
  }
}

// Over ten seconds, one user's upload (to a sink) and download (from a source) on two sessions at
// once, each way within 5% of the limit: each direction has its own bucket, and the burst is
// spent in the first second.
TEST(RateLimitKBps, OverTenSecondsEachDirectionIsWithinFivePercentOfTheLimit) {
  constexpr double kLimit = 2000;  // KB/s
  constexpr auto kWarmUp = 1500ms;
  constexpr auto kMeasured = 10s;
  Node n([](Config& cfg) { cfg.RateLimitKBps = "2000"; });
  test::TcpTarget sink(n.loop, test::TcpTarget::Mode::Sink);
  sink.state().keepBytes = 0;
  test::TcpTarget source(n.loop, test::TcpTarget::Mode::Source, std::uint64_t{64} << 20);
  source.state().keepBytes = 0;
  Session::Options toSink, fromSource;
  toSink.dst = sink.port();
  toSink.replies = false;
  fromSource.dst = source.port();
  auto up = n.open(kSvcUser, toSink);
  auto down = n.open(kSvcUser, fromSource);
  ASSERT_TRUE(up->admitted() && down->admitted());
  sink.waitReceived(0, 5);

  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::atomic<long long> downBytes{0};
  std::thread sender([&] {
    while (!stop) up->send(64 * 1024);
  });
  std::thread reader([&] {
    while (!stop) {
      const std::size_t k = down->take();
      if (k == 0) return;
      downBytes += static_cast<long long>(k);
    }
  });
  std::this_thread::sleep_until(start + kWarmUp);
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t up0 = sink.conn(0).total;
  const long long down0 = downBytes;
  std::this_thread::sleep_until(t0 + kMeasured);
  const std::uint64_t up1 = sink.conn(0).total;
  const long long down1 = downBytes;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  sender.join();
  reader.join();

  const double upKbps = static_cast<double>(up1 - up0) / 1024.0 / seconds;
  const double downKbps = static_cast<double>(down1 - down0) / 1024.0 / seconds;
  std::printf("[ rates ] over %.1f s: up %.0f KB/s, down %.0f KB/s\n", seconds, upKbps, downKbps);
  EXPECT_NEAR(upKbps, kLimit, kLimit * 0.05);
  EXPECT_NEAR(downKbps, kLimit, kLimit * 0.05);
}

}  // namespace
}  // namespace ferry
