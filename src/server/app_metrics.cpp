// The monitoring listener's routes: /metrics (Prometheus text) and /healthz.
#include "server/app.hpp"

namespace ferry {

namespace {

// Compares every byte whatever the first difference, so the time taken tells nothing of the token.
bool sameSecret(std::string_view given, std::string_view want) {
  std::size_t diff = given.size() ^ want.size();
  for (std::size_t i = 0; i < want.size(); ++i) {
    diff |= static_cast<unsigned char>((i < given.size() ? given[i] : '\0') ^ want[i]);
  }
  return diff == 0;
}

}  // namespace

awaitable<void> App::Metrics(http::Exchange& ex) {
  auto& res = ex.response();
  const auto& req = ex.request();
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (req.method() != http::bhttp::verb::get && req.method() != http::bhttp::verb::head) {
    http::plainError(res, http::bhttp::status::method_not_allowed, "405 method not allowed");
    res.set(http::bhttp::field::allow, "GET, HEAD");
  } else if (path == "/metrics") {
    const std::string& token = cfg->MetricsToken;
    if (!token.empty() && !sameSecret(req[http::bhttp::field::authorization], "Bearer " + token)) {
      http::plainError(res, http::bhttp::status::unauthorized, "401 unauthorized");
      res.set(http::bhttp::field::www_authenticate, "Bearer realm=\"ferry metrics\"");
      co_return;
    }
    res.result(http::bhttp::status::ok);
    res.set(http::bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    live.fold();  // running sessions' bytes up to now
    res.body() = metrics.render(cfg->GitHash, cfg->BuildTime, settings.metricsFullUserId);
  } else if (path == "/healthz") {
    res.result(http::bhttp::status::ok);
    res.set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "ok\n";
  } else {
    http::plainError(res, http::bhttp::status::not_found, "404 page not found");
  }
  co_return;
}

}  // namespace ferry
