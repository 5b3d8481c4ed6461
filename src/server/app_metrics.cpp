// The monitoring listener's routes: /metrics (Prometheus text) and /healthz.
#include "server/app.hpp"

namespace ferry {

awaitable<void> App::Metrics(http::Exchange& ex) {
  auto& res = ex.response();
  const std::string_view target = ex.request().target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/metrics") {
    res.result(http::bhttp::status::ok);
    res.set(http::bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    live.fold();  // running sessions' bytes up to now
    res.body() = metrics.render(cfg->GitHash, cfg->BuildTime);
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
