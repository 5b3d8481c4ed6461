// The built executable as an operator runs it: -test and -version, the WARN lines of a normal
// start, where it listens, the metrics listener read through promtool, and `make install` with
// the unit checked by systemd-analyze.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "e2e/node.hpp"
#include "platform/heap_stats.hpp"
#include "platform/toolchain.hpp"
#include "support/capture.hpp"
#include "support/http_get.hpp"
#include "session/harness.hpp"
#include "support/raw_ws.hpp"

namespace ferry::test {
namespace {

// Runs a shell command; returns its exit status and what it wrote (both streams).
std::pair<int, std::string> shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

class Deploy : public NodeProcessTest {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
};

// Every key a file needs for a quiet -test; `set` replaces or adds keys (a value of "" drops
// the key), `raw` is appended as it is.
std::string fullConfig(unsigned short port, const std::map<std::string, std::string>& set = {},
                       const std::string& raw = "") {
  std::map<std::string, std::string> keys = {
      {"AppPort", std::to_string(port)}, {"AllowUsers", kE2eUser},  {"RegisterUrl", ""},
      {"DebugLevel", "INFO"},            {"IntervalSecond", "3600"}, {"EnableDataUsageMetering", "true"},
      {"BufferSize", "8192"}};
  std::string out;
  for (auto [k, v] : keys) {
    if (auto it = set.find(k); it != set.end()) {
      if (it->second.empty()) continue;
      v = it->second;
    }
    out += fmt::format("{} = \"{}\"\n", k, v);
  }
  for (const auto& [k, v] : set) {
    if (!keys.contains(k) && !v.empty()) out += fmt::format("{} = \"{}\"\n", k, v);
  }
  return out + raw;
}

TEST_F(Deploy, TestFlagStatusesAndProblemLines) {
  // The node's port is held here: a -test that listened would fail to bind.
  asio::io_context ioc;
  tcp::acceptor held(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = held.local_endpoint().port();
  struct Case {
    std::string name, text;  // text empty: no file
    int status;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"good", fullConfig(port), 0, {"ListenAddr = \"0.0.0.0:" + std::to_string(port) + "\"", "no problems"}},
      {"missing", "", 1,
       {"problem: failed to load config file:" + (dir_ / "missing.toml").string() + " open " +
        (dir_ / "missing.toml").string() + ": no such file or directory; the settings come from the environment"}},
      {"integer", fullConfig(port, {}, "PeerTimeoutSecond = 60\n"), 1,
       {"integer value for key \"PeerTimeoutSecond\": field PeerTimeoutSecond takes only a string; the settings come "
        "from the environment"}},
      {"keys", fullConfig(port, {{"AllowUser", "x"}}), 1, {"problem: unknown key \"AllowUser\" in "}},
      {"users",
       fullConfig(port, {{"AllowUsers", std::string(kE2eUser) + ", 2B9E3C4A-6F1D-4E8B-9A7C-5D3E2F1A0B9C,not-a-uuid"}}),
       1,
       {"problem: user ID \"2B9E3C4A-6F1D-4E8B-9A7C-5D3E2F1A0B9C\" is not lower case: clients' IDs never match it",
        "problem: user ID \"not-a-uuid\" is not a UUID: no client can present it", "2 problem(s):"}},
      {"port", fullConfig(port, {{"AppPort", "80x"}}), 1,
       {"problem: AppPort \"80x\" does not parse as a number: the default is used"}},
      {"silent", fullConfig(port, {{"DebugLevel", ""}, {"EnableDataUsageMetering", ""}}), 1,
       {"problem: key DebugLevel missing from", ": the log level is ERROR",
        "problem: key EnableDataUsageMetering missing from", ": traffic metering is off", "DebugLevel = \"ERROR\"",
        "EnableDataUsageMetering = \"false\""}},
      {"metrics", fullConfig(port, {{"MetricsAddress", fmt::format("127.0.0.1:{}", port)}}), 1,
       {fmt::format("problem: MetricsAddress \"127.0.0.1:{}\" is on the public port {}: refused", port, port)}},
      {"ranges", fullConfig(port, {{"PingIntervalSecond", "-1"}, {"ListenAddress", "localhost"}}), 1,
       {"problem: PingIntervalSecond -1 out of range 0..86400", "problem: ListenAddress \"localhost\" is not an IP address"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.text.empty() ? (dir_ / "missing.toml").string() : write(c.name + ".toml", c.text);
    auto p = start({"-test", "-config", path});
    EXPECT_EQ(p->wait(10s), c.status) << p->out();
    for (const auto& line : c.lines) EXPECT_NE(p->out().find(line), std::string::npos) << line << "\n" << p->out();
    EXPECT_EQ(p->out().find("server starting"), std::string::npos);
  }
}

TEST_F(Deploy, VersionPrintsTheBuild) {
  auto p = start({"-version"});
  EXPECT_EQ(p->wait(5s), 0);
  EXPECT_EQ(p->out(), fmt::format("ferry {} built {} by {}, heap: {}\n", buildGitHash(), buildTime(), compilerName(),
                                   heapAllocatorName()));
  EXPECT_FALSE(buildTime().empty());
}

// A normal start logs each problem once as WARN and otherwise runs as it would.
TEST_F(Deploy, StartWarnsOncePerProblem) {
  const unsigned short port = freePort();
  const std::string cfg =
      write("node.toml", fullConfig(port, {{"Colour", "blue"},
                                           {"AllowUsers", std::string(kE2eUser) + ",NOT-A-UUID"},
                                           {"DebugLevel", ""}}));  // ERROR: the warnings still show
  auto p = start({"-config", cfg});
  ASSERT_TRUE(p->waitFor("server starting on http:// 0.0.0.0:" + std::to_string(port), 5s)) << p->out();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0);
  const std::string& out = p->out();
  std::size_t warns = 0;
  for (std::size_t at = out.find("WARN"); at != std::string::npos; at = out.find("WARN", at + 1)) ++warns;
  EXPECT_EQ(warns, 3u) << out;
  EXPECT_NE(out.find("WARN key DebugLevel missing from"), std::string::npos) << out;
  EXPECT_NE(out.find("WARN unknown key \"Colour\""), std::string::npos) << out;
  EXPECT_NE(out.find("NOT-A-UUID"), std::string::npos);
}

TEST_F(Deploy, ListenAddress) {
  struct Case {
    std::string setting, connectTo, logged;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", "127.0.0.1:"}, Case{"::", "::1", "[::]:"}}) {
    SCOPED_TRACE(c.setting);
    const unsigned short port = freePort();
    auto p = start({"-config", write("node.toml", fullConfig(port, {{"ListenAddress", c.setting}}))});
    ASSERT_TRUE(p->waitFor("server starting on http:// " + c.logged + std::to_string(port), 5s)) << p->out();
    asio::io_context ioc;
    error_code ec = asio::error::connection_refused;
    for (int i = 0; i < 200 && ec; ++i) {  // the line comes just before the listen
      tcp::socket s(ioc);
      s.connect(tcp::endpoint(asio::ip::make_address(c.connectTo), port), ec);
      if (ec) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(ec) << ec.message();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(10s), 0);
  }
}

std::string metricLine(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "";
  const auto end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

TEST_F(Deploy, MetricsThroughPromtool) {
  const unsigned short port = freePort();
  const unsigned short mport = freePort();
  const unsigned short closed = freePort();  // the registration service is down: the start-up push fails
  auto p = start({"-config", write("node.toml", fullConfig(port, {{"MetricsAddress", fmt::format("127.0.0.1:{}", mport)},
                                                                  {"RegisterUrl", fmt::format("http://127.0.0.1:{}/api", closed)}}))});
  ASSERT_TRUE(p->waitFor("server starting on http://", 10s)) << p->out();

  // One session that relays (header and 100 bytes up, the echo down) and one refused.
  Loop loop;
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  asio::io_context ioc;
  std::size_t headerLen = 0;
  {
    auto s = connectTo(ioc, port);
    ASSERT_TRUE(s);
    setReadTimeout(*s, 5s);
    ASSERT_NE(wsUpgrade(*s, std::string("/wsv/") + kE2eUser).find("101"), std::string::npos);
    std::vector<std::uint8_t> first = vlessHeader(kE2eUser, echo.port());
    headerLen = first.size();
    first.insert(first.end(), 100, 'm');
    sendFrame(*s, 2, first);
    std::size_t got = 0;
    while (got < 102) {
      auto f = readFrame(*s);
      ASSERT_TRUE(f);
      got += f->payload.size();
    }
    const std::vector<std::uint8_t> closeBody{0x03, 0xe8};
    sendFrame(*s, 8, closeBody);
    while (auto f = readFrame(*s)) {
      if (f->opcode == 8) break;
    }
  }
  {
    auto s = connectTo(ioc, port);
    ASSERT_TRUE(s);
    setReadTimeout(*s, 5s);
    ASSERT_NE(wsUpgrade(*s, "/wsv/x").find("101"), std::string::npos);
    sendFrame(*s, 2, vlessHeader("99999999-8a4f-4e6b-9c3d-7f1a2b3c4d5e", echo.port()));
    EXPECT_FALSE(readFrame(*s).has_value()) << "a refused session gets nothing";
  }

  const std::string up = fmt::format("ferry_user_bytes_total{{direction=\"up\",user=\"{}\"}} {}", kE2eUser, headerLen + 100);
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text = httpGet(mport, "/metrics").body();
    if (text.find(up) != std::string::npos &&
        metricLine(text, "ferry_sessions_refused_total{reason=\"user\"}").ends_with(" 1")) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const std::vector<std::string> want = {
      "ferry_sessions_open{protocol=\"tcp\"} 0",
      "ferry_sessions_total{protocol=\"tcp\"} 1",
      "ferry_sessions_total{protocol=\"udp\"} 0",
      "ferry_sessions_refused_total{reason=\"user\"} 1",
      up,
      fmt::format("ferry_user_bytes_total{{direction=\"down\",user=\"{}\"}} 100", kE2eUser),
      "ferry_push_attempts_total 1",
      "ferry_push_failures_total 1",
      "ferry_push_last_success_timestamp_seconds 0.000",
      "ferry_accept_errors_total 0",
      fmt::format("ferry_build_info{{build_time=\"{}\",revision=\"{}\"}} 1", buildTime(), buildGitHash()),
  };
  for (const auto& line : want) EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;

  const std::string file = write("metrics.txt", text);
  auto [status, lint] = shell("promtool check metrics < " + file);
  EXPECT_EQ(status, 0) << lint;
  EXPECT_EQ(lint, "") << lint;

  PageResponse health = httpGet(mport, "/healthz");
  EXPECT_EQ(health.result_int(), 200);
  EXPECT_EQ(health.body(), "ok\n");
  EXPECT_EQ(httpGet(mport, "/sub/" + std::string(kE2eUser)).result_int(), 404);  // only monitoring here
  EXPECT_EQ(httpGet(port, "/metrics").body().find("ferry_"), std::string::npos);  // and none of it there
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(20s), 0);
}

TEST_F(Deploy, MetricsOnThePublicPortIsRefused) {
  const unsigned short port = freePort();
  auto p = start({"-config", write("node.toml", fullConfig(port, {{"MetricsAddress", fmt::format("127.0.0.1:{}", port)}}))});
  EXPECT_EQ(p->wait(10s), 1);
  EXPECT_NE(p->out().find(fmt::format("MetricsAddress 127.0.0.1:{} is on the public port: refused", port)),
            std::string::npos)
      << p->out();
}

// make install with DESTDIR and PREFIX, and the installed unit through systemd-analyze verify.
TEST_F(Deploy, InstallAndVerifyUnit) {
  const std::string build = std::filesystem::path(FERRY_BIN).parent_path().string();
  const std::string make = fmt::format("make -s -C {} install BUILD={} ", FERRY_SOURCE_DIR, build);
  const std::filesystem::path staged = dir_ / "staged";
  auto [st, out] = shell(make + "DESTDIR=" + staged.string() + " PREFIX=/usr");
  ASSERT_EQ(st, 0) << out;
  struct Installed {
    std::string path;
    unsigned mode;
  };
  for (const Installed& f : {Installed{"usr/bin/ferry", 0755}, Installed{"lib/systemd/system/ferry.service", 0644},
                             Installed{"usr/share/doc/ferry/config.example.toml", 0644},
                             Installed{"etc/ferry/config.toml", 0600}}) {
    struct stat sb {};
    ASSERT_EQ(::stat((staged / f.path).c_str(), &sb), 0) << f.path;
    EXPECT_EQ(sb.st_mode & 0777, f.mode) << f.path;
  }
  const std::string unit = readFile((staged / "lib/systemd/system/ferry.service").string());
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/ferry -config %d/config.toml\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nLoadCredential=config.toml:/etc/ferry/config.toml\n"), std::string::npos) << unit;
  for (const std::string line : {"DynamicUser=yes", "AmbientCapabilities=CAP_NET_BIND_SERVICE",
                                 "CapabilityBoundingSet=CAP_NET_BIND_SERVICE", "NoNewPrivileges=yes",
                                 "ProtectSystem=strict", "LimitNOFILE=1048576", "Restart=on-failure",
                                 "KillSignal=SIGINT", "TimeoutStopSec=30"}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line;
  }

  // Verified where its ExecStart exists: installed under a prefix of the scratch directory.
  const std::filesystem::path prefix = dir_ / "prefix";
  auto [st2, out2] = shell(make + fmt::format("PREFIX={} SYSCONFDIR={}/etc UNITDIR={}/unit", prefix.string(),
                                              dir_.string(), dir_.string()));
  ASSERT_EQ(st2, 0) << out2;
  const std::string installed = (dir_ / "unit/ferry.service").string();
  auto [vst, vout] = shell("systemd-analyze verify " + installed);
  if (vout.find("Failed to initialize") != std::string::npos || vout.find("System has not been booted") != std::string::npos) {
    GTEST_SKIP() << "systemd-analyze cannot run here: " << vout;
  }
  EXPECT_EQ(vst, 0) << vout;
  EXPECT_EQ(vout, "") << "a warning about the unit";
  // The check has teeth: a misspelt directive is reported.
  std::ofstream(dir_ / "unit/typo.service") << std::regex_replace(unit, std::regex("KillSignal="), "KilSignal=");
  auto [tst, tout] = shell("systemd-analyze verify " + (dir_ / "unit/typo.service").string());
  EXPECT_NE(tout.find("Unknown key"), std::string::npos) << tout;
}

}  // namespace
}  // namespace ferry::test
