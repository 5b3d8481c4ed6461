// Share links: one vless:// link per public address for a user, handed out on the subscription
// page and in the start-up listing.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include <map>

#include "global/logger.hpp"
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

std::string joinLines(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string vlessSub::vlessURL(std::string_view hostSni, bool isTLS) const {
  std::map<std::string, std::string> q;
  q["encryption"] = "none";
  // Links never tell clients to skip verifying the node's certificate.
  q["allowInsecure"] = "0";
  q["type"] = "ws";
  q["path"] = path;
  if (!hostSni.empty()) {
    q["host"] = std::string(hostSni);
    q["sni"] = std::string(hostSni);
  }
  if (isTLS) {
    q["security"] = "tls";
  } else {
    q["security"] = "none";
    q.erase("sni");
  }
  return fmt::format("vless://{}@{}?{}#{}", UID, addrWithPort, encodeQuery(q), remark);
}

std::vector<std::string> App::vlessUrls(const std::string& uid) const {
  std::vector<std::string> urls;
  for (const std::string& addr : cfg->SubHostWithPort()) {
    vlessSub link{addr, addr, uid, "/wsv/" + uid + "?ed=2560"};
    urls.push_back(link.vlessURL("", addr.ends_with(":443")));
  }
  return urls;
}

awaitable<void> App::Sub(http::Exchange& ex) {
  const std::string uid(ex.pathValue("uid"));
  auto& res = ex.response();
  if (IsUserNotAllowed(uid)) {
    http::plainError(res, http::bhttp::status::unauthorized, "Unauthorized");
    co_return;
  }
  std::vector<std::string> lines{cfg->GitHash, cfg->BuildTime, "VLESS Subscription URL:"};
  for (auto& url : vlessUrls(uid)) lines.push_back(std::move(url));
  res.result(http::bhttp::status::ok);
  res.set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = joinLines(lines, "\n\n");
  co_return;
}

void App::PrintVLESSConnectionURLS() const {
  const int port = cfg->ListenPort();
  std::string out = fmt::format(
      "\n\n visit to get VLESS connection info: http://127.0.0.1:{}/sub/<YOUR_CONFIGED_UUID> \n"
      "visit to get VLESS connection info: http://<HOST>:{}/sub/<YOUR_UUID>\n",
      port, port);
  // Collect the users first: the walk holds registry locks, and the links need none.
  for (const std::string& uid : userUsedTrafficKb.admitted()) {
    out += fmt::format("\n------------- USER UUID:   {}  -------------\n", uid);
    for (const std::string& url : vlessUrls(uid)) {
      out += url;
      out.push_back('\n');
    }
  }
  out += "\n\n\n\n";
  log::printStdout(out);
}

}  // namespace ferry
