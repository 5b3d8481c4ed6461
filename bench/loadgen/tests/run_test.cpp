// The instrument against real peers: a relay that can be told to misbehave (so the guards are
// seen to catch real faults) and v2ray as a VLESS-over-WebSocket node.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/asio.hpp"
#include "run.hpp"

namespace ferry::loadgen {
namespace {

using namespace std::chrono_literals;

// What the relay does to a connection: lose bytes on the way to the target, lose them on the way
// back, or alter a byte on the way back.
enum class Fault { None, DropUp, DropDown, CorruptDown };

// Binds port 0 to have the system pick a port, then releases it on return, so the caller can
// listen there or leave it unanswered.
std::uint16_t freePort() {
  asio::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A TCP relay on loopback, like socat's fork mode, that can lose or alter bytes on purpose
// once 8 KB have gone through a direction.
class Relay {
 public:
  // The acceptor already listens when the constructor ends, so port() can be used at once. The
  // accept coroutine is spawned before the thread starts, because run() returns immediately on a
  // context without work.
  Relay(std::uint16_t targetPort, Fault fault)
      : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), target_(targetPort), fault_(fault) {
    asio::co_spawn(ctx_, accept(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~Relay() {
    // The pending accept would keep run() going forever, so the context has to be stopped; joining
    // then ensures no coroutine runs while the members are destroyed.
    asio::post(ctx_, [this] { ctx_.stop(); });
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      asio::co_spawn(ctx_, session(std::make_shared<tcp::socket>(std::move(s))), asio::detached);
    }
  }
  // Connects to the target and runs one pump per direction, one spawned and one awaited. Both
  // share ownership of the two sockets, so these live until the later pump is done. If the connect
  // fails, dropping the last reference closes the client's socket.
  awaitable<void> session(std::shared_ptr<tcp::socket> client) {
    auto dst = std::make_shared<tcp::socket>(ctx_);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), target_);
    auto [ec] = co_await dst->async_connect(ep, nothrow);
    if (ec) co_return;
    asio::co_spawn(ctx_, pump(client, dst, fault_ == Fault::DropUp, false), asio::detached);
    co_await pump(dst, client, fault_ == Fault::DropDown, fault_ == Fault::CorruptDown);
  }
  // Copies one direction until a read or write fails. The drop or corrupt fault hits a single
  // read, once per connection and direction.
  awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, bool drop, bool corrupt) {
    std::vector<std::uint8_t> buf(16384);
    std::size_t moved = 0;
    bool faulted = false;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), nothrow);
      if (ec) break;
      // Tests the bytes moved before this read: after two reads of 4096 bytes moved is 8192, so
      // the third is the one to suffer. The first read of a connection always passes intact.
      bool due = !faulted && moved >= 8 * 1024;
      moved += n;
      if (due && drop) {
        faulted = true;
        // The whole read is discarded, up to 16384 bytes, while the connection stays open, so the
        // loss shows only in the byte counts.
        continue;
      }
      if (due && corrupt) {
        faulted = true;
        // Flips one bit and keeps the length, so only a comparison of contents can notice it.
        buf[0] ^= 0x20;
      }
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), nothrow);
      (void)wn;
      if (wec) break;
    }
    error_code ignored;
    // Closing both sockets makes the opposite pump's read or write fail, which ends it as well.
    from->close(ignored);
    to->close(ignored);
  }

  // Declared first because acceptor_ is built from it, and destroyed last for the same reason.
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::uint16_t target_;
  Fault fault_;
  std::thread thread_;
};

// Shortens every phase so that a run takes a second or so rather than the defaults' many seconds.
Options quick(Mode mode) {
  Options o;
  o.mode = mode;
  o.durationS = 0.4;
  o.warmupS = 0.1;
  o.timeoutS = 2;
  o.drainTimeoutS = 2;
  o.settleS = 0.2;
  o.threads = 2;
  return o;
}

// Sets up a raw run through a fresh relay. The target port has to be chosen up front because the
// relay forwards to one fixed port. The relay is handed back through the parameter since the
// caller must keep it alive for the whole run.
Options viaRelay(Mode mode, Fault fault, std::unique_ptr<Relay>& relay) {
  Options o = quick(mode);
  o.raw = true;
  o.targetPort = freePort();
  relay = std::make_unique<Relay>(o.targetPort, fault);
  o.serverPort = relay->port();
  // The relay counts its 8 KB per connection, so Echo keeps all its traffic on one: at the default
  // 64-byte message, 128 replies fill the 8192 bytes and a later one is altered.
  o.sessions = mode == Mode::Echo ? 1 : 4;
  return o;
}

TEST(RelayRuns, FaithfulRelayGivesVerifiedFigures) {
  const std::pair<Mode, const char*> cases[] = {
      {Mode::Up, "mb_per_s"}, {Mode::Down, "mb_per_s"}, {Mode::Echo, "rt_per_s"}, {Mode::Connect, "sessions_per_s"}};
  for (auto [mode, figure] : cases) {
    SCOPED_TRACE(modeName(mode));
    std::unique_ptr<Relay> relay;
    Options o = viaRelay(mode, Fault::None, relay);
    // The load generator runs in this process too, so its own cost is part of the server figures;
    // the checks below ask only for their presence or a value above zero.
    o.serverPid = getpid();  // the relay runs in this process
    Report r = runLoad(o);
    ASSERT_TRUE(r.ok) << r.json.str();
    EXPECT_GT(r.json.number(figure), 0);
    EXPECT_TRUE(r.json.has("server_cpu_s")) << r.json.str();
    if (mode == Mode::Up || mode == Mode::Down) {
      // Verified bytes may exceed the bytes behind the figure, but must not fall short of them.
      EXPECT_GE(r.json.number("bytes_verified"), r.json.number("bytes"));
      EXPECT_GT(r.json.number("server_cpu_s_per_gb"), 0);
    } else {
      EXPECT_GT(r.json.number("p99_us"), 0);
      EXPECT_GE(r.json.number("p99_us"), r.json.number("p50_us"));
    }
    EXPECT_NE(r.human.find(modeName(mode)), std::string::npos);
  }
}

// Pairs each fault with a mode that can notice it: lost bytes by counting in Up and Down, an
// altered byte by comparing in Echo.
TEST(RelayRuns, FaultsReportAnErrorInsteadOfAFigure) {
  struct Case {
    Mode mode;
    Fault fault;
    const char* error;
  };
  const Case cases[] = {
      {Mode::Up, Fault::DropUp, "lost bytes"},
      {Mode::Down, Fault::DropDown, "lost bytes"},
      {Mode::Echo, Fault::CorruptDown, "different bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(modeName(c.mode));
    std::unique_ptr<Relay> relay;
    Options o = viaRelay(c.mode, c.fault, relay);
    o.drainTimeoutS = 0.5;  // the lost bytes never come
    Report r = runLoad(o);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.json.text("error").find(c.error), std::string::npos) << r.json.str();
    // The figure must be absent, not merely zero, so that a reader of the line cannot take a
    // failed run for a measurement.
    EXPECT_FALSE(r.json.has("mb_per_s"));
    EXPECT_FALSE(r.json.has("rt_per_s"));
    EXPECT_NE(r.human.find("ERROR"), std::string::npos);
  }
}

TEST(RelayRuns, NobodyListeningFailsFast) {
  Options o = quick(Mode::Up);
  o.uuid = "01234567-89ab-cdef-0123-456789abcdef";
  o.serverPort = freePort();
  auto start = std::chrono::steady_clock::now();
  Report r = runLoad(o);
  EXPECT_FALSE(r.ok);
  // sessions stays 0, so the count of 16 is the default for Mode::Up.
  EXPECT_NE(r.json.text("error").find("0 of 16 sessions opened"), std::string::npos) << r.json.str();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// v2ray 4.34 as the node: VLESS inbound over WebSocket, freedom outbound.
class V2rayNode : public ::testing::Test {
 protected:
  // Runs once for the suite. Without an executable v2ray, pid_ stays 0 and dir_ empty, which SetUp
  // and TearDownTestSuite use to tell that nothing was started.
  static void SetUpTestSuite() {
    if (access("/usr/bin/v2ray", X_OK) != 0) return;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("loadgen-v2ray-{}", getpid());
    std::filesystem::create_directories(dir_);
    port_ = freePort();
    // Doubled braces are fmt's escape for literal ones; the two single pairs take the port and the
    // user id.
    std::ofstream(dir_ / "config.json") << fmt::format(
        R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vless",)"
        R"("settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},)"
        R"("streamSettings":{{"network":"ws","wsSettings":{{"path":"/ws"}}}}}}],"outbounds":[{{"protocol":"freedom"}}]}})",
        port_, kUser);
    pid_ = fork();
    if (pid_ == 0) {
      std::string cfg = (dir_ / "config.json").string();
      freopen("/dev/null", "w", stdout);
      execl("/usr/bin/v2ray", "v2ray", "-config", cfg.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit leaves without running the exit handlers and
      // destructors the child inherited from the test process.
      _exit(127);
    }
    // Polls until the node accepts a connection, at most 200 tries 25 ms apart, about 5 s. Each
    // try uses a new socket, as one whose connect failed cannot be relied on for another.
    for (int i = 0; i < 200; ++i) {
      asio::io_context ctx;
      tcp::socket s(ctx);
      error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) return;
      std::this_thread::sleep_for(25ms);
    }
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the node before its directory is removed, so it no longer runs while its
      // configuration disappears.
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (pid_ <= 0) GTEST_SKIP() << "v2ray is not installed";
  }
  Options node(Mode mode) {
    Options o = quick(mode);
    o.serverPort = port_;
    o.uuid = kUser;
    // The node is a process of its own, so here the server figures leave out the load generator's
    // cost, unlike in the relay runs.
    o.serverPid = pid_;
    o.label = "v2ray";
    return o;
  }

  static constexpr const char* kUser = "3b1f1c4e-5a8d-4c6e-9f1a-2b3c4d5e6f70";
  // Static because googletest creates a new fixture object for each test, while the node and its
  // port serve them all.
  static inline std::filesystem::path dir_;
  static inline std::uint16_t port_ = 0;
  static inline pid_t pid_ = 0;
};

TEST_F(V2rayNode, EveryModeMeasures) {
  const std::pair<Mode, const char*> cases[] = {{Mode::Up, "server_cpu_s_per_gb"},
                                                {Mode::Down, "server_cpu_s_per_gb"},
                                                {Mode::Echo, "server_cpu_us_per_rt"},
                                                {Mode::Connect, "server_cpu_s_per_1k_sessions"},
                                                {Mode::Udp, "server_cpu_s_per_1k_sessions"}};
  for (auto [mode, figure] : cases) {
    SCOPED_TRACE(modeName(mode));
    Options o = node(mode);
    o.sessions = 4;
    // Only Connect and Udp tolerate failed exchanges, so the other modes are unaffected by this.
    o.maxFailures = 10;  // this v2ray now and then hands a UDP reply to the wrong session
    Report r = runLoad(o);
    ASSERT_TRUE(r.ok) << r.json.str();
    EXPECT_GT(r.json.number(figure), 0) << r.json.str();
    EXPECT_GT(r.json.number("server_rss_peak_kb"), 0);
  }
}

TEST_F(V2rayNode, IdleSessionsAreChargedAndReleased) {
  Options o = node(Mode::Idle);
  o.sessions = 100;
  Report r = runLoad(o);
  ASSERT_TRUE(r.ok) << r.json.str();
  EXPECT_EQ(r.json.number("idle_sessions"), 100);
  EXPECT_EQ(r.json.number("destinations_open"), 100);
  // Each session costs the node two descriptors, so 100 sessions add at least 200.
  EXPECT_GE(r.json.number("fds_loaded") - r.json.number("fds_baseline"), 200);  // client side and destination
  EXPECT_TRUE(r.json.flag("fds_released"));
  EXPECT_TRUE(r.json.flag("destinations_closed_after"));
  EXPECT_GT(r.json.number("kb_per_session"), 0);
}

// This v2ray takes the header only from the first message: an early-data session must end
// as a bounded failure, which is how bench/compare tells whether a node supports it.
TEST_F(V2rayNode, EarlyDataIgnoredEndsInTimeOut) {
  Options o = node(Mode::Connect);
  o.earlyData = true;
  o.sessions = 1;
  // The run waits for a reply that does not come, so this bound decides how soon it fails.
  o.timeoutS = 0.5;
  auto start = std::chrono::steady_clock::now();
  Report r = runLoad(o);
  EXPECT_FALSE(r.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace ferry::loadgen
