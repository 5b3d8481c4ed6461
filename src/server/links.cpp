#include "server/links.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include <map>

#include "server/app.hpp"

namespace ferry {
namespace {

// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte %XX with upper-case digits.
std::string queryEscape(std::string_view s) {
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  opt.lower_case = false;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opt);
}

// Pairs sorted by key, joined as k=v&k=v.
std::string encodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(k);
    out.push_back('=');
    out += queryEscape(v);
  }
  return out;
}

}  // namespace

std::string fragmentEscape(std::string_view s) {
  boost::urls::encoding_opts opt;
  opt.space_as_plus = false;
  opt.lower_case = false;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opt);
}

std::string vlessSub::vlessURL(std::string_view hostSni, bool isTLS) const { return vlessURL(hostSni, isTLS, ""); }

std::string vlessSub::vlessURL(std::string_view hostSni, bool isTLS, std::string_view fingerprint) const {
  // Links never tell clients to skip verifying the node's certificate (allowInsecure 0).
  std::map<std::string, std::string> q{{"encryption", "none"}, {"allowInsecure", "0"}, {"type", "ws"}, {"path", path}};
  if (!hostSni.empty()) {
    q["host"] = std::string(hostSni);
    q["sni"] = std::string(hostSni);
  }
  if (isTLS) {
    q["security"] = "tls";
    // A TLS fingerprint means nothing to a plain link.
    if (!fingerprint.empty()) q["fp"] = std::string(fingerprint);
  } else {
    q["security"] = "none";
    q.erase("sni");
  }
  return fmt::format("vless://{}@{}?{}#{}", UID, addrWithPort, encodeQuery(q), remark);
}

std::vector<std::string> shareLinks(const Settings& s, const std::string& uid) {
  const Config& c = s.text;
  std::vector<std::string> urls;
  const std::vector<LinkAddress>& addresses = s.subLinkAddresses;
  for (const LinkAddress& a : addresses) {
    // With several addresses the name alone would give every link the same name in the app.
    std::string name = c.SubName;
    if (!name.empty() && addresses.size() > 1) name += " " + a.addrWithPort;
    vlessSub sub{name.empty() ? a.addrWithPort : fragmentEscape(name), a.addrWithPort, uid, "/wsv/" + uid + "?ed=2560"};
    urls.push_back(sub.vlessURL(c.SubHost, a.tls, c.SubFingerprint));
  }
  return urls;
}

}  // namespace ferry
