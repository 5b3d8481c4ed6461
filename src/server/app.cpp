#include "server/app.hpp"

#include "global/logger.hpp"

#include <thread>
#include "platform/task_counter.hpp"

namespace ferry {

App::App(const Config& c, StopQueue& sig, asio::io_context& ioc, AppTimings timings)
    : cfg(&c),
      exitSignal(&sig),
      bufferPool(static_cast<std::size_t>(c.GetBufferSize())),
      ioc_(ioc),
      timings_(timings) {
  upGrader.readBufferSize = bufferPool.bufferSize();
  upGrader.writeBufferSize = bufferPool.bufferSize();
  upGrader.firstMessageMax = c.FirstMessageMax();
  upGrader.headerTimeout = c.HeaderTimeout();
  upGrader.peerTimeout = c.PeerTimeout();
  upGrader.idleTimeout = c.IdleTimeout();
  upGrader.pingInterval = c.PingInterval();
  timings_.http.peerTimeout = upGrader.peerTimeout;
}

std::function<void(std::exception_ptr)> logIfThrown(std::string what) {
  return [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      FERRY_LOG(what, ex.what());
    }
  };
}

std::unique_ptr<App> NewApp(const Config& c, StopQueue& sig, IoPool& pool, AppTimings timings) {
  return App::build(c, sig, pool.main(), timings, pool.contexts());
}

std::unique_ptr<App> App::build(const Config& c, StopQueue& sig, asio::io_context& ioc, AppTimings timings,
                                std::vector<asio::io_context*> workers) {
  auto app = std::make_unique<App>(c, sig, ioc, timings);
  app->workers_ = std::move(workers);
  for (const auto& id : c.UserIDS()) app->userUsedTrafficKb.put(id);
  app->httpSvr();
  App* self = app.get();
  auto ended = [self, log = logIfThrown("push loop ended:")](std::exception_ptr e) {
    log(e);
    std::lock_guard lock(self->pushLoopMu_);
    self->pushLoopEnded_ = true;
    self->pushLoopCv_.notify_all();
  };
  asio::co_spawn(ioc, self->loopPush(), std::move(ended));
  return app;
}

void App::FinishPush(std::chrono::steady_clock::time_point deadline) {
  // Closing the queue wakes a loop that is still waiting for the signal (the entry took it);
  // with pushOnClose set it then makes the final push itself. A loop that took the signal is
  // making it already.
  pushOnClose_ = true;
  exitSignal->close();
  std::unique_lock lock(pushLoopMu_);
  pushLoopCv_.wait_until(lock, deadline, [this] { return pushLoopEnded_; });
}

void App::httpSvr() {
  svr = std::make_unique<http::Server>(ioc_, timings_.http, workers_);
  svr->handle("/wsv/{uid}", [this](http::Exchange& ex) { return WsVLESS(ex); });
  svr->handle("/sub/{uid}", [this](http::Exchange& ex) { return Sub(ex); });
  svr->handle("/ws-vless", [this](http::Exchange& ex) { return WsVLESS(ex); });
  svr->handle("/", [this](http::Exchange& ex) { return Ping(ex); });
  // Accept errors are counted as well as logged.
  svr->errorLog = [this, log = svr->errorLog](std::string_view text) {
    if (text.starts_with("http: Accept error")) metrics.acceptError();
    log(text);
  };
  if (!cfg->MetricsAddress.empty()) {
    metricsSvr = std::make_unique<http::Server>(ioc_, timings_.http);
    metricsSvr->handle("/", [this](http::Exchange& ex) { return Metrics(ex); });
  }
}

void App::startMetrics() {
  if (!metricsSvr) return;
  const std::string addr = cfg->MetricsAddress;
  const auto colon = addr.rfind(':');
  auto mport = parseInt32(colon == std::string::npos ? std::string_view() : std::string_view(addr).substr(colon + 1));
  auto pport = parseInt32(cfg->AppPort);
  if (mport && pport && *mport != 0 && *mport == *pport) {
    FERRY_FATALF("MetricsAddress {} is on the public port: refused\n", addr);
  }
  if (Error err = metricsSvr->listen(addr)) FERRY_FATALF("Could not listen on {}: {}\n", addr, err);
  FERRY_LOG("metrics on http://", addr, "/metrics");
  std::thread([this] {
    TaskGuard task;
    metricsSvr->serve();
  }).detach();
}

void App::Run() {
  startMetrics();
  std::string addr = cfg->ListenAddr();
  FERRY_LOG("server starting on http://", addr);
  Error err = svr->listen(addr);
  if (!err) err = svr->serve();
  if (err) FERRY_FATALF("Could not listen on {}: {}\n", addr, err);
}

void App::Shutdown(std::chrono::steady_clock::time_point deadline) {
  FERRY_LOG("Shutting down the server...");
  if (metricsSvr) metricsSvr->shutdown(deadline);
  if (Error err = svr->shutdown(deadline)) FERRY_FATALF("Server forced to shutdown: {}", err);
  FERRY_LOG("Server exiting");
}

void App::trafficInc(const std::string& uid, std::int64_t byteN) {
  if (!cfg->EnableUsageMetering()) return;
  userUsedTrafficKb.addSessionBytes(uid, byteN);
}

void App::trafficInc(const std::string& uid, std::int64_t upN, std::int64_t downN) {
  metrics.userBytes(uid, upN, downN);
  if (!cfg->EnableUsageMetering()) return;
  userUsedTrafficKb.addSessionBytes(uid, upN, downN);
}

}  // namespace ferry
