// Share links as the operator's settings shape them: the scheme and port decide TLS, SubHost,
// SubName and SubFingerprint add to the link, and with none of them the link stays the plain one.
#include "server/links.hpp"

#include <gtest/gtest.h>

namespace ferry {
namespace {

const std::string kUid = "5d2b7c1e-8a4f-4e6b-9c3d-7f1a2b3c4d5e";
const std::string kPath = "path=%2Fwsv%2F5d2b7c1e-8a4f-4e6b-9c3d-7f1a2b3c4d5e%3Fed%3D2560";

TEST(ShareLinks, SchemesPortsAndSettings) {
  struct Case {
    std::string addresses, host, name, fp;
    std::vector<std::string> want;
  };
  const std::string u = "vless://" + kUid + "@";
  const std::vector<Case> cases = {
      // No setting: the plain links, byte for byte.
      {"203.0.113.7:443", "", "", "",
       {u + "203.0.113.7:443?allowInsecure=0&encryption=none&" + kPath + "&security=tls&type=ws#203.0.113.7:443"}},
      {"203.0.113.7:80,node.example", "", "", "",
       {u + "203.0.113.7:80?allowInsecure=0&encryption=none&" + kPath + "&security=none&type=ws#203.0.113.7:80",
        u + "node.example:443?allowInsecure=0&encryption=none&" + kPath + "&security=tls&type=ws#node.example:443"}},
      // https:// keeps TLS on any port; without a scheme 8443 stays plain.
      {"https://node.example:8443,node.example:8443", "", "", "",
       {u + "node.example:8443?allowInsecure=0&encryption=none&" + kPath + "&security=tls&type=ws#node.example:8443",
        u + "node.example:8443?allowInsecure=0&encryption=none&" + kPath + "&security=none&type=ws#node.example:8443"}},
      // SubHost: host and sni on TLS, host alone on a plain link.
      {"104.16.0.1:443,104.16.0.1:80", "cdn.example", "", "",
       {u + "104.16.0.1:443?allowInsecure=0&encryption=none&host=cdn.example&" + kPath +
            "&security=tls&sni=cdn.example&type=ws#104.16.0.1:443",
        u + "104.16.0.1:80?allowInsecure=0&encryption=none&host=cdn.example&" + kPath +
            "&security=none&type=ws#104.16.0.1:80"}},
      // SubFingerprint: fp, sorted in among the others, on TLS links only.
      {"node.example,node.example:80", "", "", "chrome",
       {u + "node.example:443?allowInsecure=0&encryption=none&fp=chrome&" + kPath + "&security=tls&type=ws#node.example:443",
        u + "node.example:80?allowInsecure=0&encryption=none&" + kPath + "&security=none&type=ws#node.example:80"}},
      // SubName: percent-encoded after "#" (a blank is %20 there, UTF-8 bytes upper-case %XX).
      {"node.example", "", "Tokyo 1 \xE2\x98\x85/#", "",
       {u + "node.example:443?allowInsecure=0&encryption=none&" + kPath + "&security=tls&type=ws#Tokyo%201%20%E2%98%85%2F%23"}},
      // SubName with two addresses: each link's name adds its address, so the app tells them apart.
      {"node.example,203.0.113.7:80", "", "Tokyo", "",
       {u + "node.example:443?allowInsecure=0&encryption=none&" + kPath + "&security=tls&type=ws#Tokyo%20node.example%3A443",
        u + "203.0.113.7:80?allowInsecure=0&encryption=none&" + kPath + "&security=none&type=ws#Tokyo%20203.0.113.7%3A80"}},
      // All three together; IPv6 stays as written.
      {"https://[2001:db8::1]:8443", "edge.example", "ferry", "firefox",
       {u + "[2001:db8::1]:8443?allowInsecure=0&encryption=none&fp=firefox&host=edge.example&" + kPath +
            "&security=tls&sni=edge.example&type=ws#ferry"}},
      {"", "edge.example", "ferry", "chrome", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses + " host=" + c.host + " name=" + c.name + " fp=" + c.fp);
    Config cfg;
    cfg.SubAddresses = c.addresses;
    cfg.SubHost = c.host;
    cfg.SubName = c.name;
    cfg.SubFingerprint = c.fp;
    EXPECT_EQ(shareLinks(makeSettings(cfg), kUid), c.want);
  }
}

}  // namespace
}  // namespace ferry
