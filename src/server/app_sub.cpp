// Share links: one vless:// link per public address for a user, handed out on the subscription
// page and in the start-up listing.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "global/logger.hpp"
#include "platform/base64url.hpp"
#include "server/app.hpp"
#include "server/links.hpp"

namespace ferry {
namespace {

std::string joinLines(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Whether the query asks for the form subscription clients import: format=base64.
bool wantsBase64(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return false;
  for (const auto& param : url->params()) {
    if (param.key == "format" && param.has_value && param.value == "base64") return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> App::vlessUrls(const std::string& uid) const { return shareLinks(settings, uid); }

awaitable<void> App::Sub(http::Exchange& ex) {
  const std::string uid(ex.pathValue("uid"));
  auto& res = ex.response();
  if (IsUserNotAllowed(uid)) {
    http::plainError(res, http::bhttp::status::unauthorized, "Unauthorized");
    co_return;
  }
  // What subscription clients read beside the body: traffic since the node's first report for
  // the user, the total the service's amount makes (0: none; no expiry), how often to refresh
  // (hours), and the profile's name.
  const SubscriptionInfo info = subscriptionInfo(uid);
  res.set("subscription-userinfo", fmt::format("upload={}; download={}; total={}; expire=0", info.upload,
                                               info.download, info.total));
  res.set("profile-update-interval", "12");
  // The base64 form is for apps to import; the plain page is for a person to read in a browser.
  const bool base64 = wantsBase64(ex.request().target());
  res.set(http::bhttp::field::content_disposition, base64 ? "attachment; filename=\"ferry\"" : "inline; filename=\"ferry\"");
  res.result(http::bhttp::status::ok);
  res.set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
  if (base64) {
    res.body() = base64Std(joinLines(vlessUrls(uid), "\n"));
    co_return;
  }
  std::vector<std::string> lines{cfg->GitHash, cfg->BuildTime, "VLESS Subscription URL:"};
  for (auto& url : vlessUrls(uid)) lines.push_back(std::move(url));
  res.body() = joinLines(lines, "\n\n");
  co_return;
}

void App::PrintVLESSConnectionURLS() const {
  const int port = settings.listenPort;
  if (!settings.listUsersAtStart) {
    // Every ID is a credential: one line, so the journal holds none of them.
    log::printStdout(fmt::format("{} users admitted; each user's links: http://127.0.0.1:{}/sub/<user ID>\n",
                                 userUsedTrafficKb.admitted().size(), port));
    return;
  }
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
