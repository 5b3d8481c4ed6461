// A real third-party VLESS client against ferry: Debian's v2ray 4.34 with a SOCKS inbound and a
// VLESS-over-WebSocket outbound to an in-process node. Downloads from an origin that ends each
// body by closing must arrive whole, every one, every time; a UDP exchange must come back.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "support/bytes.hpp"
#include "support/capture.hpp"
#include "support/loop.hpp"
#include "support/net.hpp"
#include "support/test_node.hpp"
#include "interop/v2ray_support.hpp"


namespace ferry::test {
namespace {

using namespace std::chrono_literals;

const std::string kUser = kV2rayUser;

TEST(V2rayClient, ConcurrentDownloadsEndedByTheOriginArriveWhole) {
  if (::access(kV2ray, X_OK) != 0) GTEST_SKIP() << kV2ray << " is not installed";
  AppTimings timings = TestNode::shortTimings();
  timings.closeGrace = 1s;  // the product's grace: the time a client has to deliver the tail
  LogCapture logs;  // a record per session: kept out of the test's output
  TestNode node(makeConfig(kUser), timings);
  Loop loop;
  HttpOrigin origin(loop);
  V2rayClient v2ray(node.port(), "/wsv/" + kUser + "?ed=2560");
  ASSERT_TRUE(v2ray.ready()) << v2ray.log();

  constexpr int kStreams = 32;
  constexpr int kRounds = 10;
  int whole = 0;
  std::uint64_t moved = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<Fetch>> fetches;
    std::vector<std::uint64_t> sizes;
    for (int i = 0; i < kStreams; ++i) {
      // 2 to 4 MiB, odd sizes, so no two bodies end alike.
      const std::uint64_t size = (2u << 20) + static_cast<std::uint64_t>((i * 7 + round) % 16) * (128u << 10) +
                                 4099u * static_cast<unsigned>(i);
      sizes.push_back(size);
      fetches.push_back(asio::co_spawn(asio::make_strand(loop.ioc()), socksGet(v2ray.socksPort(), origin.port(), size),
                                       asio::use_future));
    }
    for (int i = 0; i < kStreams; ++i) {
      ASSERT_EQ(fetches[i].wait_for(60s), std::future_status::ready);
      Fetch f = fetches[i].get();
      const bool ok = f.error.empty() && f.headerOk && f.patternOk && f.body == sizes[i];
      EXPECT_TRUE(ok) << "round " << round << " stream " << i << ": " << f.body << " of " << sizes[i]
                      << " bytes, pattern " << f.patternOk << ", error '" << f.error << "'";
      if (ok) ++whole;
      moved += f.body;
    }
  }
  EXPECT_EQ(whole, kStreams * kRounds) << v2ray.log();
  const std::string records = logs.text();
  EXPECT_EQ(records.find("ERROR"), std::string::npos) << records.substr(records.find("ERROR"), 2000);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ measured ] %d downloads, %.1f MiB in %.2f s through v2ray and ferry\n", kStreams * kRounds,
              static_cast<double>(moved) / (1 << 20), secs);
}

// One datagram through a fresh UDP association, sent once: the answer must come back.
awaitable<Bytes> socksUdpExchange(unsigned short socksPort, unsigned short targetPort, Bytes payload) {
  const std::unique_ptr<SocksUdp> association = co_await socksUdpAssociate(socksPort, 20s);
  udp::socket& sock = association->sock;
  const Bytes datagram = concat({socksUdpHead(targetPort), payload});
  co_await sock.async_send_to(asio::buffer(datagram), association->relay, asio::use_awaitable);
  Bytes in(65536);
  const std::optional<std::size_t> n = co_await receiveWithin(sock, in, 3s);
  if (!n || *n < 10) co_return Bytes{};
  co_return Bytes(in.begin() + 10, in.begin() + static_cast<std::ptrdiff_t>(*n));
}

TEST(V2rayClient, UdpExchangesComeBack) {
  if (::access(kV2ray, X_OK) != 0) GTEST_SKIP() << kV2ray << " is not installed";
  TestNode node(makeConfig(kUser));
  Loop loop;
  UdpTarget target(loop, [](const Bytes& req) {
    Bytes answer = bytesOf("reply:");
    answer.insert(answer.end(), req.begin(), req.end());
    return std::optional<Bytes>(answer);
  });
  V2rayClient v2ray(node.port(), "/ws-vless");
  ASSERT_TRUE(v2ray.ready()) << v2ray.log();

  // Each is sent once: a reply the client drops as its WebSocket ends would show here.
  constexpr int kExchanges = 30;
  for (int i = 0; i < kExchanges; ++i) {
    const Bytes question = bytesOf(fmt::format("question {}", i));
    Bytes answer = loop.run(socksUdpExchange(v2ray.socksPort(), target.port(), question));
    Bytes expected = bytesOf("reply:");
    expected.insert(expected.end(), question.begin(), question.end());
    EXPECT_EQ(answer, expected) << "exchange " << i;
  }
  EXPECT_EQ(target.received().size(), static_cast<std::size_t>(kExchanges));
}

}  // namespace
}  // namespace ferry::test
