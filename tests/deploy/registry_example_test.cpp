// docs/registry.md's example service (scripts/registry-example.py) against the built node: the
// token, a report whose answer is lost and that comes again with its ID (taken once), the answer's
// users admitted, and a session's traffic reaching the service once, by the KB rule.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <regex>
#include <set>

#include "e2e/node.hpp"
#include "support/http_get.hpp"
#include "support/loop.hpp"
#include "support/raw_ws.hpp"

namespace ferry::test {
namespace {

using namespace std::chrono_literals;

const std::string kSecond = "5d2b7c1e-8a4f-4e6b-9c3d-7f1a2b3c4d5e";
const std::string kUsedUp = "0a1b2c3d-8a4f-4e6b-9c3d-7f1a2b3c4d5e";

class RegistryExample : public NodeProcessTest {};

TEST_F(RegistryExample, TakesEachReportOnceAndAdmitsItsUsers) {
  const std::string script = std::string(FERRY_SOURCE_DIR) + "/scripts/registry-example.py";
  Process service({"/usr/bin/python3", script, "--listen", "127.0.0.1:0", "--token", "s3cret", "--user",
                   kSecond + "=1000000", "--user", kUsedUp + "=0", "--lose-answers", "1"},
                  {"PATH=/usr/bin:/bin"}, dir_.string());
  ASSERT_TRUE(service.waitFor("\n", 10s)) << service.err();
  std::smatch m;
  const std::string first = service.out();
  ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) << first;
  const auto servicePort = static_cast<unsigned short>(std::stoi(m[1]));

  const unsigned short port = freePort();
  auto node = start({"-config", writeConfig(port, "RegisterToken = \"s3cret\"\n",
                                            fmt::format("http://127.0.0.1:{}/api/node", servicePort))});
  // The start-up report is taken but its answer lost; 5 s on it comes again with its ID, is
  // dropped, and its answer admits the service's users.
  ASSERT_TRUE(service.waitFor("duplicate ", 15s)) << service.out() << node->out();
  ASSERT_TRUE(eventually([&] { return httpGet(port, "/sub/" + kSecond).result_int() == 200; }, 15s, 20ms))
      << node->out();
  EXPECT_EQ(httpGet(port, "/sub/" + kUsedUp).result_int(), 401);

  // One session of the service's user: the header and 300 bytes up, 50 000 bytes down.
  Loop loop;
  constexpr std::uint64_t kDown = 50000;
  TcpTarget target(loop, TcpTarget::Mode::Source, kDown);
  std::size_t moved = 0;
  {
    asio::io_context ioc;
    auto s = connectTo(ioc, port);
    ASSERT_TRUE(s);
    setReadTimeout(*s, 5s);
    ASSERT_NE(wsUpgrade(*s, "/wsv/" + kSecond).find("101"), std::string::npos);
    std::vector<std::uint8_t> msg = vlessHeader(kSecond, target.port());
    msg.insert(msg.end(), 300, 'u');
    sendFrame(*s, 2, msg);
    moved = msg.size();
    std::size_t down = 0;
    while (auto f = readFrame(*s)) {
      if (f->opcode == 8) break;
      down += f->payload.size();
    }
    ASSERT_EQ(down, 2 + kDown);
    moved += kDown;
  }
  node->signal(SIGINT);
  ASSERT_EQ(node->wait(20s), 0) << node->out();

  const PageResponse totals = httpGet(servicePort, "/totals");
  ASSERT_EQ(totals.result_int(), 200);
  const boost::json::value v = boost::json::parse(totals.body());
  EXPECT_EQ(v.at(kSecond).as_int64(), static_cast<std::int64_t>(moved / 1024)) << totals.body();
  EXPECT_EQ(v.at(kE2eUser).as_int64(), 0) << totals.body();

  // Every report taken has an ID of its own, and the one sent twice was taken once.
  std::set<std::string> ids;
  const std::string log = service.out();
  const std::regex reportLine(R"(\nreport (\S+) from )");
  for (std::sregex_iterator it(log.begin(), log.end(), reportLine), end; it != end; ++it) {
    EXPECT_TRUE(ids.insert((*it)[1]).second) << "report " << (*it)[1] << " taken twice:\n" << log;
  }
  EXPECT_GE(ids.size(), 2u) << log;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\nduplicate (\S+) from )")));
  EXPECT_TRUE(ids.contains(m[1])) << log;
}

}  // namespace
}  // namespace ferry::test
