// Each node runs with the settings it was made with: two in one process keep to their own, and a
// value that cannot be used is told once, when the settings are made, however often the node
// then reads the setting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/capture.hpp"
#include "support/http_get.hpp"
#include "support/net.hpp"
#include "support/test_node.hpp"

namespace ferry {
namespace {

using namespace std::chrono_literals;
using test::httpGet;
using test::TestNode;

const std::string kUserA = "5d2b7c1e-8a4f-4e6b-9c3d-7f1a2b3c4d5e";
const std::string kUserB = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

TEST(AppSettings, TwoNodesInOneProcessEachKeepTheirOwn) {
  Config a = test::makeConfig(kUserA);
  a.SubAddresses = "a.example:8080";
  a.BufferSize = "4096";
  Config b = test::makeConfig(kUserB);
  b.SubAddresses = "https://b.example";
  b.SubName = "bee";
  b.BufferSize = "16384";
  TestNode na(a);
  TestNode nb(b);

  // Each admits its own user only, and hands out links to its own address.
  struct Case {
    TestNode& node;
    std::string user;
    int status;
    std::string link;  // what the page holds, when it answers 200
  };
  const Case cases[] = {
      {na, kUserA, 200, "vless://" + kUserA + "@a.example:8080?"},
      {na, kUserB, 401, ""},
      {nb, kUserB, 200, "vless://" + kUserB + "@b.example:443?"},
      {nb, kUserA, 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " on " + std::to_string(c.node.port()));
    const test::PageResponse page = httpGet(c.node.port(), "/sub/" + c.user);
    EXPECT_EQ(page.result_int(), c.status);
    if (c.status != 200) continue;
    EXPECT_NE(page.body().find(c.link), std::string::npos) << page.body();
  }
  EXPECT_NE(httpGet(nb.port(), "/sub/" + kUserB).body().find("security=tls&type=ws#bee"), std::string::npos);
  EXPECT_EQ(httpGet(na.port(), "/sub/" + kUserA).body().find("#bee"), std::string::npos);
  EXPECT_EQ(na.app().bufferPool.bufferSize(), 4096u);
  EXPECT_EQ(nb.app().bufferPool.bufferSize(), 16384u);
}

TEST(AppSettings, AnUnusableValueIsToldOnceHoweverOftenItIsRead) {
  const Config c = test::makeConfig(
      kUserA, {{&Config::AppPort, "x"},  // read by every start-up listing (the node listens where the test says)
               {&Config::IntervalSecond, "soon"},  // read by the push loop and by every retry after a failed push
               {&Config::RegisterUrl, "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/api/node"}});
  test::LogCapture log;
  {
    test::FdCapture listing(1);
    TestNode node(c);
    node.app().PrintVLESSConnectionURLS();
    node.app().PrintVLESSConnectionURLS();
    node.app().PushNode();
    for (std::size_t pushes = 2; pushes <= 4; ++pushes) {
      node.app().PushNow();
      for (int i = 0; i < 500 && log.count("Error registering:") < pushes; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(log.count("Error registering:"), pushes) << log.text();
    }
  }
  EXPECT_EQ(log.count(R"(failed to parse port: strconv.Atoi: parsing "x": invalid syntax)"), 1u) << log.text();
  EXPECT_EQ(log.count(R"(failed to parse interval second: strconv.Atoi: parsing "soon": invalid syntax)"), 1u)
      << log.text();
}

}  // namespace
}  // namespace ferry
