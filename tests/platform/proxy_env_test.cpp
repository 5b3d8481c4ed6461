#include "platform/proxy_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/capture.hpp"

namespace ferry {
namespace {

using ScopedEnv = test::EnvGuard;

std::string chosen(const ProxyConfig& cfg, const std::string& scheme, const std::string& host,
                   std::uint16_t port) {
  const auto p = cfg.proxyFor(scheme, host, port);
  return p ? p->scheme + "://" + p->address() : "direct";
}

TEST(ProxyConfig, PicksBySchemeAndHonoursNoProxy) {
  const ProxyConfig cfg("http://hp.example:3128", "hsp.example:8443",
                        " skip.example, .sub.example,*.star.example, port.example:8080, 192.0.2.5, "
                        "198.51.100.0/24, [2001:db8::1]:443, 2001:db8:ff::/48, UPPER.Example,,");
  const std::string hp = "http://hp.example:3128", hsp = "http://hsp.example:8443";
  struct Case {
    std::string scheme, host;
    std::uint16_t port;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http", "a.example", 80, hp},
      {"ws", "a.example", 80, hp},
      {"https", "a.example", 443, hsp},
      {"wss", "a.example", 443, hsp},
      {"WSS", "a.example", 443, hsp},
      {"ftp", "a.example", 21, "direct"},
      // Never proxied.
      {"http", "localhost", 80, "direct"},
      {"http", "LocalHost", 80, "direct"},
      {"wss", "127.0.0.1", 443, "direct"},
      {"wss", "127.3.2.1", 443, "direct"},
      {"wss", "::1", 443, "direct"},
      {"wss", "::ffff:127.0.0.1", 443, "direct"},
      // A name matches itself and its subdomains, not other names that end like it.
      {"https", "skip.example", 443, "direct"},
      {"https", "a.b.skip.example", 443, "direct"},
      {"https", "noskip.example", 443, hsp},
      // A leading "." or "*." matches subdomains only.
      {"https", "sub.example", 443, hsp},
      {"https", "a.sub.example", 443, "direct"},
      {"https", "star.example", 443, hsp},
      {"https", "a.star.example", 443, "direct"},
      // Ports.
      {"http", "port.example", 8080, "direct"},
      {"http", "port.example", 80, hp},
      {"https", "2001:db8::1", 443, "direct"},
      {"https", "2001:db8::1", 8443, hsp},
      // IPs and ranges; IPv4-mapped IPv6 compares as IPv4.
      {"https", "192.0.2.5", 443, "direct"},
      {"https", "::ffff:192.0.2.5", 443, "direct"},
      {"https", "192.0.2.6", 443, hsp},
      {"https", "198.51.100.77", 443, "direct"},
      {"https", "198.51.101.1", 443, hsp},
      {"https", "2001:db8:ff::5", 443, "direct"},
      {"https", "2001:db8:fe::5", 443, hsp},
      // Letter case does not matter on either side.
      {"https", "upper.example", 443, "direct"},
      {"https", "A.UPPER.EXAMPLE", 443, "direct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chosen(cfg, c.scheme, c.host, c.port), c.expected) << c.scheme << " " << c.host << ":" << c.port;
  }
}

TEST(ProxyConfig, StarBypassesEverything) {
  const ProxyConfig cfg("http://hp.example:3128", "http://hp.example:3128", "other.example, *");
  EXPECT_EQ(chosen(cfg, "https", "a.example", 443), "direct");
  EXPECT_EQ(chosen(cfg, "http", "192.0.2.1", 80), "direct");
}

TEST(ProxyConfig, ProxyUrlForms) {
  struct Case {
    std::string value;
    std::string expected;  // scheme://address, or "direct"
    std::string authorization;
  };
  const std::vector<Case> cases = {
      {"", "direct", ""},
      {"hp.example", "http://hp.example:80", ""},
      {"192.0.2.7:3128", "http://192.0.2.7:3128", ""},
      {"HTTP://hp.example:1", "http://hp.example:1", ""},
      {"https://hp.example", "https://hp.example:443", ""},
      {"socks5://hp.example", "socks5://hp.example:1080", ""},
      {"http://[2001:db8::9]:3128", "http://[2001:db8::9]:3128", ""},
      {"http://user:pa%3Ass@hp.example:3128", "http://hp.example:3128", "Basic dXNlcjpwYTpzcw=="},
      {"u:p@hp.example:3128", "http://hp.example:3128", "Basic dTpw"},
      {"http://user@hp.example", "http://hp.example:80", "Basic dXNlcjo="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const ProxyConfig cfg(c.value, "", "");
    EXPECT_EQ(chosen(cfg, "http", "a.example", 80), c.expected);
    if (auto p = cfg.proxyFor("http", "a.example", 80)) {
      EXPECT_EQ(p->authorization, c.authorization);
    }
  }
}

TEST(ProxyConfig, EnvironmentUpperCaseFirst) {
  struct Case {
    std::optional<std::string> upper, lower;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http://up.example:1", "http://low.example:2", "http://up.example:1"},
      {"", "http://low.example:2", "http://low.example:2"},
      {std::nullopt, "http://low.example:2", "http://low.example:2"},
      {std::nullopt, std::nullopt, "direct"},
  };
  ScopedEnv noUpper("NO_PROXY", std::nullopt), noLower("no_proxy", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv hu("HTTP_PROXY", c.upper), hl("http_proxy", c.lower);
    ScopedEnv su("HTTPS_PROXY", c.upper), sl("https_proxy", c.lower);
    const auto cfg = ProxyConfig::fromEnvironment();
    EXPECT_EQ(chosen(cfg, "ws", "a.example", 80), c.expected);
    EXPECT_EQ(chosen(cfg, "wss", "a.example", 443), c.expected);
  }
  ScopedEnv hu("HTTPS_PROXY", "http://up.example:1");
  {
    ScopedEnv nl("no_proxy", "a.example");
    EXPECT_EQ(chosen(ProxyConfig::fromEnvironment(), "https", "a.example", 443), "direct");
  }
  {
    ScopedEnv nu("NO_PROXY", "b.example"), nl("no_proxy", "a.example");
    EXPECT_EQ(chosen(ProxyConfig::fromEnvironment(), "https", "a.example", 443), "http://up.example:1");
  }
}

}  // namespace
}  // namespace ferry

namespace ferry {
namespace {

TEST(UrlPort, OnlyDecimalPortsInRangeCount) {
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"80", 80}, {"65535", 65535}, {"0", 0}, {"65536", 0}, {"99999", 0}, {"123456", 0}, {"", 0}, {"8a", 0},
  };
  for (auto [text, want] : cases) EXPECT_EQ(urlPortNumber(text), want) << text;
}

}  // namespace
}  // namespace ferry
