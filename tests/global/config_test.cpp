#include "global/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <regex>

#include "support/capture.hpp"

namespace ferry {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::EnvGuard;
using test::FdCapture;
using test::ScratchDir;

const std::vector<std::string> kEnvNames = {
    "SUB_ADDRESSES", "APP_PORT",    "REGISTER_URL", "REGISTER_TOKEN", "ALLOW_USERS",
    "LOG_FILE",      "DEBUG_LEVEL", "INTERVAL_SECOND", "GIT_HASH",   "BUILD_TIME",
    "RUN_AT",        "ENABLE_DATA_USAGE_METERING", "BUFFER_SIZE", "FIRST_MESSAGE_MAX_BYTES",
    "HEADER_TIMEOUT_SECOND", "PEER_TIMEOUT_SECOND", "IDLE_TIMEOUT_SECOND",
    "ENABLE_MUX", "UDP_SESSIONS", "UDP_IDLE_TIMEOUT_SECOND", "MUX_MAX_SUB_CONNECTIONS", "SUB_HOST", "SUB_NAME",
    "SUB_FINGERPRINT", "LISTEN_ADDRESS", "PING_INTERVAL_SECOND", "METRICS_ADDRESS", "LIST_USERS_AT_START",
    "METRICS_TOKEN", "METRICS_FULL_USER_ID", "LOG_CLIENT_ADDRESS", "TRUSTED_PROXIES", "LOG_FORMAT",
    "REQUEST_HEADS_MAX_BYTES", "STATE_FILE", "END_DROPPED_SESSIONS", "MAX_SESSIONS_PER_USER",
    "MAX_ADDRESSES_PER_USER", "ENFORCE_AVAILABLE", "RATE_LIMIT_K_BPS"};

// Every field as "Name=value" lines, so a whole record compares in one readable diff.
std::string dump(const Config& c) {
  std::string out;
  // The member pointer in each row reaches the field, so a row added to kConfigFields shows up
  // here with no change to this function. A Config member without a row would not be compared.
  for (const auto& f : kConfigFields) out += std::string(f.name) + "=" + c.*(f.member) + "\n";
  return out;
}

// Builds an expected record from field names spelled exactly as in the table, such as {"AppPort",
// "80"}. Fields without an entry keep the value a default Config has, and an entry that matches no
// row is dropped, so a misspelt name shows up only as a difference between two dumps.
Config withFields(std::map<std::string, std::string> values) {
  Config c;
  for (const auto& f : kConfigFields) {
    if (auto it = values.find(std::string(f.name)); it != values.end()) c.*(f.member) = it->second;
  }
  return c;
}

TEST(ConfigFields, TableOrderNamesAndEnvironmentNames) {
  ASSERT_EQ(kConfigFields.size(), kEnvNames.size());
  const std::vector<std::string> names = {"SubAddresses", "AppPort", "RegisterUrl", "RegisterToken",
                                          "AllowUsers", "LogFile", "DebugLevel", "IntervalSecond",
                                          "GitHash", "BuildTime", "RunAt", "EnableDataUsageMetering",
                                          "BufferSize", "FirstMessageMaxBytes", "HeaderTimeoutSecond",
                                          "PeerTimeoutSecond", "IdleTimeoutSecond", "EnableMux", "UdpSessions",
                                          "UdpIdleTimeoutSecond", "MuxMaxSubConnections", "SubHost", "SubName",
                                          "SubFingerprint", "ListenAddress", "PingIntervalSecond",
                                          "MetricsAddress", "ListUsersAtStart", "MetricsToken",
                                          "MetricsFullUserId", "LogClientAddress", "TrustedProxies", "LogFormat",
                                          "RequestHeadsMaxBytes", "StateFile", "EndDroppedSessions",
                                          "MaxSessionsPerUser", "MaxAddressesPerUser", "EnforceAvailable",
                                          "RateLimitKBps"};
  for (size_t i = 0; i < kConfigFields.size(); ++i) {
    EXPECT_EQ(kConfigFields[i].name, names[i]);
    EXPECT_EQ(snakeCaseUpper(kConfigFields[i].name), kEnvNames[i]);
  }
  // Each row's member is its own field.
  Config c;
  for (const auto& f : kConfigFields) c.*(f.member) = std::string(f.name);
  for (size_t i = 0; i < kConfigFields.size(); ++i) EXPECT_EQ(c.*(kConfigFields[i].member), names[i]);
  EXPECT_EQ(kConfigFields[2].def, registerUrlDefault());
  EXPECT_THAT(std::string(registerUrlDefault()), StartsWith("https://"));
  EXPECT_TRUE(std::string_view(registerUrlDefault()).ends_with("/api/node"));
}

TEST(ConfigFields, SnakeCase) {
  struct Case { std::string in, snake, upper; };
  // An underscore goes before each ASCII capital except one at the very start, and the capital is
  // then lowered: "URL" gives "u_r_l". Digits start no new part, so "Port8080X" gives
  // "port8080_x". The upper form is the same split with ASCII letters raised. An underscore
  // already in the name is kept and not doubled.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"AppPort", "app_port", "APP_PORT"},
      {"appPort", "app_port", "APP_PORT"},
      {"URL", "u_r_l", "U_R_L"},
      {"already_snake", "already_snake", "ALREADY_SNAKE"},
      {"Port8080X", "port8080_x", "PORT8080_X"},
      {"Ümlaut€Fee", "Ümlaut€_fee", "ÜMLAUT€_FEE"},  // only ASCII capitals are split
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snakeCase(c.in), c.snake) << c.in;
    EXPECT_EQ(snakeCaseUpper(c.in), c.upper) << c.in;
  }
}

TEST(ParseInt32, AcceptsSignedDecimalInRange) {
  // The accepted form is an optional single sign followed by decimal digits; leading zeros do not
  // mean octal, so "007" is 7. The lowest value is written as a subtraction because 2147483648
  // does not fit in an int, and negating it would give a wider type than the pair holds.
  const std::vector<std::pair<std::string, int>> ok = {
      {"80", 80}, {"+80", 80}, {"-1", -1}, {"0", 0}, {"-0", 0}, {"007", 7},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}};
  for (const auto& [text, want] : ok) {
    auto r = parseInt32(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, want) << text;
  }
}

TEST(ParseInt32, RefusesWithStrconvTexts) {
  // The messages have the shape of Go's strconv errors, with the input quoted and escaped, so a
  // real newline appears as a backslash and an n. Text that is not a plain decimal number is a
  // syntax error, while well-formed digits beyond 32 bits are a range error. Blanks are refused
  // and not trimmed, which is why ListenPort falls back for " 80".
  const std::vector<std::pair<std::string, std::string>> bad = {
      {" 80", R"(strconv.Atoi: parsing " 80": invalid syntax)"},
      {"80 ", R"(strconv.Atoi: parsing "80 ": invalid syntax)"},
      {"", R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"+", R"(strconv.Atoi: parsing "+": invalid syntax)"},
      {"-", R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {"+-1", R"(strconv.Atoi: parsing "+-1": invalid syntax)"},
      {"0x10", R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
      {"1_000", R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      {"abc", R"(strconv.Atoi: parsing "abc": invalid syntax)"},
      {"８０", R"(strconv.Atoi: parsing "８０": invalid syntax)"},
      {"1\n", R"(strconv.Atoi: parsing "1\n": invalid syntax)"},
      {"\"1\"", R"(strconv.Atoi: parsing "\"1\"": invalid syntax)"},
      {"2147483648", R"(strconv.Atoi: parsing "2147483648": value out of range)"},
      {"-2147483649", R"(strconv.Atoi: parsing "-2147483649": value out of range)"},
      {"99999999999999999999999", R"(strconv.Atoi: parsing "99999999999999999999999": value out of range)"},
  };
  for (const auto& [text, want] : bad) {
    auto r = parseInt32(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), want);
  }
}

// ---- TOML --------------------------------------------------------------------------------

TEST(LoadFromToml, FillsFieldsFromTopLevelStringKeys) {
  struct Case {
    const char* name;
    std::string toml;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"exact names",
       "SubAddresses = \"a.example\"\nAppPort = \"8080\"\nRegisterUrl = \"https://r/api/node\"\n"
       "RegisterToken = \"tok\"\nAllowUsers = \"u1,u2\"\nLogFile = \"/tmp/x.log\"\nDebugLevel = \"INFO\"\n"
       "IntervalSecond = \"60\"\nGitHash = \"g\"\nBuildTime = \"b\"\nRunAt = \"r\"\n"
       "EnableDataUsageMetering = \"false\"\nBufferSize = \"4096\"\n",
       {{"SubAddresses", "a.example"}, {"AppPort", "8080"}, {"RegisterUrl", "https://r/api/node"},
        {"RegisterToken", "tok"}, {"AllowUsers", "u1,u2"}, {"LogFile", "/tmp/x.log"},
        {"DebugLevel", "INFO"}, {"IntervalSecond", "60"}, {"GitHash", "g"}, {"BuildTime", "b"},
        {"RunAt", "r"}, {"EnableDataUsageMetering", "false"}, {"BufferSize", "4096"}}},
      {"keys in any letter case", "appport = \"1\"\nDEBUGLEVEL = \"warn\"\nbUfFeRsIzE = \"2\"\n",
       {{"AppPort", "1"}, {"DebugLevel", "warn"}, {"BufferSize", "2"}}},
      {"exact key wins over a look-alike", "appport = \"1\"\nAppPort = \"2\"\nAPPPORT = \"3\"\n",
       {{"AppPort", "2"}}},
      {"unknown keys ignored whatever their type",
       "Foo = 1\nApp_Port = \"9\"\nAppPort = \"80\"\nlist = [1, 2]\n[server]\nAppPort = 7\n",
       {{"AppPort", "80"}}},
      {"quoted keys and string forms", "\"AppPort\" = '81'\nAllowUsers = \"\"\"\na,b\"\"\"\n",
       {{"AppPort", "81"}, {"AllowUsers", "a,b"}}},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    auto path = dir.file("c.toml", c.toml);
    auto r = loadFromToml(path);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    // A file without StateFile keeps the default one; only an empty value turns it off.
    std::map<std::string, std::string> want = c.want;
    want.emplace("StateFile", kStateFileDefault);
    EXPECT_EQ(dump(*r), dump(withFields(want))) << c.name;
  }
  auto off = loadFromToml(dir.file("c.toml", "statefile = \"\"\n"));
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->StateFile, "");
}

TEST(LoadFromToml, NonStringValueFailsTheWholeFile) {
  // A non-string value under a key that matches a field fails the load, and strings read before it
  // do not rescue the result, as the second and third documents show. The last two cover tables:
  // an inline table and an [AppPort] header both make AppPort a table, which is not a string.
  const std::vector<std::string> docs = {
      "AppPort = 8080\n",
      "DebugLevel = \"INFO\"\nappport = 8080\n",
      "AppPort = \"80\"\nBufferSize = 8192.0\n",
      "EnableDataUsageMetering = true\n",
      "AllowUsers = [\"a\", \"b\"]\n",
      "RunAt = 2024-03-09T07:05:02Z\n",
      "AppPort = { v = \"80\" }\n",
      "[AppPort]\nv = \"80\"\n",
  };
  ScratchDir dir;
  for (const auto& doc : docs) {
    auto path = dir.file("bad.toml", doc);
    auto r = loadFromToml(path);
    ASSERT_FALSE(r.ok()) << doc;
    EXPECT_THAT(r.error().message(), StartsWith("failed to load config file:" + path + " toml: line ")) << doc;
    // The reader's error stays wrapped and is the tail of the text.
    ASSERT_TRUE(bool(r.error().unwrap()));
    EXPECT_EQ(r.error().message(), "failed to load config file:" + path + " " + r.error().unwrap().message());
  }
  // The reader's text names the line, the kind of value and the field the key selected.
  auto path = dir.file("bad.toml", "DebugLevel = \"INFO\"\nappport = 8080\n");
  EXPECT_EQ(loadFromToml(path).error().message(),
            "failed to load config file:" + path +
                " toml: line 2: integer value for key \"appport\": field AppPort takes only a string");
}

TEST(LoadFromToml, UnreadableOrMalformedFile) {
  ScratchDir dir;
  auto missing = dir.path("missing.toml");
  auto r = loadFromToml(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to load config file:" + missing + " open " + missing +
                                     ": no such file or directory");

  auto r2 = loadFromToml(dir.path(""));  // a directory opens but cannot be read
  ASSERT_FALSE(r2.ok());
  EXPECT_THAT(r2.error().message(), HasSubstr("is a directory"));

  // In order: an unterminated string, a key given twice, a key without a value and a value without
  // a key. The duplicate is an error because both keys are spelled the same; appport and AppPort
  // are different keys in TOML and are resolved by the exact-match rule instead.
  for (std::string doc : {"AppPort = \"80\n", "AppPort = \"1\"\nAppPort = \"2\"\n", "AppPort\n", "= \"x\"\n"}) {
    auto path = dir.file("bad.toml", doc);
    auto r3 = loadFromToml(path);
    ASSERT_FALSE(r3.ok()) << doc;
    EXPECT_THAT(r3.error().message(), StartsWith("failed to load config file:" + path + " toml: line ")) << doc;
  }
}

// ---- environment and the fallback --------------------------------------------------------

class EnvTest : public ::testing::Test {
 protected:
  // Variables set on the machine would otherwise replace defaults and suppress lines, so each test
  // begins with all the names cleared and then sets just what it needs.
  void SetUp() override {
    for (const auto& n : kEnvNames) env.unset(n);
  }
  // The text loadEnv prints when no variable is set, built from the table. It serves where the
  // wording itself is not under test; the literal lines in the next test pin the wording.
  std::string defaultLines() const {
    std::string out;
    for (const auto& f : kConfigFields) {
      out += snakeCaseUpper(f.name) + " <" + std::string(f.desc) + "> 默认:  " + std::string(f.def) + "\n";
    }
    return out;
  }
  EnvGuard env;
};

TEST_F(EnvTest, NoEnvironmentGivesDefaultsAndThirteenLines) {
  FdCapture out(1);
  Config c = loadEnv();
  std::string printed = out.take();
  EXPECT_EQ(printed,
            "SUB_ADDRESSES <sub addresses> 默认:  \n"
            "APP_PORT <app port> 默认:  80\n"
            "REGISTER_URL <register url> 默认:  " + std::string(registerUrlDefault()) + "\n"
            "REGISTER_TOKEN <register token> 默认:  \n"
            "ALLOW_USERS <allow users UUID> 默认:  \n"
            "LOG_FILE <log file path> 默认:  \n"
            "DEBUG_LEVEL <debug level> 默认:  DEBUG\n"
            "INTERVAL_SECOND <interval second> 默认:  3600\n"
            "GIT_HASH <git hash> 默认:  \n"
            "BUILD_TIME <build time> 默认:  \n"
            "RUN_AT <run at> 默认:  \n"
            "ENABLE_DATA_USAGE_METERING <enable data usage metering> 默认:  true\n"
            "BUFFER_SIZE <buffer size in bytes> 默认:  8192\n"
            "FIRST_MESSAGE_MAX_BYTES <largest message before admission in bytes> 默认:  65536\n"
            "HEADER_TIMEOUT_SECOND <seconds to wait for the vless header, 0 off> 默认:  30\n"
            "PEER_TIMEOUT_SECOND <seconds a peer may leave data unacknowledged, 0 off> 默认:  300\n"
            "IDLE_TIMEOUT_SECOND <seconds a session may pass without bytes, 0 off> 默认:  0\n"
            "ENABLE_MUX <enable mux.cool and xudp sessions> 默认:  false\n"
            "UDP_SESSIONS <enable long-lived udp sessions> 默认:  false\n"
            "UDP_IDLE_TIMEOUT_SECOND <seconds a udp session may pass without packets> 默认:  60\n"
            "MUX_MAX_SUB_CONNECTIONS <sub-connections per mux session> 默认:  128\n"
            "SUB_HOST <host and sni of share links, empty none> 默认:  \n"
            "SUB_NAME <name of share links, empty host:port> 默认:  \n"
            "SUB_FINGERPRINT <tls fingerprint of share links, empty none> 默认:  \n"
            "LISTEN_ADDRESS <address to listen on> 默认:  0.0.0.0\n"
            "PING_INTERVAL_SECOND <seconds a quiet session waits for a ping, 0 off> 默认:  0\n"
            "METRICS_ADDRESS <host:port of the metrics listener, empty off> 默认:  \n"
            "LIST_USERS_AT_START <print every user's links at start> 默认:  true\n"
            "METRICS_TOKEN <bearer token for /metrics, empty none> 默认:  \n"
            "METRICS_FULL_USER_ID <label metrics with the whole user id> 默认:  false\n"
            "LOG_CLIENT_ADDRESS <add the client address to session records> 默认:  false\n"
            "TRUSTED_PROXIES <addresses whose x-forwarded-for is believed> 默认:  \n"
            "LOG_FORMAT <text or json> 默认:  text\n"
            "REQUEST_HEADS_MAX_BYTES <bytes all requests not yet upgraded may hold> 默认:  67108864\n"
            "STATE_FILE <file keeping unreported traffic across restarts, empty none> 默认:  ferry-state.json\n"
            "END_DROPPED_SESSIONS <end a user's running sessions when a push drops them> 默认:  false\n"
            "MAX_SESSIONS_PER_USER <sessions one user may have open at once, 0 none> 默认:  0\n"
            "MAX_ADDRESSES_PER_USER <client addresses one user may have sessions from at once, 0 none> 默认:  0\n"
            "ENFORCE_AVAILABLE <the answer's amount is a budget of KB until the next answer> 默认:  false\n"
            "RATE_LIMIT_K_BPS <each user's KB per second each way over all their sessions, 0 none> 默认:  0\n");
  EXPECT_EQ(dump(c), dump(withFields({{"AppPort", "80"}, {"RegisterUrl", std::string(registerUrlDefault())},
                                      {"DebugLevel", "DEBUG"}, {"IntervalSecond", "3600"},
                                      {"EnableDataUsageMetering", "true"}, {"BufferSize", "8192"},
                                      {"FirstMessageMaxBytes", "65536"}, {"HeaderTimeoutSecond", "30"},
                                      {"PeerTimeoutSecond", "300"}, {"IdleTimeoutSecond", "0"},
                                      {"EnableMux", "false"}, {"UdpSessions", "false"},
                                      {"UdpIdleTimeoutSecond", "60"}, {"MuxMaxSubConnections", "128"},
                                      {"ListenAddress", "0.0.0.0"}, {"PingIntervalSecond", "0"},
                                      {"ListUsersAtStart", "true"}, {"MetricsFullUserId", "false"},
                                      {"LogClientAddress", "false"}, {"LogFormat", "text"},
                                      {"RequestHeadsMaxBytes", "67108864"},
                                      {"StateFile", "ferry-state.json"}, {"EndDroppedSessions", "false"},
                                      {"MaxSessionsPerUser", "0"}, {"MaxAddressesPerUser", "0"},
                                      {"EnforceAvailable", "false"}, {"RateLimitKBps", "0"}})));
}

TEST_F(EnvTest, SetVariablesWinAndEmptyCountsAsUnset) {
  env.set("APP_PORT", "9090");
  env.set("ALLOW_USERS", " a , b ");  // taken as it is; makeSettings trims
  env.set("DEBUG_LEVEL", "");
  env.set("BUFFER_SIZE", "0");
  FdCapture out(1);
  Config c = loadEnv();
  std::string printed = out.take();
  EXPECT_EQ(c.AppPort, "9090");
  EXPECT_EQ(c.AllowUsers, " a , b ");
  EXPECT_EQ(c.DebugLevel, "DEBUG");
  EXPECT_EQ(c.BufferSize, "0");
  EXPECT_THAT(printed, HasSubstr("DEBUG_LEVEL <debug level> 默认:  DEBUG\n"));
  EXPECT_THAT(printed, Not(HasSubstr("APP_PORT")));
  EXPECT_THAT(printed, Not(HasSubstr("ALLOW_USERS")));
  EXPECT_THAT(printed, Not(HasSubstr("BUFFER_SIZE")));
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), static_cast<long>(kConfigFields.size()) - 3);
}

TEST_F(EnvTest, OsEnvWithDefault) {
  env.set("FERRY_TEST_KEY", "v");
  env.set("FERRY_TEST_EMPTY", "");
  env.unset("FERRY_TEST_UNSET");
  FdCapture out(1);
  EXPECT_EQ(osEnvWithDefault("FERRY_TEST_KEY", "d", "x"), "v");
  EXPECT_EQ(osEnvWithDefault("FERRY_TEST_EMPTY", "some desc", "def"), "def");
  EXPECT_EQ(osEnvWithDefault("FERRY_TEST_UNSET", "", ""), "");
  // Comparing the whole output shows that the first call, whose variable was set, printed nothing.
  // An empty description and an empty default still produce a line.
  EXPECT_EQ(out.take(), "FERRY_TEST_EMPTY <some desc> 默认:  def\nFERRY_TEST_UNSET <> 默认:  \n");
}

const std::regex kRunAt(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");

TEST_F(EnvTest, FileLoadStampsBuildFieldsAndPrintsNothing) {
  // Differs from the port in the file, so a record with "1111" would reveal that the environment
  // was consulted although the file loaded.
  env.set("APP_PORT", "1111");
  ScratchDir dir;
  // The three build fields are given on purpose: loadConfig has to replace them with the values of
  // the running build and the current time, so none may still read "file".
  auto path = dir.file("config.toml", "AppPort = \"8080\"\nGitHash = \"file\"\nBuildTime = \"file\"\nRunAt = \"file\"\n");
  FdCapture out(1);
  Config c = loadConfig(path);
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(c.AppPort, "8080");
  EXPECT_EQ(c.DebugLevel, "");  // no defaults on the file path
  EXPECT_EQ(c.GitHash, buildGitHash());
  EXPECT_EQ(c.BuildTime, buildTime());
  EXPECT_TRUE(std::regex_match(c.RunAt, kRunAt)) << c.RunAt;
}

TEST_F(EnvTest, FailedFileFallsBackToEnvironmentWithTwoLines) {
  test::TzGuard tz("XST-8");  // RunAt must be local time, not UTC
  // These two play both roles: being set, they suppress their two default lines, and their values
  // must then be replaced by the build stamp, as happens after a file load.
  env.set("GIT_HASH", "env");
  env.set("RUN_AT", "env");
  ScratchDir dir;
  // An integer under a field key is what makes loadFromToml fail, although the file exists and is
  // valid TOML. The 8080 must not leak into the record, which ends with the default port 80.
  auto path = dir.file("other.toml", "AppPort = 8080\n");
  FdCapture out(1);
  Config c = loadConfig(path);
  std::string printed = out.take();
  auto err = loadFromToml(path).error().message();
  std::string lines = path + " " + err + "\n" +
                      "unable to load config file form config.toml file, use env instead\n";
  EXPECT_THAT(printed, StartsWith(lines));
  // Two failure lines, then one line for each defaulted field: 2 + 27 - 2 = 27, as GIT_HASH and
  // RUN_AT are set.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2 + static_cast<long>(kConfigFields.size()) - 2);
  EXPECT_EQ(c.AppPort, "80");
  EXPECT_EQ(c.GitHash, buildGitHash());
  EXPECT_EQ(c.BuildTime, buildTime());
  EXPECT_TRUE(std::regex_match(c.RunAt, kRunAt)) << c.RunAt;
  // RunAt is local time: it matches the clock to within a few seconds.
  std::tm t{};
  // In a POSIX zone string the sign is reversed, so XST-8 lies eight hours ahead of UTC. A stamp
  // written in UTC would be 28800 seconds off and miss the five-second window. The tm_isdst of -1
  // leaves it to mktime to work out daylight saving.
  ASSERT_NE(strptime(c.RunAt.c_str(), "%Y-%m-%d %H:%M:%S", &t), nullptr);
  t.tm_isdst = -1;
  EXPECT_LE(std::abs(std::difftime(std::mktime(&t), std::time(nullptr))), 5.0);
}

TEST_F(EnvTest, EachLoadReadsItsSourceAnew) {
  // Nothing is kept between loads: a second load with another file gets that file's record.
  ScratchDir dir;
  auto missing = dir.path("config.toml");
  auto good = dir.file("good.toml", "AppPort = \"1\"\n");
  FdCapture out(1);
  const Config first = loadConfig(missing);
  const Config second = loadConfig(good);
  const Config third = loadConfig(missing);
  const std::string printed = out.take();
  EXPECT_EQ(first.AppPort, "80");
  EXPECT_EQ(second.AppPort, "1");
  EXPECT_EQ(third.AppPort, "80");
  const std::string fallback = missing + " failed to load config file:" + missing + " open " + missing +
                               ": no such file or directory\n"
                               "unable to load config file form config.toml file, use env instead\n" +
                               defaultLines();
  EXPECT_EQ(printed, fallback + fallback);
}

// ---- settings ----------------------------------------------------------------------------

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "]";
  return out;
}

std::string seconds(std::chrono::seconds d) { return std::to_string(d.count()) + "s"; }
std::string yesNo(bool b) { return b ? "true" : "false"; }

// Each setting as text, so one table covers them all.
const std::map<std::string, std::function<std::string(const Settings&)>> kSettings = {
    {"listenPort", [](const Settings& s) { return std::to_string(s.listenPort); }},
    {"listenAddr", [](const Settings& s) { return s.listenAddr; }},
    {"bufferSize", [](const Settings& s) { return std::to_string(s.bufferSize); }},
    {"pushInterval", [](const Settings& s) { return seconds(s.pushInterval); }},
    {"logLevel", [](const Settings& s) { return std::string(log::levelName(s.logLevel)); }},
    {"userIds", [](const Settings& s) { return join(s.userIds); }},
    {"subHostWithPort", [](const Settings& s) { return join(s.subHostWithPort); }},
    {"usageMetering", [](const Settings& s) { return yesNo(s.usageMetering); }},
    {"firstMessageMax", [](const Settings& s) { return std::to_string(s.firstMessageMax); }},
    {"headerTimeout", [](const Settings& s) { return seconds(s.headerTimeout); }},
    {"peerTimeout", [](const Settings& s) { return seconds(s.peerTimeout); }},
    {"idleTimeout", [](const Settings& s) { return seconds(s.idleTimeout); }},
    {"enableMux", [](const Settings& s) { return yesNo(s.enableMux); }},
    {"udpSessions", [](const Settings& s) { return yesNo(s.udpSessions); }},
    {"udpIdleTimeout", [](const Settings& s) { return seconds(s.udpIdleTimeout); }},
    {"muxMaxSubConnections", [](const Settings& s) { return std::to_string(s.muxMaxSubConnections); }},
    {"pingInterval", [](const Settings& s) { return seconds(s.pingInterval); }},
    {"subLinkAddresses",
     [](const Settings& s) {
       std::string out;
       for (const auto& a : s.subLinkAddresses) out += "[" + a.addrWithPort + (a.tls ? " tls]" : " plain]");
       return out;
     }},
    {"listUsersAtStart", [](const Settings& s) { return yesNo(s.listUsersAtStart); }},
    {"metricsFullUserId", [](const Settings& s) { return yesNo(s.metricsFullUserId); }},
    {"logClientAddress", [](const Settings& s) { return yesNo(s.logClientAddress); }},
    {"logJson", [](const Settings& s) { return yesNo(s.logJson); }},
    {"requestHeadsMax", [](const Settings& s) { return std::to_string(s.requestHeadsMax); }},
    {"endDroppedSessions", [](const Settings& s) { return yesNo(s.endDroppedSessions); }},
    {"enforceAvailable", [](const Settings& s) { return yesNo(s.enforceAvailable); }},
    {"maxSessionsPerUser", [](const Settings& s) { return std::to_string(s.maxSessionsPerUser); }},
    {"maxAddressesPerUser", [](const Settings& s) { return std::to_string(s.maxAddressesPerUser); }},
    {"rateLimitBytesPerSecond", [](const Settings& s) { return std::to_string(s.rateLimitBytesPerSecond); }},
    {"metricsOnAppPort", [](const Settings& s) { return yesNo(s.metricsOnAppPort); }},
};

struct SettingCase {
  std::string setting;
  std::string Config::*field;
  std::string text;
  std::string want;
  std::string line;  // expected line-log text after the prefix; empty: no line
};

const std::vector<SettingCase> kSettingCases = {
    {"listenPort", &Config::AppPort, "80", "80", ""},
    {"listenPort", &Config::AppPort, "+80", "80", ""},
    {"listenPort", &Config::AppPort, "-1", "-1", ""},
    {"listenPort", &Config::AppPort, "0", "0", ""},
    {"listenPort", &Config::AppPort, " 80", "80", R"(failed to parse port: strconv.Atoi: parsing " 80": invalid syntax)"},
    {"listenPort", &Config::AppPort, "2147483648", "80", R"(failed to parse port: strconv.Atoi: parsing "2147483648": value out of range)"},
    {"listenPort", &Config::AppPort, "0x10", "80", R"(failed to parse port: strconv.Atoi: parsing "0x10": invalid syntax)"},
    {"listenPort", &Config::AppPort, "", "80", R"(failed to parse port: strconv.Atoi: parsing "": invalid syntax)"},
    {"listenAddr", &Config::AppPort, "8080", "0.0.0.0:8080", ""},
    {"listenAddr", &Config::AppPort, "", "0.0.0.0:", R"(failed to parse port: strconv.Atoi: parsing "": invalid syntax)"},
    {"listenAddr", &Config::AppPort, " x", "0.0.0.0: x", R"(failed to parse port: strconv.Atoi: parsing " x": invalid syntax)"},
    {"bufferSize", &Config::BufferSize, "4096", "4096", ""},
    {"bufferSize", &Config::BufferSize, "1", "1", ""},
    {"bufferSize", &Config::BufferSize, "16777216", "16777216", ""},
    {"bufferSize", &Config::BufferSize, "0", "8192", "failed to parse buffer size: buffer size 0 out of range 1..16777216"},
    {"bufferSize", &Config::BufferSize, "-5", "8192", "failed to parse buffer size: buffer size -5 out of range 1..16777216"},
    {"bufferSize", &Config::BufferSize, "16777217", "8192", "failed to parse buffer size: buffer size 16777217 out of range 1..16777216"},
    {"bufferSize", &Config::BufferSize, "8k", "8192", R"(failed to parse buffer size: strconv.Atoi: parsing "8k": invalid syntax)"},
    {"pushInterval", &Config::IntervalSecond, "-7", "3600s", ""},
    {"pushInterval", &Config::IntervalSecond, "1h", "3600s", R"(failed to parse interval second: strconv.Atoi: parsing "1h": invalid syntax)"},
    {"pushInterval", &Config::IntervalSecond, "60", "60s", ""},
    {"pushInterval", &Config::IntervalSecond, "1", "1s", ""},
    {"pushInterval", &Config::IntervalSecond, "0", "3600s", ""},
    {"pushInterval", &Config::IntervalSecond, "-5", "3600s", ""},
    {"pushInterval", &Config::IntervalSecond, "soon", "3600s", R"(failed to parse interval second: strconv.Atoi: parsing "soon": invalid syntax)"},
    {"logLevel", &Config::DebugLevel, "debug", "DEBUG", ""},
    {"logLevel", &Config::DebugLevel, "Info", "INFO", ""},
    {"logLevel", &Config::DebugLevel, "warn", "WARN", ""},
    {"logLevel", &Config::DebugLevel, "ERROR", "ERROR", ""},
    {"logLevel", &Config::DebugLevel, "Warning", "ERROR", ""},
    {"logLevel", &Config::DebugLevel, " info", "ERROR", ""},
    {"logLevel", &Config::DebugLevel, "", "ERROR", ""},
    {"usageMetering", &Config::EnableDataUsageMetering, "true", "true", ""},
    {"usageMetering", &Config::EnableDataUsageMetering, "TRUE", "true", ""},
    {"usageMetering", &Config::EnableDataUsageMetering, "tRuE", "true", ""},
    {"usageMetering", &Config::EnableDataUsageMetering, " true", "false", ""},
    {"usageMetering", &Config::EnableDataUsageMetering, "1", "false", ""},
    {"usageMetering", &Config::EnableDataUsageMetering, "yes", "false", ""},
    {"usageMetering", &Config::EnableDataUsageMetering, "", "false", ""},
    // Multiplexing and UDP sessions: only "true" (any letter case) turns them on.
    {"enableMux", &Config::EnableMux, "True", "true", ""},
    {"enableMux", &Config::EnableMux, "", "false", ""},
    {"enableMux", &Config::EnableMux, "1", "false", ""},
    {"udpSessions", &Config::UdpSessions, "TRUE", "true", ""},
    {"udpSessions", &Config::UdpSessions, "on", "false", ""},
    {"udpIdleTimeout", &Config::UdpIdleTimeoutSecond, "", "60s", ""},
    {"udpIdleTimeout", &Config::UdpIdleTimeoutSecond, "5", "5s", ""},
    {"udpIdleTimeout", &Config::UdpIdleTimeoutSecond, "0", "60s", "failed to parse udp idle timeout second: udp idle timeout second 0 out of range 1..86400"},
    {"muxMaxSubConnections", &Config::MuxMaxSubConnections, "", "128", ""},
    {"muxMaxSubConnections", &Config::MuxMaxSubConnections, "2", "2", ""},
    {"muxMaxSubConnections", &Config::MuxMaxSubConnections, "4097", "128", "failed to parse mux max sub connections: mux max sub connections 4097 out of range 1..4096"},
    {"userIds", &Config::AllowUsers, "", "", ""},
    {"userIds", &Config::AllowUsers, " , ,,\t, ", "", ""},
    {"userIds", &Config::AllowUsers, " b , a,,b\n", "[b][a][b]", ""},
    {"userIds", &Config::AllowUsers, "\xC2\xA0" "a\xE3\x80\x80", "[a]", ""},  // Unicode blanks trimmed too
    {"userIds", &Config::AllowUsers, "a b", "[a b]", ""},
    {"subHostWithPort", &Config::SubAddresses, "", "", ""},
    {"subHostWithPort", &Config::SubAddresses, "https://example.com:8443", "[example.com:8443]", ""},
    {"subHostWithPort", &Config::SubAddresses, "example.com", "[example.com:443]", ""},
    {"subHostWithPort", &Config::SubAddresses, " http://a.example , ,b.example:80,", "[a.example:443][b.example:80]", ""},
    {"subHostWithPort", &Config::SubAddresses, "https://,http://", "", ""},
    {"subHostWithPort", &Config::SubAddresses, "[::1],[2001:db8::1]:8443", "[[::1]][[2001:db8::1]:8443]", ""},
    {"subHostWithPort", &Config::SubAddresses, "c.example,a.example,c.example", "[c.example:443][a.example:443][c.example:443]", ""},
    {"subHostWithPort", &Config::SubAddresses, "https://h.example/path", "[h.example/path:443]", ""},
    {"subHostWithPort", &Config::SubAddresses, "https://http://x.example", "[x.example:443]", ""},
    {"subHostWithPort", &Config::SubAddresses, "http://https://x.example", "[https://x.example]", ""},
    {"subHostWithPort", &Config::SubAddresses, "HTTPS://x.example", "[HTTPS://x.example]", ""},
    // The open-internet bounds: empty (a file without the key) is the default, 0 turns a time-out off.
    {"firstMessageMax", &Config::FirstMessageMaxBytes, "", "65536", ""},
    {"firstMessageMax", &Config::FirstMessageMaxBytes, "4096", "4096", ""},
    {"firstMessageMax", &Config::FirstMessageMaxBytes, "0", "65536", "failed to parse first message max bytes: first message max bytes 0 out of range 1..16777216"},
    {"headerTimeout", &Config::HeaderTimeoutSecond, "", "30s", ""},
    {"headerTimeout", &Config::HeaderTimeoutSecond, "0", "0s", ""},
    {"headerTimeout", &Config::HeaderTimeoutSecond, "-1", "30s", "failed to parse header timeout second: header timeout second -1 out of range 0..86400"},
    {"peerTimeout", &Config::PeerTimeoutSecond, "", "300s", ""},
    {"peerTimeout", &Config::PeerTimeoutSecond, "0", "0s", ""},
    {"peerTimeout", &Config::PeerTimeoutSecond, "5m", "300s", R"(failed to parse peer timeout second: strconv.Atoi: parsing "5m": invalid syntax)"},
    {"idleTimeout", &Config::IdleTimeoutSecond, "", "0s", ""},
    {"idleTimeout", &Config::IdleTimeoutSecond, "600", "600s", ""},
    {"pingInterval", &Config::PingIntervalSecond, "", "0s", ""},
    {"pingInterval", &Config::PingIntervalSecond, "50", "50s", ""},
    {"pingInterval", &Config::PingIntervalSecond, "90000", "0s", "failed to parse ping interval second: ping interval second 90000 out of range 0..86400"},
    // Where to listen: the port text is joined as it is, an IPv6 host in brackets.
    {"listenAddr", &Config::ListenAddress, "127.0.0.1", "127.0.0.1:80", ""},
    {"listenAddr", &Config::ListenAddress, " :: ", "[::]:80", ""},
    {"listenAddr", &Config::ListenAddress, "", "0.0.0.0:80", ""},
    // TLS in links: https:// always; no scheme (or http://) when the port is 443.
    {"subLinkAddresses", &Config::SubAddresses, "https://node.example:8443", "[node.example:8443 tls]", ""},
    {"subLinkAddresses", &Config::SubAddresses, "https://node.example:80", "[node.example:80 tls]", ""},
    {"subLinkAddresses", &Config::SubAddresses, "https://node.example", "[node.example:443 tls]", ""},
    {"subLinkAddresses", &Config::SubAddresses, "node.example:8443,node.example", "[node.example:8443 plain][node.example:443 tls]", ""},
    {"subLinkAddresses", &Config::SubAddresses, "http://node.example:443,http://node.example:80", "[node.example:443 tls][node.example:80 plain]", ""},
    {"subLinkAddresses", &Config::SubAddresses, "https://[2001:db8::1]:8443", "[[2001:db8::1]:8443 tls]", ""},
    // Switches: only "true" in any letter case, except the listing, which an empty text leaves on.
    {"listUsersAtStart", &Config::ListUsersAtStart, "", "true", ""},
    {"listUsersAtStart", &Config::ListUsersAtStart, "False", "false", ""},
    {"endDroppedSessions", &Config::EndDroppedSessions, "TRUE", "true", ""},
    {"logJson", &Config::LogFormat, " JSON ", "true", ""},
    {"logJson", &Config::LogFormat, "yaml", "false", ""},
    // Per-user bounds, in KB for the rate.
    {"rateLimitBytesPerSecond", &Config::RateLimitKBps, "8", "8192", ""},
    {"rateLimitBytesPerSecond", &Config::RateLimitKBps, "-1", "0", "failed to parse rate limit KBps: rate limit KBps -1 out of range 0..2147483647"},
    {"maxSessionsPerUser", &Config::MaxSessionsPerUser, "3", "3", ""},
    {"maxAddressesPerUser", &Config::MaxAddressesPerUser, "x", "0", R"(failed to parse max addresses per user: strconv.Atoi: parsing "x": invalid syntax)"},
    {"requestHeadsMax", &Config::RequestHeadsMaxBytes, "1000", "67108864", "failed to parse request heads max bytes: request heads max bytes 1000 out of range 65536..2147483647"},
    // The metrics listener on the public port (80 here) is refused at the start; port 0 is not.
    {"metricsOnAppPort", &Config::MetricsAddress, "127.0.0.1:80", "true", ""},
    {"metricsOnAppPort", &Config::MetricsAddress, "127.0.0.1:0", "false", ""},
    {"metricsOnAppPort", &Config::MetricsAddress, "127.0.0.1:9100", "false", ""},
    {"metricsOnAppPort", &Config::MetricsAddress, "", "false", ""},
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedOutput = log::output();
    log::setOutput(2);
    log::setDetailedPrefix(false);
  }
  void TearDown() override { log::setOutput(savedOutput); }
  int savedOutput = 2;
};

// A configuration every setting of which is usable, so that each case's line is its own.
Config usableConfig() {
  Config c;
  c.AppPort = "80";
  c.IntervalSecond = "3600";
  c.BufferSize = "8192";
  return c;
}

TEST_F(SettingsTest, ValuesAndFallbackLinesWrittenOnce) {
  const std::regex oneLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n$)");
  for (const auto& c : kSettingCases) {
    SCOPED_TRACE(c.setting + "(\"" + c.text + "\")");
    Config cfg = usableConfig();
    cfg.*(c.field) = c.text;
    Settings s;
    {
      FdCapture err(2);
      s = makeSettings(cfg);
      EXPECT_EQ(err.take(), "") << "making the settings writes nothing itself";
    }
    EXPECT_EQ(kSettings.at(c.setting)(s), c.want);
    EXPECT_EQ(s.text.*(c.field), c.text) << "the text stays as loaded";
    std::string lines;
    {
      FdCapture err(2);
      logSettingLines(s);
      lines = err.take();
    }
    if (c.line.empty()) {
      EXPECT_EQ(lines, "");
    } else {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines, m, oneLine)) << lines;
      EXPECT_EQ(m[1].str(), c.line);
    }
  }
}

TEST_F(SettingsTest, FallbackLinesInFieldOrder) {
  Config cfg = usableConfig();
  cfg.AppPort = "x";
  cfg.IntervalSecond = "soon";
  cfg.BufferSize = "0";
  cfg.PingIntervalSecond = "90000";
  cfg.RateLimitKBps = "-1";
  const Settings s = makeSettings(cfg);
  std::vector<std::string> texts;
  for (const auto& l : s.lines) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"(failed to parse port: strconv.Atoi: parsing "x": invalid syntax)",
                       R"(failed to parse interval second: strconv.Atoi: parsing "soon": invalid syntax)",
                       "failed to parse buffer size: buffer size 0 out of range 1..16777216",
                       "failed to parse ping interval second: ping interval second 90000 out of range 0..86400",
                       "failed to parse rate limit KBps: rate limit KBps -1 out of range 0..2147483647",
                   }));
  // Each line is written from ferry's configuration source, as the line log shows it.
  for (const auto& l : s.lines) EXPECT_TRUE(std::string_view(l.where.file).ends_with("config.cpp")) << l.where.file;
  // The values the node runs with are the fallbacks, however often they are read.
  EXPECT_EQ(s.listenPort, 80);
  EXPECT_EQ(s.pushInterval, std::chrono::seconds(3600));
  EXPECT_EQ(s.bufferSize, 8192);
  EXPECT_EQ(s.pingInterval, std::chrono::seconds(0));
  EXPECT_EQ(s.rateLimitBytesPerSecond, 0);
}

}  // namespace
}  // namespace ferry
