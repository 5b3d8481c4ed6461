#include "global/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "support/capture.hpp"
#include "global/config.hpp"

namespace ferry {
namespace {

using test::FdCapture;
using test::ScratchDir;

// Both patterns end with the blank before the message. The short form is 20 characters wide, 10
// for the date, 8 for the time and two blanks, and OperandsAndFormats relies on that width.
const std::string kShortPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
const std::string kDetailedPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";

// Puts the process-wide log settings back after each test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedOutput = log::output();
    savedLevel = log::minLevel();
    log::setOutput(2);
    log::setDetailedPrefix(false);
  }
  void TearDown() override {
    log::setOutput(savedOutput);
    log::setMinLevel(savedLevel);
    log::setDetailedPrefix(false);
    log::setJson(false);
  }
  int savedOutput = 2;
  log::Level savedLevel = log::Level::Info;
};

// The date and time at the start of a line, read back as seconds since the epoch (local time).
std::time_t stampOf(const std::string& line) {
  std::tm t{};
  // Zero stands for an unreadable stamp; it is decades away from the current time, so the caller's
  // two-second check fails.
  if (!strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &t)) return 0;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST_F(LogTest, PrefixShapesInLocalTime) {
  // A zone eight hours off UTC, so a prefix written in UTC would be caught.
  test::TzGuard tz("XST-8");
  struct Case { bool detailed; std::string pattern; };
  const std::vector<Case> cases = {
      {false, "^" + kShortPrefix + "hello 42\n$"},
      {true, "^" + kDetailedPrefix + R"(logger_test\.cpp:(\d+): hello 42\n$)"},
  };
  for (const auto& c : cases) {
    log::setDetailedPrefix(c.detailed);
    FdCapture err(2);
    // This has to stay directly above the log call: the expected number is this line plus one, and
    // anything inserted between the two breaks the check.
    int line = __LINE__ + 1;
    FERRY_LOG("hello", 42);
    std::string out = err.take();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex(c.pattern))) << out;
    if (c.detailed) {
      EXPECT_EQ(m[1].str(), std::to_string(line));
    }
    EXPECT_LE(std::abs(std::difftime(stampOf(out), std::time(nullptr))), 2.0) << out;
  }
}

// LogFormat = "json": one object a line, the same fields; local time with its offset; whatever
// bytes a value holds, the line stays valid JSON.
TEST_F(LogTest, JsonLines) {
  test::TzGuard tz("XST-8");
  log::setJson(true);
  log::setMinLevel(log::Level::Debug);
  FdCapture err(2);
  FERRY_LOG("hello", 42);
  log::defaultLogger().with({{"userID", "5d2b7c1e"}}).info("Session started tcp", {{"err", "bad \"x\"\n\xff"}});
  log::setJson(false);
  const std::string out = err.take();
  const std::string t = R"(\{"time":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}\+08:00",)";
  EXPECT_TRUE(std::regex_match(
      out, std::regex(t + R"("source":"logger_test\.cpp:\d+","msg":"hello 42"\}\n)" + t +
                      R"("level":"INFO","source":"logger_test\.cpp:\d+","msg":"Session started tcp","userID":"5d2b7c1e",)"
                      R"("err":"bad \\"x\\"\\n\\ufffd"\}\n)")))
      << out;
}

TEST_F(LogTest, OperandsAndFormats) {
  struct Case { std::function<void()> write; std::string text; };
  // Operands are joined with single blanks, and an Error contributes its message. A newline at the
  // end of the message is not doubled, which the exact comparison below would show.
  const std::vector<Case> cases = {
      {[] { FERRY_LOG("failed to parse port:", Error("bad"), 7, std::string("x")); }, "failed to parse port: bad 7 x"},
      {[] { FERRY_LOG("one"); }, "one"},
      {[] { FERRY_LOG("ends with newline\n"); }, "ends with newline"},
      {[] { FERRY_LOGF("{} of {:.2f}", 3, 1.5); }, "3 of 1.50"},
  };
  for (const auto& c : cases) {
    FdCapture err(2);
    c.write();
    std::string out = err.take();
    EXPECT_TRUE(std::regex_match(out, std::regex("^" + kShortPrefix + ".*\n$"))) << out;
    EXPECT_EQ(out.substr(20), c.text + "\n");
  }
}

TEST_F(LogTest, FatalLineEndsWithStatusOne) {
  // EXPECT_EXIT runs the statement in a child process and matches the text against its stderr,
  // which works because SetUp sends the log to descriptor 2.
  EXPECT_EXIT(FERRY_FATAL("cannot listen:", Error("address in use")), ::testing::ExitedWithCode(1),
              "cannot listen: address in use");
}

TEST_F(LogTest, LevelledRecordsFilteredByMinimum) {
  const std::map<log::Level, std::string> want = {
      {log::Level::Debug, "DEBUG d|INFO i|WARN w|ERROR e|"},
      {log::Level::Info, "INFO i|WARN w|ERROR e|"},
      {log::Level::Warn, "WARN w|ERROR e|"},
      {log::Level::Error, "ERROR e|"},
  };
  const auto& logger = log::defaultLogger();
  // Each round writes the same four records and joins what survives with bars. A minimum of Warn
  // must give "WARN w|ERROR e|": the minimum itself passes, lower levels do not.
  for (const auto& [min, records] : want) {
    log::setMinLevel(min);
    FdCapture err(2);
    logger.debug("d");
    logger.info("i");
    logger.warn("w");
    logger.error("e");
    std::string out = err.take();
    std::string got;
    std::regex re("^" + kShortPrefix + "(.*)$");
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, re)) << l;
      got += m[1].str() + "|";
    }
    EXPECT_EQ(got, records) << log::levelName(min);
  }
}

TEST_F(LogTest, RecordCarriesCallSiteAndAttributes) {
  log::setDetailedPrefix(true);
  log::setMinLevel(log::Level::Debug);
  // Attributes bound here come before those given at the call. The line number in the record must
  // be that of the warn call, not of this one.
  auto session = log::defaultLogger().with({{"userID", "u-1"}, {"network", "tcp"}});
  FdCapture err(2);
  // The warn call must remain on the very next line, as the expected number is counted from here.
  int line = __LINE__ + 1;
  session.warn("relay ended", {{"bytes", 1024}, {"addr", "[::1]:80"}});
  std::string out = err.take();
  EXPECT_TRUE(std::regex_match(
      out, std::regex("^" + kDetailedPrefix + "logger_test\\.cpp:" + std::to_string(line) +
                      R"(: WARN relay ended userID=u-1 network=tcp bytes=1024 addr=\[::1\]:80\n$)")))
      << out;
}

TEST(LogAttr, Quoting) {
  // A value is quoted if it is empty or holds a blank, a quote, an equals sign, a control
  // character or bytes that are not UTF-8. A backslash alone does not force quotes, so c:\dir
  // stays bare, but inside a quoted value it is doubled. The blank before k comes from appendAttr
  // itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "k=plain"},
      {"", R"(k="")"},
      {" ", R"(k=" ")"},
      {"a b", R"(k="a b")"},
      {R"(say "hi")", R"(k="say \"hi\"")"},
      {"a=b", R"(k="a=b")"},
      {"l1\nl2", R"(k="l1\nl2")"},
      {"tab\tend", R"(k="tab\tend")"},
      {"\x01", R"(k="\x01")"},
      {R"(c:\dir)", R"(k=c:\dir)"},
      {R"(a "\" b)", R"(k="a \"\\\" b")"},
      {"ü", "k=ü"},
      // Bytes that are not UTF-8 never reach the log raw.
      {"\xff\xfe", R"(k="\xff\xfe")"},
      {"ok\xc3", R"(k="ok\xc3")"},
      {"\xc3\xa9\xed\xa0\x80", R"(k="é\xed\xa0\x80")"},  // a surrogate is not UTF-8 either
  };
  for (const auto& [value, want] : cases) {
    std::string out;
    log::appendAttr(out, "k", value);
    EXPECT_EQ(out, " " + want) << value;
  }
}

// ---- SetupLogger -------------------------------------------------------------------------

class SetupLoggerTest : public LogTest {
 protected:
  void TearDown() override {
    // SetupLogger returns 1 when it uses standard output, and -1 means nothing was opened, so only
    // numbers above 2 are closed.
    if (fd > 2) ::close(fd);
    LogTest::TearDown();
  }
  int fd = -1;
};

TEST_F(SetupLoggerTest, NoLogFileMeansStandardOutput) {
  Config c;
  c.DebugLevel = "warn";
  FdCapture err(2);
  fd = SetupLogger(makeSettings(c));
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(fd, 1);
  EXPECT_EQ(log::output(), 1);
  EXPECT_EQ(log::minLevel(), log::Level::Warn);
  FdCapture out(1);
  log::defaultLogger().info("dropped");
  FERRY_LOG("kept");
  EXPECT_TRUE(std::regex_match(out.take(), std::regex("^" + kDetailedPrefix + R"(logger_test\.cpp:\d+: kept\n$)")));
}

TEST_F(SetupLoggerTest, CreatesFileWithModeFromUmask) {
  const std::vector<std::pair<mode_t, mode_t>> cases = {{022, 0644}, {077, 0600}, {0, 0666}, {0222, 0444}};
  for (const auto& [mask, mode] : cases) {
    ScratchDir dir;
    Config c;
    c.LogFile = dir.path("node.log");
    c.DebugLevel = "DEBUG";
    mode_t old = ::umask(mask);
    fd = SetupLogger(makeSettings(c));
    ::umask(old);
    ASSERT_GT(fd, 2);
    struct stat st{};
    ASSERT_EQ(::stat(c.LogFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << std::oct << mask;
    int fl = ::fcntl(fd, F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, O_WRONLY);
    EXPECT_TRUE(fl & O_APPEND);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(log::output(), fd);
    EXPECT_EQ(log::minLevel(), log::Level::Debug);
    ::close(fd);
    fd = -1;
  }
}

TEST_F(SetupLoggerTest, AppendsToExistingFileEvenWhenOthersWrite) {
  ScratchDir dir;
  Config c;
  c.LogFile = dir.file("node.log", "old line\n");
  c.DebugLevel = "info";
  fd = SetupLogger(makeSettings(c));
  ASSERT_GT(fd, 2);
  log::defaultLogger().info("first", {{"n", 1}});
  {
    // Another writer grows the file; our next line still lands at the end.
    int other = ::open(c.LogFile.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::write(other, "other\n", 6), 6);
    ::close(other);
  }
  log::defaultLogger().debug("dropped");
  FERRY_LOG("second");
  std::string content = test::readFile(c.LogFile);
  EXPECT_TRUE(std::regex_match(content, std::regex("^old line\n" + kDetailedPrefix +
                                                   R"(logger_test\.cpp:\d+: INFO first n=1\nother\n)" +
                                                   kDetailedPrefix + R"(logger_test\.cpp:\d+: second\n$)")))
      << content;
}

TEST_F(SetupLoggerTest, UnopenableFileIsReportedOnStderrAndStdoutUsed) {
  ScratchDir dir;
  Config c;
  c.LogFile = dir.path("missing/node.log");
  FdCapture err(2);
  fd = SetupLogger(makeSettings(c));
  std::string out = err.take();
  EXPECT_EQ(fd, 1);
  EXPECT_EQ(log::output(), 1);
  EXPECT_TRUE(std::regex_match(out, std::regex("^" + kDetailedPrefix + R"(config\.cpp:\d+: Failed to open log file: open )" +
                                               c.LogFile + ": no such file or directory " + c.LogFile + "\n$")))
      << out;
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 16;
  constexpr int kLines = 300;
  ScratchDir dir;
  auto path = dir.path("concurrent.log");
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(f, 0);
  log::setOutput(f);
  log::setDetailedPrefix(true);
  log::setMinLevel(log::Level::Debug);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread has its own letter and length, from 400 times 'a' to 1150 times 'p', so a
        // line that is cut short or mixed with another cannot match its thread number.
        std::string payload(400 + t * 50, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          if (i % 2) {
            FERRY_LOG("t", t, payload);
          } else {
            log::defaultLogger().info("t", {{"n", t}, {"p", payload}});
          }
        }
      });
    }
  }
  // The jthreads were joined at the end of the block above, so all lines are written before the
  // output moves away and the file is closed and read.
  log::setOutput(2);
  ::close(f);
  std::string content = test::readFile(path);
  std::regex re("^" + kDetailedPrefix + R"(logger_test\.cpp:\d+: (?:INFO t n=(\d+) p=|t (\d+) )([a-p]+)$)");
  std::vector<int> counts(kThreads);
  std::istringstream lines(content);
  int total = 0;
  for (std::string l; std::getline(lines, l); ++total) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, re)) << l.substr(0, 120);
    // The thread number is in group 1 for a levelled record and in group 2 for a plain line.
    int t = std::stoi(m[1].matched ? m[1].str() : m[2].str());
    ASSERT_EQ(m[3].str(), std::string(400 + t * 50, static_cast<char>('a' + t)));
    ++counts[t];
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kLines) << t;
}

// The output moves to a new file while other threads log, and each previous file is closed as
// soon as setOutput returns (what a log rotation does): every line lands whole in one of the
// files, none is lost to a descriptor closed under a writer.
TEST_F(LogTest, SwitchingOutputUnderWritersLosesNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  constexpr int kMaxFiles = 300;
  ScratchDir dir;
  std::vector<std::string> paths;
  auto openNext = [&] {
    paths.push_back(dir.path("switch-" + std::to_string(paths.size()) + ".log"));
    return ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  };
  int current = openNext();
  ASSERT_GE(current, 0);
  log::setOutput(current);
  std::atomic<int> writing{kThreads};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The counter drops once per thread, after its last line, and the switching loop stops at
      // zero. It is declared outside the block, so it outlives the threads that refer to it.
      threads.emplace_back([t, &writing] {
        for (int i = 0; i < kLines; ++i) FERRY_LOG("w", t, i);
        writing.fetch_sub(1);
      });
    }
    while (writing.load() > 0 && static_cast<int>(paths.size()) < kMaxFiles) {
      const int next = openNext();
      if (next < 0) break;
      log::setOutput(next);
      ::close(current);
      current = next;
    }
  }
  log::setOutput(2);
  ::close(current);
  EXPECT_GT(paths.size(), 1u) << "the writers finished before the first switch";

  const std::regex re("^" + kShortPrefix + R"(w (\d+) (\d+)$)");
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines));
  for (const auto& path : paths) {
    std::istringstream lines(test::readFile(path));
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, re)) << path << ": " << l.substr(0, 120);
      ++seen[std::stoi(m[1])][std::stoi(m[2])];
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    // One cell per line written, 8 times 1500 or 12000 in all: a zero means a lost line, a two
    // means one written twice.
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[t][i], 1) << "writer " << t << " line " << i;
  }
}

}  // namespace
}  // namespace ferry
