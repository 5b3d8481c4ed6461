// What a paid service controls through the node: a budget per user from the registration
// service's answer, sessions of a dropped user ended at once, and limits on the sessions and
// client addresses one user holds. A whole node on loopback, a registration service that answers
// as each case says, and clients over real WebSockets to an echo destination.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// One client session. TCP sessions go to the echo destination; a mux session sends only its
// header and then waits for sub-connections.
class Session {
 public:
  enum class Kind { Tcp, Mux };
  struct Options {
    Kind kind = Kind::Tcp;
    std::string source = "127.0.0.1";  // the client's own loopback address
    std::string headers;               // extra request header lines
  };

  Session(unsigned short nodePort, unsigned short echoPort, const std::string& uid, Options o) : s_(ioc_) {
    s_.open(tcp::v4());
    s_.bind({asio::ip::make_address(o.source), 0});
    s_.connect({asio::ip::make_address("127.0.0.1"), nodePort});
    test::setReadTimeout(s_, 3s);
    const std::string head = test::wsUpgrade(s_, "/wsv/x", o.headers);
    EXPECT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
    if (o.kind == Kind::Mux) {
      Bytes h{0x00};
      const auto id = test::uuidBytes(uid);
      h.insert(h.end(), id.begin(), id.end());
      h.insert(h.end(), {0x00, 0x03});
      test::sendFrame(s_, 0x2, h);
      // Refused: the node closes at once; admitted: it waits for the first sub-connection.
      admitted_ = !ends(300ms);
    } else {
      Bytes first = test::vlessRequest(uid, "127.0.0.1", echoPort, "tcp", test::bytes("hello"), 0);
      test::sendFrame(s_, 0x2, first);
      auto f = test::readFrame(s_);
      admitted_ = f && f->opcode == 0x2 && f->payload.size() == 7;
    }
  }
  bool admitted() const { return admitted_; }

  // Sends n bytes and reads their echo; false when the session ended first.
  bool echo(std::size_t n) {
    const Bytes data(n, 0x5a);
    test::sendFrame(s_, 0x2, data);
    std::size_t got = 0;
    while (got < n) {
      auto f = test::readFrame(s_);
      if (!f || f->opcode != 0x2) return false;
      got += f->payload.size();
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
  std::unique_ptr<Session> open(const std::string& uid, Session::Options o) {
    return std::make_unique<Session>(node.port(), echo.port(), uid, o);
  }
  std::unique_ptr<Session> open(const std::string& uid, Session::Kind k = Session::Kind::Tcp) {
    return open(uid, Session::Options{k, "127.0.0.1", ""});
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
      held.push_back(n.open(kSvcUser, {Session::Kind::Tcp, f.source, f.headers}));
      ASSERT_TRUE(held.back()->admitted());
    }
    EXPECT_EQ(n.open(kSvcUser, {Session::Kind::Tcp, c.probe.source, c.probe.headers})->admitted(), c.admitted);
    EXPECT_EQ(metric(n.node.app(), kRefusedAddresses), c.admitted ? 0 : 1);
    EXPECT_TRUE(n.open(kOther, {Session::Kind::Tcp, c.probe.source, c.probe.headers})->admitted());
    if (!c.admitted) {
      // Once an address has no session left, another may take its place.
      held.pop_back();
      ASSERT_TRUE(n.waitSessions(kSvcUser, static_cast<int>(c.held.size()) - 1));
      EXPECT_TRUE(n.open(kSvcUser, {Session::Kind::Tcp, c.probe.source, c.probe.headers})->admitted());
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
  struct Case {
    const char* name;
    bool limited;
    std::chrono::milliseconds measured;
  };
  const Case cases[] = {
      {"limited", true, 3000ms},
      {"no limit", false, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n([&](Config& cfg) { cfg.RateLimitKBps = c.limited ? "2000" : "0"; });
    auto a1 = n.open(kSvcUser);
    auto a2 = n.open(kSvcUser);
    auto b = n.open(kOther);
    ASSERT_TRUE(a1->admitted() && a2->admitted() && b->admitted());
    const std::vector<double> kbps = echoRates({{a1.get(), 0}, {a2.get(), 0}, {b.get(), 1}}, 2, 500ms, c.measured);
    std::printf("[ rates ] %s: user of two sessions %.0f KB/s, user of one %.0f KB/s\n", c.name, kbps[0], kbps[1]);
    if (c.limited) {
      // Both sessions together are held at the limit; the other user's share is not taken.
      EXPECT_NEAR(kbps[0], kLimit, kLimit * 0.05);
      EXPECT_NEAR(kbps[1], kLimit, kLimit * 0.05);
    } else {
      EXPECT_GT(kbps[0], 3 * kLimit);
      EXPECT_GT(kbps[1], 3 * kLimit);
    }
  }
}

}  // namespace
}  // namespace ferry
