// The built executable as operators run it: configuration fallbacks, start-up and stop, exit
// statuses, the command line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include "node.hpp"
#include "support/http_get.hpp"

namespace ferry::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using boost::asio::ip::tcp;

class Entry : public NodeProcessTest {
 protected:
  // A started node and a connection whose request head has only begun, as a slow client's.
  void startWithAHalfRequest() {
    const unsigned short port = freePort();
    node_ = start({"-config", writeConfig(port)});
    ASSERT_TRUE(node_->waitFor("server starting on", 5s));
    slow_ = connectTo(ioc_, port);
    ASSERT_TRUE(slow_);
    boost::asio::write(*slow_, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost:")));
    std::this_thread::sleep_for(100ms);
  }
  std::unique_ptr<Process> node_;
  boost::asio::io_context ioc_;
  std::unique_ptr<tcp::socket> slow_;
};

// start({}) passes no arguments and adds only PATH, and the scratch directory holds no
// config.toml, so the node falls through from file to environment to its built-in defaults. The
// exit status is left unchecked: an unprivileged user may be refused the default port 80.
TEST_F(Entry, WithoutFileOrEnvironmentPrintsEveryDefaultInFieldOrder) {
  auto p = start({});
  ASSERT_TRUE(p->waitFor("visit to get VLESS connection info", 15s)) << p->out() << p->err();
  p->signal(SIGINT);
  p->wait(10s);
  std::string out = p->out();
  std::istringstream lines(out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // Only the beginning of this line is compared; what follows the file name is left open.
  EXPECT_TRUE(first.starts_with("config.toml failed to load config file:config.toml ")) << first;
  EXPECT_EQ(second, "unable to load config file form config.toml file, use env instead");
  // An empty default still leaves two spaces after the colon, and the exact comparison below
  // includes them.
  const char* expected[] = {
      "SUB_ADDRESSES <sub addresses> 默认:  ",
      "APP_PORT <app port> 默认:  80",
      "REGISTER_URL <register url> 默认:  https://registry.ferry.invalid/api/node",
      "REGISTER_TOKEN <register token> 默认:  ",
      "ALLOW_USERS <allow users UUID> 默认:  ",
      "LOG_FILE <log file path> 默认:  ",
      "DEBUG_LEVEL <debug level> 默认:  DEBUG",
      "INTERVAL_SECOND <interval second> 默认:  3600",
      "GIT_HASH <git hash> 默认:  ",
      "BUILD_TIME <build time> 默认:  ",
      "RUN_AT <run at> 默认:  ",
      "ENABLE_DATA_USAGE_METERING <enable data usage metering> 默认:  true",
      "BUFFER_SIZE <buffer size in bytes> 默认:  8192",
      "FIRST_MESSAGE_MAX_BYTES <largest message before admission in bytes> 默认:  65536",
      "HEADER_TIMEOUT_SECOND <seconds to wait for the vless header, 0 off> 默认:  30",
      "PEER_TIMEOUT_SECOND <seconds a peer may leave data unacknowledged, 0 off> 默认:  300",
      "IDLE_TIMEOUT_SECOND <seconds a session may pass without bytes, 0 off> 默认:  0",
  };
  // Reading goes on in the same stream, so the lines must follow each other directly: one extra or
  // reordered line shifts the rest. If the output ends early, getline leaves an empty string,
  // which matches no entry.
  for (const char* want : expected) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, want);
  }
}

TEST_F(Entry, StartsServesAndStopsOnInterrupt) {
  unsigned short port = freePort();
  auto p = start({"-config", writeConfig(port)});
  ASSERT_TRUE(p->waitFor("server starting on http:// 0.0.0.0:" + std::to_string(port), 5s)) << p->out();
  // Start-up order: the listing is printed before the server starts.
  EXPECT_LT(p->out().find("USER UUID:   2b9e3c4a-6f1d-4e8b-9a7c-5d3e2f1a0b9c  -------------"),
            p->out().find("server starting on"));
  // The newlines at both ends make the pattern cover a whole line, prefix included. The source
  // line is matched as \d+, so edits to app.cpp do not break the test.
  std::regex prefix(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} app\.cpp:\d+: server starting on http:// 0\.0\.0\.0:\d+\n)");
  EXPECT_TRUE(std::regex_search(p->out(), prefix)) << p->out();

  boost::asio::io_context ioc;
  auto idle = connectTo(ioc, port);  // an idle keep-alive connection does not hold the stop
  ASSERT_TRUE(idle);
  // HTTP/1.1 keeps a connection open unless told otherwise, so once this request is answered the
  // connection is idle but still connected when the interrupt comes.
  boost::asio::write(*idle, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  char buf[4096];
  // read_some returns with the first bytes that arrive, at most 4096, so the text looked for has
  // to be among them.
  size_t n = idle->read_some(boost::asio::buffer(buf));
  EXPECT_NE(std::string(buf, n).find("BUILT HASH:  "), std::string::npos);

  p->signal(SIGINT);
  EXPECT_EQ(p->wait(5s), 0);
  std::string out = p->out();
  auto a = out.find("Shutting down the server...");
  auto b = out.find("Server exiting");
  // Both positions are asserted before they are compared, because npos is the largest value:
  // without the second text, a < b would hold by accident.
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  EXPECT_LT(a, b);
}

// A node started with a low soft limit on open files raises it to the hard limit, and says so.
TEST_F(Entry, RaisesTheOpenFilesLimitToTheHardLimit) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // The node is started below with a soft limit of 256, so a hard limit of 256 or less would leave
  // no room for a raise.
  if (rl.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  const unsigned short port = freePort();
  // The line awaited below is logged at DEBUG, while writeConfig() sets INFO, so this test writes
  // its own file.
  std::ofstream(dir_ / "debug.toml") << "AppPort = \"" << port << "\"\nRegisterUrl = \"\"\nDebugLevel = \"DEBUG\"\n";
  // prlimit sets the soft:hard pair and then executes the node in its own place, so the process id
  // stays the same and the later signal and wait reach the node itself.
  Process p({"/usr/bin/prlimit", "--nofile=256:" + std::to_string(rl.rlim_max), FERRY_BIN, "-config",
             (dir_ / "debug.toml").string()},
            {"PATH=/usr/bin:/bin"}, dir_.string());
  // With a hard limit of 4096, for example, the expected text is "soft=4096 hard=4096": the soft
  // value has moved up from 256.
  const std::string want = "DEBUG open files limit soft=" + std::to_string(rl.rlim_max) + " hard=" + std::to_string(rl.rlim_max);
  EXPECT_TRUE(p.waitFor(want, 5s)) << p.out();
  ASSERT_TRUE(p.waitFor("server starting on", 5s)) << p.out();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(5s), 0);
}

// A privileged port nothing listens on, found by binding (as root) from 1023 down; 0 when none.
unsigned short freePrivilegedPort() {
  boost::asio::io_context ioc;
  for (unsigned short port = 1023; port >= 600; --port) {
    tcp::acceptor a(ioc);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    a.bind({tcp::v4(), port}, ec);
    if (!ec) return port;
  }
  return 0;
}

// The usual way to bind a port below 1024 without root: a file capability on the executable,
// started by an ordinary user (which puts the C library in secure mode). The node starts at
// once, under its own name, and serves on the privileged port.
TEST_F(Entry, ServesOnAPrivilegedPortWithAFileCapabilityAsAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a file capability and becoming another user need root";
  const fs::path bin = dir_ / "bin" / "ferry";
  fs::create_directories(bin.parent_path());
  fs::copy_file(FERRY_BIN, bin);
  for (const fs::path& d : {dir_, bin.parent_path()}) fs::permissions(d, fs::perms(0755));
  Process setcap({"/usr/sbin/setcap", "cap_net_bind_service+ep", bin.string()}, {"PATH=/usr/bin:/bin"}, dir_.string());
  if (setcap.wait(10s) != 0) {
    GTEST_SKIP() << "this machine cannot set file capabilities here: " << setcap.out() << setcap.err();
  }
  std::ifstream unprivilegedStart("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  unsigned lowest = 1024;
  unprivilegedStart >> lowest;
  const unsigned short port = freePrivilegedPort();
  ASSERT_NE(port, 0) << "no free port below 1024";
  if (port >= lowest) std::cerr << "note: ports from " << lowest << " need no privilege here\n";
  const std::string cfg = writeConfig(port);
  fs::permissions(cfg, fs::perms(0644));
  // nobody, with no groups and no capabilities of its own: only the file's.
  Process p({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", bin.string(), "-config", cfg},
            {"PATH=/usr/bin:/bin"}, dir_.string());
  ASSERT_TRUE(p.waitFor("server starting on http:// 0.0.0.0:" + std::to_string(port), 10s)) << p.out() << p.err();
  waitListening(port, 5s);  // the line comes just before the listeners open
  EXPECT_EQ(std::string(httpGet(port, "/").body()).rfind("BUILT HASH:  ", 0), 0u);

  std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
  std::string line, name, uid;
  while (std::getline(status, line)) {
    if (line.starts_with("Name:")) name = line;
    if (line.starts_with("Uid:")) uid = line;
  }
  EXPECT_EQ(name, "Name:\tferry");
  EXPECT_TRUE(uid.starts_with("Uid:\t65534\t")) << uid;
  // Found by its name, as monitoring finds it.
  Process pgrep({"/usr/bin/pgrep", "-x", "ferry"}, {"PATH=/usr/bin:/bin"}, dir_.string());
  EXPECT_EQ(pgrep.wait(5s), 0);
  EXPECT_NE(("\n" + pgrep.out()).find("\n" + std::to_string(p.pid()) + "\n"), std::string::npos) << pgrep.out();

  p.signal(SIGINT);
  EXPECT_EQ(p.wait(5s), 0) << p.out();
}

TEST_F(Entry, TwoInterruptsGiveOneStop) {
  unsigned short port = freePort();
  auto p = start({"-config", writeConfig(port)});
  ASSERT_TRUE(p->waitFor("server starting on", 5s));
  p->signal(SIGINT);
  // The second signal follows at once, so it may arrive while the first stop is running, or merge
  // with the first if that is still pending.
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(5s), 0);
  std::string out = p->out();
  // The first and the last occurrence share a position only if the text is not repeated.
  EXPECT_EQ(out.find("Server exiting"), out.rfind("Server exiting"));
}

// An interrupt the moment the listing is out, while the front may not listen yet: start-up
// still completes, and the stop that follows is the whole, ordinary one.
TEST_F(Entry, AnInterruptDuringStartUpGivesTheOrdinaryStop) {
  // The point of start-up at which the signal lands varies from run to run, so several rounds,
  // each with its own port and process, cover more of them.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    unsigned short port = freePort();
    auto p = start({"-config", writeConfig(port)});
    ASSERT_TRUE(p->waitFor("visit to get VLESS connection info", 5s)) << p->out();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(5s), 0);
    std::string out = p->out();
    auto started = out.find("server starting on http:// 0.0.0.0:" + std::to_string(port));
    auto stopping = out.find("Shutting down the server...");
    auto exiting = out.find("Server exiting");
    ASSERT_NE(started, std::string::npos) << out;
    ASSERT_NE(exiting, std::string::npos) << out;
    // These two comparisons also prove that the stopping line exists: were it npos, it could not
    // be less than the position of the exiting line.
    EXPECT_LT(started, stopping) << out;
    EXPECT_LT(stopping, exiting) << out;
    EXPECT_EQ(out.find("Could not listen"), std::string::npos) << out;
  }
}

TEST_F(Entry, ASecondInstanceOnThePortFailsWithStatusOne) {
  unsigned short port = freePort();
  std::string cfg = writeConfig(port);
  auto first = start({"-config", cfg});
  ASSERT_TRUE(first->waitFor("server starting on", 5s));
  auto second = start({"-config", cfg});
  // No signal is sent to the second node; it has to give up by itself. The first one has already
  // reported its start, so the port is taken by then.
  EXPECT_EQ(second->wait(5s), 1);
  std::string addr = "0.0.0.0:" + std::to_string(port);
  EXPECT_NE(second->out().find("Could not listen on " + addr + ": listen tcp " + addr +
                               ": bind: address already in use"),
            std::string::npos)
      << second->out();
}

TEST_F(Entry, ARequestInProgressHoldsTheStopUpToFiveSeconds) {
  ASSERT_NO_FATAL_FAILURE(startWithAHalfRequest());
  auto start = std::chrono::steady_clock::now();
  node_->signal(SIGINT);
  EXPECT_EQ(node_->wait(8s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  EXPECT_NE(node_->out().find("Server forced to shutdown: context deadline exceeded"), std::string::npos)
      << node_->out();
  EXPECT_EQ(node_->out().find("Server exiting"), std::string::npos);
}

TEST_F(Entry, ARequestFinishedWithinTheBudgetLetsTheStopComplete) {
  ASSERT_NO_FATAL_FAILURE(startWithAHalfRequest());
  node_->signal(SIGINT);
  ASSERT_TRUE(node_->waitFor("Shutting down the server...", 2s));
  boost::asio::write(*slow_, boost::asio::buffer(std::string(" x\r\n\r\n")));
  EXPECT_EQ(node_->wait(5s), 0);
  char buf[4096];
  boost::system::error_code ec;
  size_t n = slow_->read_some(boost::asio::buffer(buf), ec);
  EXPECT_NE(std::string(buf, n).find("Connection: close"), std::string::npos);
}

// SIGTERM (kill, docker stop, service managers) makes the same stop as an interrupt.
TEST_F(Entry, TerminationSignalStopsLikeAnInterrupt) {
  unsigned short port = freePort();
  auto p = start({"-config", writeConfig(port)});
  ASSERT_TRUE(p->waitFor("server starting on", 5s));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(5s), 0);
  const std::string& out = p->out();
  const auto shutting = out.find("Shutting down the server...\n");
  ASSERT_NE(shutting, std::string::npos) << out;
  EXPECT_NE(out.find("Server exiting\n", shutting), std::string::npos) << out;
}

TEST_F(Entry, LogsGoToTheConfiguredFileOpenedForAppending) {
  unsigned short port = freePort();
  fs::path log = dir_ / "ferry.log";
  { std::ofstream(log) << "earlier line\n"; }
  auto p = start({"-config", writeConfig(port, "LogFile = \"" + log.string() + "\"\n")});
  // The log goes to a file here, so waitFor() on the output cannot see it. The file is reopened
  // and read up to 300 times, 10 ms apart, about 3 s; if the line never comes, the checks after
  // the stop fail.
  for (int i = 0; i < 300; ++i) {
    std::ifstream f(log);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    if (all.find("server starting on") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(5s), 0);
  std::ifstream f(log);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  // The line written beforehand must still come first, which shows that the node did not truncate
  // the file.
  EXPECT_TRUE(all.starts_with("earlier line\n"));
  EXPECT_NE(all.find("server starting on http:// 0.0.0.0:"), std::string::npos);
  EXPECT_NE(all.find("Server exiting"), std::string::npos);
  EXPECT_EQ(p->out().find("server starting on"), std::string::npos);  // not on stdout
}

TEST_F(Entry, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errContains;
  };
  // Help ends with status 0 and a usage error with 2, and in each case the text is expected on the
  // error stream. None of these runs gets a signal: the process must end by itself.
  const Case cases[] = {
      {{"-h"}, 0, "-action string"},
      {{"--help"}, 0, "配置文件路径"},
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch"},
      {{"-config"}, 2, "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    auto p = start(c.args);
    EXPECT_EQ(p->wait(5s), c.status);
    EXPECT_NE(p->err().find(c.errContains), std::string::npos) << p->err();
  }
}

TEST_F(Entry, OnlyTheExactClientActionLeavesServerMode) {
  unsigned short port = freePort();
  std::string cfg = writeConfig(port);
  // A different capitalisation, another word and an empty value must each still start the server.
  // The -action= form used below lets the empty value be passed within one argument.
  for (std::string action : {"Client", "install", ""}) {
    SCOPED_TRACE(action);
    auto p = start({"-action=" + action, "-mode", "whatever", "-config", cfg});
    EXPECT_TRUE(p->waitFor("server starting on http:// 0.0.0.0:" + std::to_string(port), 5s)) << p->out() << p->err();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(5s), 0);
  }
  // A non-flag argument stops parsing: the -config after it is ignored, so config.toml (absent
  // here) is tried and the environment is used.
  auto p = start({"stray", "-config", cfg}, {"APP_PORT=" + std::to_string(port)});
  // APP_PORT supplies the port in this run, since the path in cfg is not read.
  EXPECT_TRUE(p->waitFor("unable to load config file form config.toml file, use env instead", 5s));
  p->signal(SIGINT);
  p->wait(5s);
}

}  // namespace
}  // namespace ferry::test
