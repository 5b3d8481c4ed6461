// Who the client is behind a front: the forwarding headers are believed only from loopback and
// the trusted proxies, read from the right, and never past a hop no proxy would write.
#include "platform/client_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferry {
namespace {

TEST(ClientAddress, TrustedPeersAndTheirHeaders) {
  auto trusted = TrustedProxies::parse("192.0.2.0/24, 2001:db8::10,");
  ASSERT_TRUE(trusted);
  struct Case {
    std::string peer, xff, realIp, want;
  };
  const std::vector<Case> cases = {
      // A peer that is not trusted is the client, whatever it claims.
      {"203.0.113.5", "198.51.100.7", "198.51.100.8", "203.0.113.5"},
      // Loopback (a local front) and listed proxies are believed; the rightmost hop that is not a proxy wins.
      {"127.0.0.1", "198.51.100.7", "", "198.51.100.7"},
      {"127.0.0.1", "6.6.6.6, 198.51.100.7, 192.0.2.9", "", "198.51.100.7"},
      {"192.0.2.44", "198.51.100.7:51234", "", "198.51.100.7"},
      {"::1", "[2001:db8::7]:443", "", "2001:db8::7"},
      {"2001:db8::10", "2001:db8::8", "", "2001:db8::8"},
      // Every hop a proxy: the leftmost.
      {"127.0.0.1", "192.0.2.1, 127.0.0.1", "", "192.0.2.1"},
      // No X-Forwarded-For, or one that no proxy wrote: X-Real-IP, else the peer.
      {"127.0.0.1", "", "198.51.100.9", "198.51.100.9"},
      {"127.0.0.1", "198.51.100.7, nonsense", "198.51.100.9", "198.51.100.9"},
      {"127.0.0.1", "nonsense", "also nonsense", "127.0.0.1"},
      // A "::" listener sees IPv4 peers mapped into IPv6.
      {"::ffff:127.0.0.1", "198.51.100.7", "", "198.51.100.7"},
      {"::ffff:203.0.113.5", "198.51.100.7", "", "203.0.113.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer + " xff=" + c.xff + " real=" + c.realIp);
    EXPECT_EQ(clientAddress(boost::asio::ip::make_address(c.peer), c.xff, c.realIp, *trusted).to_string(), c.want);
  }
}

TEST(ClientAddress, TrustedProxiesList) {
  for (const std::string good : {"", " , ", "10.0.0.0/8", "10.1.2.3", "2001:db8::/32,192.0.2.1/32"}) {
    EXPECT_TRUE(TrustedProxies::parse(good)) << good;
  }
  for (const std::string bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/x", "node.example", "10.0.0.0/8/8"}) {
    auto r = TrustedProxies::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "\"" + bad + "\" is not an IP address or network");
  }
  auto t = TrustedProxies::parse("10.0.0.0/8");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->contains(boost::asio::ip::make_address("10.200.0.1")));
  EXPECT_FALSE(t->contains(boost::asio::ip::make_address("11.0.0.1")));
  EXPECT_TRUE(t->contains(boost::asio::ip::make_address("127.8.0.1")));  // loopback always
}

}  // namespace
}  // namespace ferry
