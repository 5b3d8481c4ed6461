// The node report push against a real registration service on loopback: the request on the
// wire, the answers and what they do to the registry, the budget, TLS, and the push loop.
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "support/capture.hpp"
#include "support/http_get.hpp"
#include "support/pki.hpp"
#include "support/registration_service.hpp"
#include "support/test_node.hpp"

namespace ferry {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::RegistrationService;
using test::TestNode;
using Traffic = std::map<std::string, std::int64_t>;

// The test CA is made before any test runs: SSL_CERT_FILE points the client's trust store at
// it before the client's first context is made.
class TestCa : public ::testing::Environment {
 public:
  void SetUp() override { test::TestPki::get(); }

  static RegistrationService::TlsFiles files(const std::string& leaf) {
    const auto& pki = test::TestPki::get();
    if (leaf == "other") return {pki.otherCert, pki.otherKey};
    return {pki.hostCert, pki.hostKey};
  }
};
[[maybe_unused]] auto* const kTestCa = ::testing::AddGlobalTestEnvironment(new TestCa);

const std::string kToken = "node-7f3a secret&<token>";

Config pushConfig(const std::string& url, const std::string& users = "cfg-user") {
  Config c = test::makeConfig(users);
  c.RegisterUrl = url;
  c.RegisterToken = kToken;
  c.GitHash = "abc123";
  c.BuildTime = "2024-05-01";
  return c;
}

AppTimings withPushTimeout(std::chrono::milliseconds budget) {
  AppTimings t = TestNode::shortTimings();
  t.pushTimeout = budget;
  return t;
}

// Replaces the running-task count, which no test can predict, by N.
std::string maskGoroutine(const std::string& body, std::int64_t* count) {
  static const std::regex re("\"goroutine\":([0-9]+),");
  std::smatch m;
  if (std::regex_search(body, m, re)) *count = std::stoll(m[1]);
  return std::regex_replace(body, re, "\"goroutine\":N,");
}

TEST(PushRequest, MethodPathHeadersAndBodyAreExact) {
  for (const std::string& token : {kToken, std::string()}) {
    SCOPED_TRACE("token=" + token);
    RegistrationService service;
    Config cfg = pushConfig(service.url(), "zz-user, a&b");
    cfg.RegisterToken = token;
    cfg.SubAddresses = "127.0.0.1:443, [::1]:8443";
    cfg.GitHash = "g<1>";
    cfg.BuildTime = "2024 & co";
    TestNode node(cfg);
    node.app().userUsedTrafficKb.addKb("zz-user", 3);
    node.app().userUsedTrafficKb.addKb("q\"\\\x01\xc3\xa9<", 2);  // a key from an earlier answer
    node.app().userUsedTrafficKb.addKb("bad\xff", 1);             // not UTF-8
    LogCapture logs(log::Level::Debug);
    node.app().PushNode();

    const auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/node");
    EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.values("Authorization"), std::vector<std::string>{token});
    EXPECT_EQ(r.values("Content-Length"), std::vector<std::string>{std::to_string(r.body.size())});
    EXPECT_TRUE(r.values("Transfer-Encoding").empty());

    std::int64_t tasks = 0;
    const std::string host = osHostname().value();
    EXPECT_EQ(maskGoroutine(r.body, &tasks),
              "{\"traffic\":{\"a\\u0026b\":0,\"bad\\ufffd\":1,\"q\\\"\\\\\\u0001\xc3\xa9\\u003c\":2,"
              "\"zz-user\":3},\"hostname\":\"" +
                  host +
                  "\",\"sub_addresses\":[\"127.0.0.1:443\",\"[::1]:8443\"],\"goroutine\":N,"
                  "\"version_info\":\"g\\u003c1\\u003e -\\u003e 2024 \\u0026 co\"}\n");
    EXPECT_GE(tasks, 1);
    EXPECT_EQ(logs.count("Error"), 0u) << logs.text();
  }
}

TEST(PushRequest, EmptyRegistryAndNoAddressesGiveEmptyObjectAndArray) {
  RegistrationService service;
  TestNode node(pushConfig(service.url(), ""));
  node.app().PushNode();
  const auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::int64_t tasks = 0;
  EXPECT_EQ(maskGoroutine(reqs[0].body, &tasks),
            "{\"traffic\":{},\"hostname\":\"" + osHostname().value() +
                "\",\"sub_addresses\":[],\"goroutine\":N,\"version_info\":\"abc123 -\\u003e 2024-05-01\"}\n");
}

// Before the push the registry holds the configured user at 5 and a user admitted earlier at 3.
TEST(PushAnswer, DecodesStrictlyAndRebuildsTheRegistry) {
  const Traffic before{{"cfg-user", 5}, {"old-user", 3}};
  struct Case {
    int status;
    std::string body;
    std::optional<Traffic> after;  // empty: a decoding failure, the registry stays as it was
  };
  const Traffic cfgOnly{{"cfg-user", 0}};
  const Case cases[] = {
      {200, "{}", cfgOnly},
      {500, "{}", cfgOnly},
      {200, "null", cfgOnly},
      {200, " {\"a\":null}", Traffic{{"a", 0}, {"cfg-user", 0}}},
      {200, "{\"a\":1} trailing", Traffic{{"a", 0}, {"cfg-user", 0}}},
      {200, "{\"a\":1}{\"b\":2}", Traffic{{"a", 0}, {"cfg-user", 0}}},
      {200, "{\"old-user\":-5,\"B\":9223372036854775807,\"c\":-9223372036854775808,\"cfg-user\":0}",
       Traffic{{"B", 0}, {"c", 0}, {"cfg-user", 0}, {"old-user", 0}}},
      {200, "", std::nullopt},
      {200, "  \n", std::nullopt},
      {200, "not json", std::nullopt},
      {200, "[1]", std::nullopt},
      {200, "\"x\"", std::nullopt},
      {200, "true", std::nullopt},
      {200, "{\"a\":1.5}", std::nullopt},
      {200, "{\"a\":1.0}", std::nullopt},
      {200, "{\"a\":1e3}", std::nullopt},
      {200, "{\"a\":\"1\"}", std::nullopt},
      {200, "{\"a\":{}}", std::nullopt},
      {200, "{\"a\":9223372036854775808}", std::nullopt},
      {200, "{\"a\":-9223372036854775809}", std::nullopt},
      {200, "{\"a\":1", std::nullopt},
      {200, "{\"a\":1}" + std::string((16u << 20) + 1, ' '), std::nullopt},  // over 16 MiB
  };
  RegistrationService service;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 80));
    service.reply(c.status, c.body);
    // Every case is answered at once; the budget only has to hold the 16 MiB body in a slow
    // (sanitizer) build.
    TestNode node(pushConfig(service.url()), withPushTimeout(10s));
    node.app().userUsedTrafficKb.addKb("cfg-user", 5);
    node.app().userUsedTrafficKb.addKb("old-user", 3);
    LogCapture logs(log::Level::Debug);
    node.app().PushNode();
    EXPECT_EQ(node.app().userUsedTrafficKb.snapshot(), c.after.value_or(before));
    EXPECT_EQ(logs.count("Error decoding response: "), c.after ? 0u : 1u) << logs.text();
    EXPECT_EQ(logs.count("Error"), c.after ? 0u : 1u) << logs.text();
    EXPECT_EQ(logs.count(kToken), 0u);
  }
}

TEST(PushAnswer, EachAnsweredUserIsLoggedAtDebugWithItsAmount) {
  RegistrationService service;
  service.reply(200, "{\"a\":-5,\"b\":null,\"c\":42,\"9f8e7d6c-5b4a-4321-8fed-cba987654321\":7}");
  TestNode node(pushConfig(service.url()));
  LogCapture logs(log::Level::Debug);
  node.app().PushNode();
  EXPECT_EQ(logs.count("DEBUG user available traffic uid=a available=-5\n"), 1u) << logs.text();
  EXPECT_EQ(logs.count("DEBUG user available traffic uid=b available=0\n"), 1u);
  EXPECT_EQ(logs.count("DEBUG user available traffic uid=c available=42\n"), 1u);
  // A whole user ID is shortened as in the session records.
  EXPECT_EQ(logs.count("DEBUG user available traffic uid=9f8e7d6c available=7\n"), 1u);
  EXPECT_EQ(logs.count("9f8e7d6c-5b4a"), 0u);
  EXPECT_EQ(logs.count("user available traffic"), 4u);
}

TEST(PushFailure, NoAnswerBadAddressOrStalledBodyLeaveTheRegistryAlone) {
  constexpr auto kBudget = 300ms;
  struct Case {
    std::string name;
    std::function<void(RegistrationService&)> arrange;  // empty: no service reached
    std::string url;                                    // empty: the service's
    std::string logged;
  };
  const Case cases[] = {
      {"no answer head", [](RegistrationService& s) { s.silent(); }, "", "Error registering: "},
      // What has arrived is a whole value: only the unfinished body makes this a failure.
      {"body still arriving", [](RegistrationService& s) { s.stallBody("{\"a\":1} ", 100); }, "",
       "Error decoding response: "},
      {"scheme", nullptr, "ftp://127.0.0.1/api/node", "Error registering: "},
      {"not a URL", nullptr, "http://[::1/api/node", "Error registering: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationService service;
    if (c.arrange) c.arrange(service);
    TestNode node(pushConfig(c.url.empty() ? service.url() : c.url), withPushTimeout(kBudget));
    node.app().userUsedTrafficKb.addKb("cfg-user", 5);
    LogCapture logs(log::Level::Debug);
    const auto start = std::chrono::steady_clock::now();
    node.app().PushNode();
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.arrange) {
      EXPECT_GE(took, kBudget);
      EXPECT_LT(took, kBudget + 2s);
      EXPECT_EQ(service.requests().size(), 1u);
    }
    EXPECT_EQ(node.app().userUsedTrafficKb.snapshot(), (Traffic{{"cfg-user", 5}}));
    EXPECT_EQ(logs.count(c.logged), 1u) << logs.text();
    EXPECT_EQ(logs.count("Error"), 1u) << logs.text();
    EXPECT_EQ(logs.count("secret"), 0u) << logs.text();
  }
}

TEST(PushTraffic, SessionsEndingDuringAPushGoIntoTheNextReport) {
  RegistrationService service;
  TestNode node(pushConfig(service.url(), "cfg-user"));
  App& app = node.app();
  app.trafficInc("cfg-user", 5 * 1024, 0);
  // Sessions end while the service holds the answer: after the snapshot, before the rebuild.
  service.beforeAnswer([&app] {
    app.trafficInc("cfg-user", 7 * 1024 + 1023, 0);
    // A user the answer does not name: the traffic is reported next time, the user not admitted.
    app.trafficInc("svc-user", 2 * 1024, 0);
  });
  service.reply(200, "{}");
  app.PushNode();
  EXPECT_EQ(app.userUsedTrafficKb.snapshot(), (Traffic{{"cfg-user", 7}, {"svc-user", 2}}));
  EXPECT_TRUE(app.IsUserNotAllowed("svc-user"));

  service.beforeAnswer(nullptr);
  app.PushNode();
  const auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find("\"traffic\":{\"cfg-user\":5},"), std::string::npos) << reqs[0].body;
  EXPECT_NE(reqs[1].body.find("\"traffic\":{\"cfg-user\":7,\"svc-user\":2},"), std::string::npos) << reqs[1].body;
  EXPECT_EQ(app.userUsedTrafficKb.snapshot(), (Traffic{{"cfg-user", 0}}));
}

TEST(PushTraffic, StatusPageTotalDropsToWhatCameAfterTheSnapshot) {
  RegistrationService service;
  TestNode node(pushConfig(service.url(), "cfg-user,other"));
  App& app = node.app();
  app.trafficInc("cfg-user", 5 * 1024, 0);
  app.trafficInc("other", 4 * 1024, 0);
  const std::regex total("Used Traffic:    ([0-9]+) KB$");
  std::smatch m;
  std::string page = test::httpGet(node.port(), "/").body();
  ASSERT_TRUE(std::regex_search(page, m, total)) << page;
  EXPECT_EQ(m[1], "9");

  service.beforeAnswer([&app] { app.trafficInc("other", 2 * 1024, 0); });
  service.reply(200, "{}");
  app.PushNode();
  page = test::httpGet(node.port(), "/").body();
  ASSERT_TRUE(std::regex_search(page, m, total)) << page;
  EXPECT_EQ(m[1], "2");
}

TEST(PushAdmission, TheAnswerDecidesWhichUsersBesideTheConfiguredOnesAreAdmitted) {
  RegistrationService service;
  TestNode node(pushConfig(service.url(), "cfg-user"));
  App& app = node.app();
  EXPECT_TRUE(app.IsUserNotAllowed("svc-user"));

  // Each answer in turn, and the users admitted and refused after it.
  struct Step {
    int status;
    std::string body;
    std::vector<std::string> admitted, refused;
  };
  const Step steps[] = {
      {200, "{\"svc-user\":10,\"UPPER\":1}", {"svc-user", "UPPER", "cfg-user"}, {"upper"}},
      {500, "null", {"cfg-user"}, {"svc-user", "UPPER"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.body);
    service.reply(step.status, step.body);
    app.PushNode();
    for (const std::string& u : step.admitted) EXPECT_FALSE(app.IsUserNotAllowed(u)) << u;
    for (const std::string& u : step.refused) EXPECT_TRUE(app.IsUserNotAllowed(u)) << u;
  }

  // A session of the dropped user that was still running ends: it is charged, but the user
  // stays out (no sessions, no subscription page) until an answer names them again.
  app.trafficInc("svc-user", 3 * 1024, 0);
  EXPECT_TRUE(app.IsUserNotAllowed("svc-user"));
  EXPECT_EQ(test::httpGet(node.port(), "/sub/svc-user").result_int(), 401);
  service.reply(200, "{\"svc-user\":10}");
  app.PushNode();
  EXPECT_NE(service.requests().back().body.find("\"svc-user\":3"), std::string::npos);
  EXPECT_FALSE(app.IsUserNotAllowed("svc-user"));
}

// subscription-userinfo over a node's life: upload and download count from the first report on
// (a report does not reset them), and an answer's amount above 0 makes total what the user had
// used when that answer came plus the amount; both come back after a restart from the state file.
TEST(PushSubscription, UsageCountsFromTheFirstReportAndTotalIsUsedPlusTheAmount) {
  test::ScratchDir dir;
  RegistrationService service;
  Config cfg = pushConfig(service.url(), "cfg-user");
  cfg.StateFile = dir.path("state.json");
  auto info = [](TestNode& node) {
    return std::string(test::httpGet(node.port(), "/sub/cfg-user")["subscription-userinfo"]);
  };
  struct Step {
    const char* name;
    std::int64_t up, down;   // added before the push
    std::int64_t duringUp;   // added while the service holds its answer
    int status;
    std::string answer;
    std::string want;
  };
  const Step steps[] = {
      {"an amount: used + 100 KB", 3000, 5000, 0, 200, "{\"cfg-user\":100}",
       "upload=3000; download=5000; total=110400; expire=0"},
      {"an amount of 0: no total", 1000, 0, 0, 200, "{\"cfg-user\":0}",
       "upload=4000; download=5000; total=0; expire=0"},
      {"a negative amount: no total", 0, 0, 0, 200, "{\"cfg-user\":-5}", "upload=4000; download=5000; total=0; expire=0"},
      {"bytes during the answer count as used", 0, 2000, 500, 200, "{\"cfg-user\":10}",
       "upload=4500; download=7000; total=21740; expire=0"},
      {"a failed report changes no total", 100, 0, 0, 500, "oops", "upload=4600; download=7000; total=21740; expire=0"},
      {"the report sent again, the user left out", 0, 0, 0, 200, "{\"other\":5}",
       "upload=4600; download=7000; total=0; expire=0"},
      {"an amount again", 0, 24, 0, 200, "{\"cfg-user\":1}", "upload=4600; download=7024; total=12648; expire=0"},
  };
  {
    TestNode node(cfg);
    App& app = node.app();
    EXPECT_EQ(info(node), "upload=0; download=0; total=0; expire=0");
    for (const Step& st : steps) {
      SCOPED_TRACE(st.name);
      app.trafficInc("cfg-user", st.up, st.down);
      const std::int64_t during = st.duringUp;
      service.beforeAnswer([&app, during] {
        if (during) app.trafficInc("cfg-user", during, 0);
      });
      service.reply(st.status, st.answer);
      app.PushNode();
      EXPECT_EQ(info(node), st.want);
    }
    service.beforeAnswer(nullptr);
  }
  // The stop's final report took the rest; a new run shows the same.
  service.down();
  TestNode again(cfg);
  EXPECT_EQ(info(again), "upload=4600; download=7024; total=12648; expire=0");
}

TEST(PushTls, VerifiesTheServiceCertificateAgainstTheTrustStore) {
  {
    RegistrationService service(TestCa::files("loopback"));
    service.reply(200, "{\"svc-user\":1}");
    TestNode node(pushConfig(service.url()));
    LogCapture logs(log::Level::Debug);
    node.app().PushNode();
    EXPECT_EQ(logs.count("Error"), 0u) << logs.text();
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].values("Authorization"), std::vector<std::string>{kToken});
    EXPECT_FALSE(node.app().IsUserNotAllowed("svc-user"));
  }
  {
    RegistrationService service(TestCa::files("other"));  // names other.example, not 127.0.0.1
    service.reply(200, "{\"svc-user\":1}");
    TestNode node(pushConfig(service.url()));
    LogCapture logs(log::Level::Debug);
    node.app().PushNode();
    EXPECT_EQ(logs.count("Error registering: "), 1u) << logs.text();
    EXPECT_EQ(logs.count("secret"), 0u) << logs.text();
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(node.app().IsUserNotAllowed("svc-user"));
  }
}

TEST(PushLoop, StopSignalIsHandedBackAndFollowedByOneFinalPush) {
  RegistrationService service;
  TestNode node(pushConfig(service.url()));
  StopQueue& stop = *node.app().exitSignal;
  ASSERT_TRUE(stop.tryPut(SIGINT));
  // The loop puts the signal back, so the entry still gets it.
  auto taken = stop.channel().async_receive(asio::use_future);
  ASSERT_EQ(taken.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(taken.get(), SIGINT);
  // A further signal stays in the queue and starts no push; nor does the loop push before the
  // entry has ended the sessions and asks for the final push.
  ASSERT_TRUE(stop.tryPut(SIGINT));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(stop.tryPut(SIGINT));  // still full
  node.app().FinishPush(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(PushLoop, PushesEachPeriodAndHearsASignalThatComesDuringAPush) {
  RegistrationService service;
  Config cfg = pushConfig(service.url());
  cfg.IntervalSecond = "1";
  const auto start = std::chrono::steady_clock::now();
  TestNode node(cfg);
  StopQueue& stop = *node.app().exitSignal;
  ASSERT_TRUE(service.waitForRequests(1, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);  // not at once: the entry pushes first
  // The interrupt arrives while the second periodic push waits for its answer; the loop hands
  // it back, and makes its final push as soon as the entry asks, well before the next tick.
  // Once only: the final push may reach the service before the hook is taken away again.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  service.beforeAnswer([&stop, sent] {
    if (!sent->exchange(true)) {
      EXPECT_TRUE(stop.tryPut(SIGINT));
    }
  });
  ASSERT_TRUE(service.waitForRequests(2, 3s));
  service.beforeAnswer(nullptr);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stop.tryPut(SIGINT));  // handed back: the queue is full again
  node.app().FinishPush(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(service.waitForRequests(3, 500ms));
}

TEST(PushLoop, StandaloneSendsNothingAndSaysSoOnce) {
  LogCapture logs(log::Level::Debug);
  TestNode node(test::makeConfig("cfg-user"));
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (logs.count("Register url is empty") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  node.app().trafficInc("cfg-user", 3 * 1024, 0);
  node.app().PushNode();
  EXPECT_EQ(logs.count("Register url is empty, skip register, runs in standalone mode\n"), 1u) << logs.text();
  EXPECT_EQ(logs.count("Error"), 0u) << logs.text();
  EXPECT_EQ(node.app().userUsedTrafficKb.snapshot(), (Traffic{{"cfg-user", 3}}));
}

}  // namespace
}  // namespace ferry
