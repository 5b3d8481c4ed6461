// The built executable as an operator runs it: -test and -version, the WARN lines of a normal
// start, where it listens, the metrics listener read through promtool, and `make install` with
// the unit checked by systemd-analyze.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "e2e/node.hpp"
#include "platform/heap_stats.hpp"
#include "platform/toolchain.hpp"
#include "support/capture.hpp"
#include "support/http_get.hpp"
#include "session/harness.hpp"
#include "support/raw_ws.hpp"
#include "support/registration_service.hpp"

namespace ferry::test {
namespace {

// Runs a shell command; returns its exit status and what it wrote (both streams).
std::pair<int, std::string> shell(const std::string& cmd) {
  std::string out;
  // The redirection is appended to the command text, so it binds to the last command in `cmd`: in
  // "a; b" only b's stderr would be caught. The callers pass single commands, and those that
  // expect no output rely on warnings ending up in the same string.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the child and returns a wait status, not an exit code, so it has to be
  // unpacked. A shell ended by a signal gives -1, the same value as a failed popen, but with
  // whatever output was read before.
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Fixture for the tests that run the executable: it adds a way to put files into the scratch
// directory `dir_` and get back a path to pass on a command line.
class Deploy : public NodeProcessTest {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is complete before its path is handed to a child process; an existing file of that name
    // is overwritten.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
};

// Every key a file needs for a quiet -test; `set` replaces or adds keys (a value of "" drops
// the key), `raw` is appended as it is.
std::string fullConfig(unsigned short port, const std::map<std::string, std::string>& set = {},
                       const std::string& raw = "") {
  // The values are kept as text and written in quotes below, numbers and booleans included. A test
  // that needs an unquoted value has to pass it through `raw`.
  std::map<std::string, std::string> keys = {
      {"AppPort", std::to_string(port)}, {"AllowUsers", kE2eUser},  {"RegisterUrl", ""},
      {"DebugLevel", "INFO"},            {"IntervalSecond", "3600"}, {"EnableDataUsageMetering", "true"},
      {"BufferSize", "8192"}};
  std::string out;
  // The pair is copied, so `v` can be replaced for the output without touching the map.
  for (auto [k, v] : keys) {
    if (auto it = set.find(k); it != set.end()) {
      if (it->second.empty()) continue;
      v = it->second;
    }
    out += fmt::format("{} = \"{}\"\n", k, v);
  }
  for (const auto& [k, v] : set) {
    // Second pass for keys that are not in the defaults. With {"AllowUser", "x"} the first pass
    // finds no such default, and this one adds the line AllowUser = "x", which is how the
    // unknown-key cases are made.
    if (!keys.contains(k) && !v.empty()) out += fmt::format("{} = \"{}\"\n", k, v);
  }
  return out + raw;
}

// One relayed session as a client makes it: the upgrade, the header with 100 bytes, their echo
// and the closing handshake. Returns the header's length; 0 when a step failed.
std::size_t echoSession(unsigned short port, const std::string& user, unsigned short echoPort) {
  asio::io_context ioc;
  auto s = connectTo(ioc, port);
  if (!s) return 0;
  setReadTimeout(*s, 5s);
  if (wsUpgrade(*s, "/wsv/" + user).find("101") == std::string::npos) return 0;
  std::vector<std::uint8_t> first = vlessHeader(user, echoPort);
  const std::size_t headerLen = first.size();
  first.insert(first.end(), 100, 'm');
  sendFrame(*s, 2, first);
  for (std::size_t got = 0; got < 102;) {
    auto f = readFrame(*s);
    if (!f) return 0;
    got += f->payload.size();
  }
  const std::vector<std::uint8_t> closeBody{0x03, 0xe8};
  sendFrame(*s, 8, closeBody);
  while (auto f = readFrame(*s)) {
    if (f->opcode == 8) break;
  }
  return headerLen;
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
      {"good", fullConfig(port), 0,
       {"ListenAddr = \"0.0.0.0:" + std::to_string(port) + "\"", "AllowUsers = \"1 user: 2b9e3c4a...\"", "no problems"}},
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
       {"problem: AppPort \"80x\" does not parse as a number: the start fails: the node cannot listen on it"}},
      {"bigport", fullConfig(port, {{"AppPort", "70000"}}), 1,
       {"problem: AppPort 70000 out of range 0..65535: the start fails: the node cannot listen on it"}},
      // What breaks the share links.
      {"linkpath", fullConfig(port, {{"SubAddresses", "https://node.example.com:8443/wsv"}}), 1,
       {"problem: SubAddresses \"https://node.example.com:8443/wsv\": \"/wsv\" after the host: a link address is "
        "host[:port] only"}},
      {"scheme", fullConfig(port, {{"SubAddresses", "node.example.com,htps://node.example.com"}}), 1,
       {"problem: SubAddresses \"htps://node.example.com\": scheme \"htps\" is neither http nor https", "1 problem(s):"}},
      {"ipv6", fullConfig(port, {{"SubAddresses", "2001:db8::1"}}), 1,
       {"problem: SubAddresses \"2001:db8::1\": an IPv6 address needs brackets, as [2001:db8::1]:443"}},
      {"linkport", fullConfig(port, {{"SubAddresses", "node.example.com:0,[2001:db8::1]:x"}}), 1,
       {"problem: SubAddresses \"node.example.com:0\": port \"0\" is not 1..65535",
        "problem: SubAddresses \"[2001:db8::1]:x\": port \"x\" is not 1..65535"}},
      {"links", fullConfig(port, {{"SubAddresses", "[2001:db8::1]:443, https://node.example.com:8443,http://203.0.113.7:80,node"}}),
       0, {"no problems"}},
      {"switch", fullConfig(port, {{"EnableMux", "yes"}, {"ListUsersAtStart", "False"}}), 1,
       {"problem: EnableMux \"yes\" is neither \"true\" nor \"false\": multiplexing is off", "1 problem(s):",
        "ListUsersAtStart = \"false\""}},
      {"logs", fullConfig(port, {{"LogFormat", "yaml"}, {"TrustedProxies", "10.0.0.0/8, 10.0.0.0/33"}}), 1,
       {"problem: LogFormat \"yaml\" is neither \"text\" nor \"json\": the logs are text",
        "problem: TrustedProxies: \"10.0.0.0/33\" is not an IP address or network: only loopback is trusted"}},
      // A missing key whose documented default applies is a note; the check passes.
      {"defaults", fullConfig(port, {{"BufferSize", ""}, {"IntervalSecond", ""}}), 0,
       {"note: key BufferSize missing from", ": the buffer size is the default, 8192 bytes",
        "note: key IntervalSecond missing from", "no problems"}},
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
    EXPECT_EQ(p->out().find(kE2eUser), std::string::npos) << "a whole user ID in the check's output";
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
  // Counts the word anywhere in the output, so a fourth warning from any source fails the test as
  // surely as a repeated one. The three expected are the unknown Colour, the bad user ID and the
  // missing DebugLevel. Counting starts after the process has ended, when no more lines can
  // follow.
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
  // The IPv6 wildcard cannot be reached under its own name in the log: it is printed in brackets
  // so the port stays distinct, and the client connects to the loopback address ::1 instead.
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", "127.0.0.1:"}, Case{"::", "::1", "[::]:"}}) {
    SCOPED_TRACE(c.setting);
    const unsigned short port = freePort();
    auto p = start({"-config", write("node.toml", fullConfig(port, {{"ListenAddress", c.setting}}))});
    ASSERT_TRUE(p->waitFor("server starting on http:// " + c.logged + std::to_string(port), 5s)) << p->out();
    asio::io_context ioc;
    // Starts as an error so that the loop makes its first attempt. A successful connect clears it
    // and ends the loop; otherwise there are up to 200 attempts with 10 ms between them, each on a
    // fresh socket.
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

// Returns the whole sample line of a series, labels included, or "" when it is absent. The newline
// before and the space after the name keep a longer name that contains it from matching; a series
// on the very first line of the text would not be found. If the line has no newline at its end,
// substr stops at the end of the text.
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
  const std::size_t headerLen = echoSession(port, kE2eUser, echo.port());
  ASSERT_GT(headerLen, 0u);
  {
    auto s = connectTo(ioc, port);
    ASSERT_TRUE(s);
    setReadTimeout(*s, 5s);
    ASSERT_NE(wsUpgrade(*s, "/wsv/x").find("101"), std::string::npos);
    sendFrame(*s, 2, vlessHeader("99999999-8a4f-4e6b-9c3d-7f1a2b3c4d5e", echo.port()));
    EXPECT_FALSE(readFrame(*s).has_value()) << "a refused session gets nothing";
  }

  // Labelled by the start of the ID: the whole ID is the user's credential.
  const std::string label = std::string(kE2eUser).substr(0, 8);
  const std::string up = fmt::format("ferry_user_bytes_total{{direction=\"up\",user=\"{}\"}} {}", label, headerLen + 100);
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
      fmt::format("ferry_user_bytes_total{{direction=\"down\",user=\"{}\"}} 100", label),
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

// Unlike the problems that a normal start only warns about, this one ends the process with status
// 1 before it serves anything.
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
                             Installed{"usr/share/doc/ferry/deploy.md", 0644},
                             Installed{"usr/share/doc/ferry/behaviour.md", 0644},
                             Installed{"usr/share/doc/ferry/registry.md", 0644},
                             Installed{"usr/share/doc/ferry/registry-example.py", 0755},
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
                                 "KillSignal=SIGINT", "TimeoutStopSec=30", "StateDirectory=ferry",
                                 "SystemCallFilter=@system-service", "ExecStartPre=/usr/bin/ferry -test -config %d/config.toml",
                                 "ExecReload=/bin/kill -HUP $MAINPID"}) {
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
  // The exposure systemd rates the unit at: 3.8 before the system-call filter and the /proc,
  // clock, host-name and kernel-log protections.
  auto [sst, sout] = shell("systemd-analyze security --offline=yes " + installed);
  std::smatch level;
  ASSERT_TRUE(std::regex_search(sout, level, std::regex("Overall exposure level for ferry.service: ([0-9.]+)"))) << sout;
  EXPECT_LE(std::stod(level[1]), 2.5) << sout;
  // The check has teeth: a misspelt directive is reported.
  std::ofstream(dir_ / "unit/typo.service") << std::regex_replace(unit, std::regex("KillSignal="), "KilSignal=");
  auto [tst, tout] = shell("systemd-analyze verify " + (dir_ / "unit/typo.service").string());
  EXPECT_NE(tout.find("Unknown key"), std::string::npos) << tout;
}

}  // namespace
}  // namespace ferry::test

namespace ferry::test {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The unit's ExecStartPre, run as systemd runs it (%d: the credentials directory holding the
// configuration): a broken configuration keeps the service from starting, and a start on the
// same file would have run on the environment's defaults.
TEST_F(Deploy, UnitRefusesToStartOnABrokenConfiguration) {
  const std::string unit = readFile(std::string(FERRY_SOURCE_DIR) + "/packaging/ferry.service");
  std::smatch pre;
  ASSERT_TRUE(std::regex_search(unit, pre, std::regex("\nExecStartPre=/usr/local/bin/ferry (.*)\n"))) << unit;
  std::vector<std::string> args;
  std::istringstream words(pre[1].str());
  for (std::string w; words >> w;) args.push_back(std::regex_replace(w, std::regex("%d"), dir_.string()));
  const unsigned short port = freePort();
  struct Case {
    std::string name, text;
    int status;
  };
  for (const Case& c : {Case{"unquoted number", fullConfig(port, {}, "PeerTimeoutSecond = 60\n"), 1},
                        Case{"duplicate key", fullConfig(port, {}, "AllowUsers = \"x\"\n"), 1},
                        Case{"missing file", "", 1}, Case{"good", fullConfig(port), 0}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "config.toml");
    if (!c.text.empty()) write("config.toml", c.text);
    auto p = start(args);
    EXPECT_EQ(p->wait(10s), c.status) << p->out();
  }
  // What the check keeps from happening: the bare command falls back to the environment.
  write("config.toml", fullConfig(port, {}, "PeerTimeoutSecond = 60\n"));
  auto p = start({"-config", (dir_ / "config.toml").string()}, {"APP_PORT=" + std::to_string(port), "LISTEN_ADDRESS=127.0.0.1"});
  ASSERT_TRUE(p->waitFor("server starting on http:// 127.0.0.1:" + std::to_string(port), 5s)) << p->out();
  EXPECT_TRUE(contains(p->out(), "unable to load config file form config.toml file, use env instead")) << p->out();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0);
}

}  // namespace
}  // namespace ferry::test

namespace ferry::test {
namespace {

// A value that cannot be used is told once, in the configured log after the WARN records, with
// its fallback in force: the node runs on.
TEST_F(Deploy, StartTellsAnUnusableValueOnceInTheLog) {
  const unsigned short port = freePort();
  const std::string logFile = (dir_ / "node.log").string();
  const std::string cfg = write("node.toml", fullConfig(port, {{"IntervalSecond", "soon"},
                                                               {"BufferSize", "0"},
                                                               {"LogFile", logFile}}));
  auto p = start({"-config", cfg});
  ASSERT_TRUE(p->waitFor("visit to get VLESS connection info", 5s)) << p->out();
  ASSERT_TRUE(eventually([&] { return contains(readFile(logFile), "server starting on"); })) << readFile(logFile);
  EXPECT_EQ(httpGet(port, "/sub/" + std::string(kE2eUser)).result_int(), 200);
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0);
  const std::string log = readFile(logFile);
  const std::string interval = R"(failed to parse interval second: strconv.Atoi: parsing "soon": invalid syntax)";
  const std::string buffer = "failed to parse buffer size: buffer size 0 out of range 1..16777216";
  for (const std::string& line : {interval, buffer}) {
    SCOPED_TRACE(line);
    const std::regex once(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} config\.cpp:\d+: )" + line + "\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), once), std::sregex_iterator()), 1) << log;
    EXPECT_EQ(p->out().find(line), std::string::npos) << "before the logs were set up\n" << p->out();
    EXPECT_LT(log.find("WARN IntervalSecond \"soon\" does not parse"), log.find(line)) << log;
    EXPECT_LT(log.find(line), log.find("server starting on")) << log;
  }
}

// docs/deploy.md's ```logrotate block, run by logrotate against a node writing LogFile (a
// `create` rotation: the file is renamed and a new one made, then SIGHUP); SIGUSR1 and SIGUSR2
// leave the node as it was; the HUP also makes a report, whose answer becomes the users; and
// with ListUsersAtStart off the start prints the count, not the IDs.
TEST_F(Deploy, SignalsAndTheGuidesLogrotate) {
  if (::access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "logrotate is not installed (scripts/deps.sh installs it)";
  const std::string doc = readFile(std::string(FERRY_SOURCE_DIR) + "/docs/deploy.md");
  const auto open = doc.find("```logrotate\n");
  ASSERT_NE(open, std::string::npos) << "docs/deploy.md has no ```logrotate block";
  std::string block = doc.substr(open + 13, doc.find("```", open + 13) - open - 13);

  const std::string second = "5d2b7c1e-8a4f-4e6b-9c3d-7f1a2b3c4d5e";
  const std::string third = "0a1b2c3d-8a4f-4e6b-9c3d-7f1a2b3c4d5e";
  RegistrationService service;
  service.reply(200, fmt::format("{{\"{}\":100}}", second));
  const unsigned short port = freePort();
  const std::string log = (dir_ / "ferry.log").string();
  auto p = start({"-config", write("node.toml", fullConfig(port, {{"LogFile", log},
                                                                  {"RegisterUrl", service.url()},
                                                                  {"ListUsersAtStart", "false"}}))});
  ASSERT_TRUE(p->waitFor("users admitted", 10s)) << p->out();
  EXPECT_TRUE(contains(p->out(), fmt::format("2 users admitted; each user's links: http://127.0.0.1:{}/sub/<user ID>\n", port)))
      << p->out();
  EXPECT_FALSE(contains(p->out(), kE2eUser)) << p->out();
  EXPECT_FALSE(contains(p->out(), second)) << p->out();
  ASSERT_TRUE(eventually([&] { return contains(readFile(log), "server starting on"); }));

  p->signal(SIGUSR1);
  p->signal(SIGUSR2);
  EXPECT_EQ(p->wait(300ms), -1) << "SIGUSR1 or SIGUSR2 ended the node";
  EXPECT_EQ(httpGet(port, "/sub/" + second).result_int(), 200);
  EXPECT_EQ(httpGet(port, "/sub/" + third).result_int(), 401);

  service.reply(200, fmt::format("{{\"{}\":100}}", third));
  auto replace = [&](const std::string& from, const std::string& to) {
    ASSERT_TRUE(contains(block, from)) << "the guide's logrotate block lost \"" << from << "\"";
    block = std::regex_replace(block, std::regex(std::regex_replace(from, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")), to);
  };
  replace("/var/lib/ferry/ferry.log", log);
  replace("systemctl reload ferry.service", fmt::format("kill -HUP {}", p->pid()));
  replace("    create 0600\n", "    create 0600\n");  // the rotation under test
  const std::string conf = write("logrotate.conf", block);
  auto [st, out] = shell(fmt::format("/usr/sbin/logrotate -f -s {}/logrotate.state {}", dir_.string(), conf));
  ASSERT_EQ(st, 0) << out;

  // The HUP's report, and its answer's users admitted.
  EXPECT_TRUE(service.waitForRequests(2, 10s));
  EXPECT_TRUE(eventually([&] { return httpGet(port, "/sub/" + third).result_int() == 200; }));
  EXPECT_EQ(httpGet(port, "/sub/" + second).result_int(), 401);
  ASSERT_TRUE(eventually([&] { return contains(readFile(log), "SIGHUP: log file reopened, reporting now"); }))
      << readFile(log);
  struct stat sb {};
  ASSERT_EQ(::stat(log.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(20s), 0);
  const std::string rotated = readFile(log + ".1");
  EXPECT_TRUE(contains(rotated, "server starting on")) << rotated;
  EXPECT_FALSE(contains(rotated, "SIGHUP")) << "the node kept writing into the rotated file:\n" << rotated;
  EXPECT_TRUE(contains(readFile(log), "Server exiting")) << readFile(log);
}

// The monitoring listener: users labelled by the start of their ID, a bearer token in front of
// /metrics (the guide's scrape job's, which promtool accepts), and GET and HEAD only.
TEST_F(Deploy, MetricsTokenLabelsAndMethods) {
  const std::string doc = readFile(std::string(FERRY_SOURCE_DIR) + "/docs/deploy.md");
  const auto open = doc.find("```yaml\n");
  ASSERT_NE(open, std::string::npos) << "docs/deploy.md has no ```yaml block";
  const std::string job = doc.substr(open + 8, doc.find("```", open + 8) - open - 8);
  auto [checked, checkOut] = shell("promtool check config " + write("prometheus.yml", job));
  EXPECT_EQ(checked, 0) << checkOut;
  std::smatch credentials;
  ASSERT_TRUE(std::regex_search(job, credentials, std::regex(R"(\n +authorization:\n +credentials: (\S+))"))) << job;
  const std::string token = credentials[1];
  Loop loop;
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  const std::string twin = std::string(kE2eUser).substr(0, 9) + "0000-4e8b-9a7c-5d3e2f1a0b9c";  // shares 9 characters
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole IDs" : "ID starts");
    const unsigned short port = freePort();
    const unsigned short mport = freePort();
    auto p = start({"-config", write("node.toml", fullConfig(port, {{"MetricsAddress", fmt::format("127.0.0.1:{}", mport)},
                                                                    {"MetricsToken", token},
                                                                    {"AllowUsers", std::string(kE2eUser) + "," + twin},
                                                                    {"MetricsFullUserId", whole ? "true" : ""}}))});
    ASSERT_TRUE(p->waitFor("server starting on http://", 10s)) << p->out();
    for (const std::string& user : {std::string(kE2eUser), twin}) ASSERT_GT(echoSession(port, user, echo.port()), 0u);
    using beast::http::verb;
    const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + token}};
    EXPECT_EQ(httpGet(mport, "/metrics").result_int(), 401);
    EXPECT_EQ(httpRequest(mport, verb::get, "/metrics", {{"Authorization", "Bearer " + token.substr(1)}}).result_int(), 401);
    EXPECT_EQ(httpRequest(mport, verb::get, "/metrics", {{"Authorization", token}}).result_int(), 401);
    EXPECT_EQ(httpGet(mport, "/healthz").result_int(), 200);
    PageResponse post = httpRequest(mport, verb::post, "/metrics", bearer);
    EXPECT_EQ(post.result_int(), 405);
    EXPECT_EQ(post[beast::http::field::allow], "GET, HEAD");
    EXPECT_EQ(httpRequest(mport, verb::delete_, "/healthz").result_int(), 405);
    PageResponse head = httpRequest(mport, verb::head, "/metrics", bearer);
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head.body(), "");
    std::string text;
    ASSERT_TRUE(eventually([&] {
      text = httpRequest(mport, verb::get, "/metrics", bearer).body();
      return contains(text, "ferry_sessions_total{protocol=\"tcp\"} 2");
    })) << text;
    // The 8-character starts are shared: each label runs to where the IDs differ.
    const std::string mine = whole ? std::string(kE2eUser) : std::string(kE2eUser).substr(0, 10);
    const std::string its = whole ? twin : twin.substr(0, 10);
    EXPECT_TRUE(contains(text, fmt::format("ferry_user_bytes_total{{direction=\"up\",user=\"{}\"}} ", mine))) << text;
    EXPECT_TRUE(contains(text, fmt::format("ferry_user_bytes_total{{direction=\"up\",user=\"{}\"}} ", its))) << text;
    EXPECT_EQ(contains(text, kE2eUser), whole) << text;
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(10s), 0);
  }
}

// LogClientAddress behind a front on loopback, in JSON lines: the client is the last address the
// proxies put in X-Forwarded-For that is not a trusted proxy itself.
TEST_F(Deploy, ClientAddressInJsonSessionRecords) {
  Loop loop;
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  const unsigned short port = freePort();
  auto p = start({"-config", write("node.toml", fullConfig(port, {{"LogClientAddress", "true"},
                                                                  {"TrustedProxies", "192.0.2.0/24"},
                                                                  {"LogFormat", "json"}}))});
  ASSERT_TRUE(p->waitFor("server starting on", 10s)) << p->out();
  asio::io_context ioc;
  auto s = connectTo(ioc, port);
  ASSERT_TRUE(s);
  setReadTimeout(*s, 5s);
  ASSERT_TRUE(contains(wsUpgrade(*s, std::string("/wsv/") + kE2eUser, "X-Forwarded-For: 198.51.100.7, 192.0.2.9\r\n"), "101"));
  sendFrame(*s, 2, vlessHeader(kE2eUser, echo.port()));
  ASSERT_TRUE(p->waitFor("Session started tcp", 5s)) << p->out();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0);

  std::size_t records = 0;
  std::istringstream lines(p->out());
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("{")) continue;  // the start-up listing and the fallback lines are not logs
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    ASSERT_TRUE(v.is_object() && v.as_object().contains("time") && v.as_object().contains("source")) << line;
    auto member = [&](const char* key) {
      const boost::json::value* m = v.as_object().if_contains(key);
      return m && m->is_string() ? std::string(m->get_string()) : std::string("(none)");
    };
    if (member("msg") != "Session started tcp") continue;
    ++records;
    EXPECT_EQ(member("level"), "INFO") << line;
    EXPECT_EQ(member("client"), "198.51.100.7") << line;
    EXPECT_EQ(member("userID"), std::string(kE2eUser).substr(0, 8)) << line;
    EXPECT_EQ(member("addr"), fmt::format("127.0.0.1:{}", echo.port())) << line;
  }
  EXPECT_EQ(records, 1u) << p->out();
  EXPECT_TRUE(contains(p->out(), "{\"time\":")) << p->out();
  EXPECT_FALSE(contains(p->out(), " INFO Session started")) << "a text record among the JSON lines";
}

}  // namespace
}  // namespace ferry::test

namespace ferry::test {
namespace {

// Resident memory of a process, read from outside (/proc/PID/status), in bytes.
std::size_t residentBytes(pid_t pid) {
  const std::string status = readFile(fmt::format("/proc/{}/status", pid));
  std::smatch m;
  if (!std::regex_search(status, m, std::regex("VmRSS:\\s+([0-9]+) kB"))) return 0;
  return std::stoull(m[1]) * 1024;
}

// Connections that each hold an incomplete request head of 63 KiB: with the bound, what they
// make the node hold stays near it, the oldest are closed and the newest kept, and a whole
// request is still answered; without it (a bound far above), the node holds all of them.
TEST_F(Deploy, RequestHeadsHeldBeforeTheUpgradeAreBounded) {
  constexpr std::size_t kConns = 600;
  constexpr std::size_t kBound = 8u << 20;
  const std::string partial = "GET /wsv/x HTTP/1.1\r\nHost: node\r\nX-Pad: " + std::string(63 * 1024, 'a');
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kMeasured = false;  // the sanitizer's allocator keeps freed memory by design
#else
  constexpr bool kMeasured = true;
#endif
  std::map<bool, std::size_t> grown;
  for (const bool bounded : {true, false}) {
    SCOPED_TRACE(bounded ? "bounded" : "unbounded");
    const unsigned short port = freePort();
    auto p = start({"-config", write("node.toml", fullConfig(port, {{"RequestHeadsMaxBytes",
                                                                    std::to_string(bounded ? kBound : (1u << 30))}}))});
    ASSERT_TRUE(p->waitFor("server starting on", 10s)) << p->out();
    asio::io_context ioc;
    ASSERT_TRUE(eventually([&] { return connectTo(ioc, port) != nullptr; }));
    const std::size_t before = residentBytes(p->pid());
    std::vector<std::unique_ptr<tcp::socket>> conns;
    for (std::size_t i = 0; i < kConns; ++i) {
      auto s = connectTo(ioc, port);
      ASSERT_TRUE(s);
      error_code ec;
      asio::write(*s, asio::buffer(partial), ec);  // a closed connection fails here: that is counted below
      conns.push_back(std::move(s));
    }
    std::size_t after = 0;
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 5; ++i) {  // the highest of a few reads, once the node has read what was sent
      after = std::max(after, residentBytes(p->pid()));
      std::this_thread::sleep_for(100ms);
    }
    grown[bounded] = after > before ? after - before : 0;

    // Which connections the node closed: a closed one reads EOF (or a reset) at once.
    std::vector<bool> closed;
    for (auto& s : conns) {
      s->non_blocking(true);
      char byte;
      error_code ec;
      s->read_some(asio::buffer(&byte, 1), ec);
      closed.push_back(ec != asio::error::would_block);
    }
    const std::size_t closedN = static_cast<std::size_t>(std::count(closed.begin(), closed.end(), true));
    if (bounded) {
      // Each thread closes its own oldest: the older half all went, some of the newest stayed.
      EXPECT_GT(closedN, kConns / 2);
      EXPECT_EQ(std::count(closed.begin(), closed.begin() + kConns / 2, false), 0) << "an old head stayed";
      EXPECT_LT(std::count(closed.end() - 50, closed.end(), true), 50) << "every one of the newest heads was closed";
      if (kMeasured) {
        EXPECT_LT(grown[bounded], kBound + (8u << 20)) << "the node held " << grown[bounded] << " bytes more";
      }
      // A whole request is answered whatever the partial ones hold.
      EXPECT_EQ(httpGet(port, "/").result_int(), 200);
      EXPECT_TRUE(contains(p->out(), "http: connections not yet upgraded hold over 8388608 bytes: closed the one whose "
                                     "request was incomplete longest (1 so far)"))
          << p->out();
    } else {
      EXPECT_EQ(closedN, 0u);
    }
    conns.clear();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(20s), 0);
  }
  std::printf("resident memory grown by %zu heads of 63 KiB: %.1f MiB with a bound of 8 MiB, %.1f MiB without\n", kConns,
              grown[true] / 1048576.0, grown[false] / 1048576.0);
  if (kMeasured) {
    EXPECT_GT(grown[false], 2 * grown[true]) << "the bound made no difference";
  }
}

}  // namespace
}  // namespace ferry::test

namespace ferry::test {
namespace {

// Every system call of the group, its groups expanded, as systemd-analyze lists them.
std::set<std::string> syscallGroup(const std::string& group) {
  std::set<std::string> out;
  auto [st, text] = shell("systemd-analyze syscall-filter " + group);
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the group's own name
  while (std::getline(lines, line)) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] == '#') continue;
    const std::string name = line.substr(start);
    if (name.starts_with('@')) {
      for (auto& n : syscallGroup(name)) out.insert(n);
    } else {
      out.insert(name);
    }
  }
  return out;
}

// The unit's SystemCallFilter lets through every system call ferry makes: a start with the
// metrics listener, a relayed session, a scrape, a SIGHUP with its log reopening, and the stop,
// traced with strace.
TEST_F(Deploy, SystemCallsStayInsideTheUnitsFilter) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/deps.sh installs it)";
  const std::string unit = readFile(std::string(FERRY_SOURCE_DIR) + "/packaging/ferry.service");
  ASSERT_TRUE(contains(unit, "\nSystemCallFilter=@system-service\nSystemCallFilter=~@privileged\n")) << unit;
  std::set<std::string> allowed = syscallGroup("@system-service");
  if (allowed.empty()) GTEST_SKIP() << "systemd-analyze cannot list system calls here";
  for (const auto& n : syscallGroup("@privileged")) allowed.erase(n);

  Loop loop;
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  const unsigned short port = freePort();
  const unsigned short mport = freePort();
  const std::string trace = (dir_ / "trace.txt").string();
  const std::string cfg = write("node.toml", fullConfig(port, {{"MetricsAddress", fmt::format("127.0.0.1:{}", mport)},
                                                               {"LogFile", (dir_ / "ferry.log").string()}}));
  Process p({"/usr/bin/strace", "-f", "-qq", "-o", trace, FERRY_BIN, "-config", cfg}, {"PATH=/usr/bin:/bin"}, dir_.string());
  ASSERT_TRUE(eventually([&] { return contains(readFile((dir_ / "ferry.log").string()), "server starting on"); }));
  ASSERT_GT(echoSession(port, kE2eUser, echo.port()), 0u);
  EXPECT_EQ(httpGet(mport, "/metrics").result_int(), 200);
  const pid_t ferry = static_cast<pid_t>(std::stol(readFile(trace)));  // strace's first line: the traced pid
  ::kill(ferry, SIGHUP);
  ASSERT_TRUE(eventually([&] { return contains(readFile((dir_ / "ferry.log").string()), "SIGHUP:"); }));
  ::kill(ferry, SIGINT);
  EXPECT_EQ(p.wait(20s), 0) << p.err();

  std::set<std::string> used;
  std::istringstream lines(readFile(trace));
  const std::regex call(R"(^\d+ +([a-z_0-9]+)\()");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, call)) used.insert(m[1]);
  }
  EXPECT_GT(used.size(), 30u);
  for (const auto& name : used) EXPECT_TRUE(allowed.contains(name)) << name << " is outside the unit's filter";
}

}  // namespace
}  // namespace ferry::test
