// The operator-facing additions of a node, in process over loopback: the subscription in both
// forms with the headers apps read (traffic split by direction from a real session), and pings
// on quiet sessions through a hand-written WebSocket client.
#include <gtest/gtest.h>
#include <poll.h>

#include <sys/wait.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/base64url.hpp"
#include "support/capture.hpp"
#include "support/http_get.hpp"
#include "server/links.hpp"
#include "session/harness.hpp"
#include "support/raw_ws.hpp"
#include "support/test_node.hpp"

namespace ferry::test {
namespace {

const std::string kUser = "5d2b7c1e-8a4f-4e6b-9c3d-7f1a2b3c4d5e";

std::unique_ptr<tcp::socket> rawConnect(asio::io_context& ioc, unsigned short port) {
  auto s = std::make_unique<tcp::socket>(ioc);
  s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  setReadTimeout(*s, 5s);
  return s;
}

// Whether the node sends something within `limit` (a blocking read would wait for ever).
bool readableWithin(tcp::socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Reads frames until the node's close; returns the binary payload bytes (the two-byte response
// header included) and answers nothing.
std::size_t readUntilClose(tcp::socket& s) {
  std::size_t n = 0;
  while (auto f = readFrame(s)) {
    if (f->opcode == 8) break;
    if (f->opcode == 2 || f->opcode == 0) n += f->payload.size();
  }
  return n;
}

TEST(Subscription, FormsAndHeadersWithTrafficByDirection) {
  Config cfg = makeConfig(kUser);
  cfg.SubAddresses = "https://node.example:8443,203.0.113.7:80";
  TestNode node(cfg);
  Loop loop;
  constexpr std::uint64_t kDown = 50000;
  TcpTarget target(loop, TcpTarget::Mode::Source, kDown);

  // One session: the header and 300 bytes up in the first message, 50000 bytes down.
  asio::io_context ioc;
  auto s = rawConnect(ioc, node.port());
  ASSERT_NE(wsUpgrade(*s, "/wsv/" + kUser).find("101"), std::string::npos);
  std::vector<std::uint8_t> first = vlessHeader(kUser, target.port());
  const std::size_t headerLen = first.size();
  first.insert(first.end(), 300, 'u');
  sendFrame(*s, 2, first);
  EXPECT_EQ(readUntilClose(*s), 2 + kDown);
  s.reset();

  const std::string wantInfo = fmt::format("upload={}; download={}; total=0; expire=0", headerLen + 300, kDown);
  std::string info;
  for (int i = 0; i < 200 && info != wantInfo; ++i) {
    info = std::string(httpGet(node.port(), "/sub/" + kUser)["subscription-userinfo"]);
    if (info != wantInfo) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(info, wantInfo);

  const std::vector<std::string> links = shareLinks(makeSettings(cfg), kUser);
  ASSERT_EQ(links.size(), 2u);
  struct Form {
    std::string target, body;
  };
  const std::vector<Form> forms = {
      {"/sub/" + kUser, fmt::format("{}\n\n{}\n\nVLESS Subscription URL:\n\n{}\n\n{}", cfg.GitHash, cfg.BuildTime,
                                    links[0], links[1])},
      {"/sub/" + kUser + "?format=base64", base64Std(links[0] + "\n" + links[1])},
      {"/sub/" + kUser + "?x=1&format=base64", base64Std(links[0] + "\n" + links[1])},
      {"/sub/" + kUser + "?format=plain", fmt::format("{}\n\n{}\n\nVLESS Subscription URL:\n\n{}\n\n{}", cfg.GitHash,
                                                      cfg.BuildTime, links[0], links[1])},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.target);
    PageResponse res = httpGet(node.port(), f.target);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), f.body);
    EXPECT_EQ(res["subscription-userinfo"], wantInfo);
    EXPECT_EQ(res["profile-update-interval"], "12");
    // The app imports the base64 form; a browser shows the plain page instead of saving it.
    const bool base64 = f.target.find("format=base64") != std::string::npos;
    EXPECT_EQ(res["content-disposition"], base64 ? "attachment; filename=\"ferry\"" : "inline; filename=\"ferry\"");
    EXPECT_EQ(res["content-type"], "text/plain; charset=utf-8");
  }
  // The links themselves: the https:// address kept TLS on its own port.
  EXPECT_NE(links[0].find("@node.example:8443?"), std::string::npos);
  EXPECT_NE(links[0].find("&security=tls&"), std::string::npos);

  // A user the node does not admit still gets the plain 401, in either form, without the headers.
  for (const std::string t : {"/sub/nobody", "/sub/nobody?format=base64"}) {
    PageResponse res = httpGet(node.port(), t);
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), "Unauthorized\n");
    EXPECT_EQ(res.count("subscription-userinfo"), 0u);
  }
}

// A quiet session gets a ping every interval and carries data as before; without the setting
// nothing is sent on a quiet session.
TEST(QuietSessionPing, PingsWhileQuietAndDataStillFlows) {
  struct Case {
    std::string setting;
    bool pings;
  };
  for (const Case& c : {Case{"1", true}, Case{"", false}}) {
    SCOPED_TRACE("PingIntervalSecond=" + c.setting);
    TestNode node(makeConfig(kUser, {{&Config::PingIntervalSecond, c.setting}}));
    Loop loop;
    TcpTarget echo(loop, TcpTarget::Mode::Echo);
    asio::io_context ioc;
    auto s = rawConnect(ioc, node.port());
    ASSERT_NE(wsUpgrade(*s, "/wsv/" + kUser).find("101"), std::string::npos);
    std::vector<std::uint8_t> first = vlessHeader(kUser, echo.port());
    first.insert(first.end(), {'h', 'i'});
    sendFrame(*s, 2, first);
    auto reply = readFrame(*s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, (std::vector<std::uint8_t>{0, 0, 'h', 'i'}));

    // Quiet for 2.6 s: pings after about 1 s and 2 s, each answered with its payload.
    const auto end = std::chrono::steady_clock::now() + 2600ms;
    int pings = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readableWithin(*s, left)) break;
      auto f = readFrame(*s);
      ASSERT_TRUE(f);
      ASSERT_EQ(f->opcode, 9) << "only pings on a quiet session";
      ++pings;
      sendFrame(*s, 10, f->payload);
    }
    if (c.pings) {
      EXPECT_GE(pings, 2);
      EXPECT_LE(pings, 3);
    } else {
      EXPECT_EQ(pings, 0);
    }

    // Data after the pings still goes both ways, byte for byte.
    const std::vector<std::uint8_t> more(70000, 'x');
    sendFrame(*s, 2, more);
    std::size_t got = 0;
    while (got < more.size()) {
      auto f = readFrame(*s);
      ASSERT_TRUE(f);
      if (f->opcode == 9) continue;
      ASSERT_EQ(f->opcode, 2);
      for (auto b : f->payload) ASSERT_EQ(b, 'x');
      got += f->payload.size();
    }
    EXPECT_EQ(got, more.size());
    const std::vector<std::uint8_t> closeBody{0x03, 0xe8};
    sendFrame(*s, 8, closeBody);
  }
}

// User IDs come from the registration service as any text: the exposition stays valid. Labels
// are the IDs' starts, 8 characters or as many more as it takes to tell two apart.
TEST(Metrics, LabelsAreUniqueStartsAndStayValidExposition) {
  NodeMetrics m;
  m.userBytes("a\"b\\c\nd", 10, 20);
  m.userBytes(kUser, 1, 2);
  m.userBytes(kUser, 3, 4);
  m.userBytes("5d2b7c1e-8a4f-0000-0000-000000000000", 5, 5);  // shares 14 characters with kUser
  m.userBytes("5d2b7c1e", 7, 7);                              // kUser's own label, as a whole ID
  m.userBytes("0a1b2c3d-1111-4e6b-9c3d-7f1a2b3c4d5e", 9, 9);
  { NodeMetrics::OpenSession open(m, NodeMetrics::Proto::Udp); }
  const std::string text = m.render("rev\"1", "2026-01-01 00:00:00");
  const std::vector<std::pair<std::string, int>> want = {
      {"a\\\"b\\\\c\\nd", 20}, {"5d2b7c1e-8a4f-4", 6}, {"5d2b7c1e-8a4f-0", 5}, {"5d2b7c1e", 7}, {"0a1b2c3d", 9}};
  for (const auto& [label, down] : want) {
    EXPECT_NE(text.find(fmt::format("\nferry_user_bytes_total{{direction=\"down\",user=\"{}\"}} {}\n", label, down)),
              std::string::npos)
        << label << "\n" << text;
  }
  EXPECT_EQ(text.find("9c3d-7f1a"), std::string::npos) << "a whole ID in the labels";
  EXPECT_NE(m.render("r", "t", true).find("user=\"" + kUser + "\"} 6\n"), std::string::npos);
  EXPECT_NE(text.find("\nferry_sessions_total{protocol=\"udp\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("\nferry_sessions_open{protocol=\"udp\"} 0\n"), std::string::npos);
  ScratchDir dir;
  const std::string file = dir.file("metrics.txt", text);
  const int st = std::system(("promtool check metrics < " + file + " >/dev/null 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text;
}

}  // namespace
}  // namespace ferry::test
