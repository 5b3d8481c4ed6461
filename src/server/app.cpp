#include "server/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "global/logger.hpp"
#include "platform/log_if_thrown.hpp"
#include "platform/task_counter.hpp"

namespace ferry {

App::App(const Settings& s, StopQueue& sig, asio::io_context& ioc, AppTimings timings)
    : settings(s),
      cfg(&settings.text),
      exitSignal(&sig),
      bufferPool(static_cast<std::size_t>(settings.bufferSize)),
      ioc_(ioc),
      timings_(timings),
      pushStrand_(asio::make_strand(ioc)) {
  upGrader.firstMessageMax = settings.firstMessageMax;
  upGrader.headerTimeout = settings.headerTimeout;
  upGrader.peerTimeout = settings.peerTimeout;
  upGrader.idleTimeout = settings.idleTimeout;
  muxSettings.enableMux = settings.enableMux;
  muxSettings.udpSessions = settings.udpSessions;
  muxSettings.udpIdleTimeout = settings.udpIdleTimeout;
  muxSettings.muxMaxSubConnections = static_cast<std::size_t>(settings.muxMaxSubConnections);
  upGrader.pingInterval = settings.pingInterval;
  timings_.http.peerTimeout = upGrader.peerTimeout;
  timings_.http.requestHeadsMax = settings.requestHeadsMax;
  rates.configure(settings.rateLimitBytesPerSecond);
  limits.configure({settings.maxSessionsPerUser, settings.maxAddressesPerUser, settings.enforceAvailable});
}

App::~App() {
  // A stop that never came (a test's App): the listener goes, and its thread with it.
  stopMetrics(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  stopQuotaWatch();
  stopStateSaver();
}

std::unique_ptr<App> NewApp(const Settings& s, StopQueue& sig, IoPool& pool, AppTimings timings) {
  return App::build(s, sig, pool.main(), timings, pool.contexts());
}

std::unique_ptr<App> App::build(const Settings& s, StopQueue& sig, asio::io_context& ioc, AppTimings timings,
                                std::vector<asio::io_context*> workers) {
  auto app = std::make_unique<App>(s, sig, ioc, timings);
  app->workers_ = std::move(workers);
  for (const auto& id : app->settings.userIds) app->userUsedTrafficKb.put(id);
  app->loadState();
  app->startStateSaver();
  app->startQuotaWatch();
  app->httpSvr();
  App* self = app.get();
  auto ended = [self, log = logIfThrown("push loop ended:", [](std::string_view t) { FERRY_LOG(t); })](std::exception_ptr e) {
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
  finalDeadline_ = (deadline - std::chrono::milliseconds(500)).time_since_epoch().count();
  pushOnClose_ = true;
  exitSignal->close();
  asio::post(pushStrand_, [this] {
    if (wakePushLoop_) wakePushLoop_();
  });
  {
    std::unique_lock lock(pushLoopMu_);
    pushLoopCv_.wait_until(lock, deadline, [this] { return pushLoopEnded_; });
  }
  // What the final push could not report waits in the state file for the next run.
  stopStateSaver();
  saveState();
}

void App::httpSvr() {
  http::ServerOptions options = timings_.http;
  // The server's own errors go to the line log; accept errors are counted as well.
  options.errorLog = [this](const char* file, int line, std::string_view text) {
    // The count depends on the wording of the server's message; a changed prefix there would stop
    // it without an error.
    if (text.starts_with("http: Accept error")) metrics.acceptError();
    log::writeLine(file, line, text);
  };
  svr = std::make_unique<http::Server>(ioc_, workers_, std::move(options));
  svr->handle("/wsv/{uid}", [this](http::Exchange& ex) { return WsVLESS(ex); });
  svr->handle("/sub/{uid}", [this](http::Exchange& ex) { return Sub(ex); });
  svr->handle("/ws-vless", [this](http::Exchange& ex) { return WsVLESS(ex); });
  svr->handle("/", [this](http::Exchange& ex) { return Ping(ex); });
  if (!cfg->MetricsAddress.empty()) {
    http::ServerOptions metricsOptions = timings_.http;
    metricsOptions.errorLog = log::writeLine;
    // Its few connections live on the main context, beside the node's own tasks.
    metricsSvr = std::make_unique<http::Server>(ioc_, std::vector<asio::io_context*>{}, std::move(metricsOptions));
    metricsSvr->handle("/", [this](http::Exchange& ex) { return Metrics(ex); });
  }
}

void App::startMetrics() {
  if (!metricsSvr) return;
  const std::string& addr = cfg->MetricsAddress;
  if (settings.metricsOnAppPort) FERRY_FATALF("MetricsAddress {} is on the public port: refused\n", addr);
  if (Error err = metricsSvr->listen(addr)) FERRY_FATALF("Could not listen on {}: {}\n", addr, err);
  FERRY_LOG("metrics on http://", addr, "/metrics");
  metricsThread_ = std::thread([this] {
    TaskGuard task;
    metricsSvr->serve();
  });
}

void App::stopMetrics(std::chrono::steady_clock::time_point deadline) {
  if (!metricsThread_.joinable()) return;
  // serve() returns once the listener's accept loop has ended, which the stop brings about on
  // the main context: that context must still be running.
  metricsSvr->stop(deadline);
  metricsThread_.join();
}

void App::Run() {
  startMetrics();
  const std::string& addr = settings.listenAddr;
  FERRY_LOG("server starting on http://", addr);
  Error err = svr->listen(addr);
  if (!err) err = svr->serve();
  if (err) FERRY_FATALF("Could not listen on {}: {}\n", addr, err);
}

void App::Shutdown(std::chrono::steady_clock::time_point deadline) {
  FERRY_LOG("Shutting down the server...");
  stopMetrics(deadline);
  // Nothing new is accepted once the front has stopped. Every running session is asked to end,
  // and its end counts its bytes, so the final push carries everything the sessions moved; one
  // still running at the deadline is counted as far as it got.
  Error err = svr->stop(deadline);
  stopQuotaWatch();
  live.stopAll();
  live.waitEmpty(deadline);
  live.fold();
  if (err) FERRY_FATALF("Server forced to shutdown: {}", err);
  FERRY_LOG("Server exiting");
}

void App::trafficInc(const std::string& uid, std::int64_t upN, std::int64_t downN) {
  metrics.userBytes(uid, upN, downN);
  limits.charge(uid, upN + downN);
  if (!settings.usageMetering) return;
  userUsedTrafficKb.addBytes(uid, upN, downN);
}

void App::endSessionsOf(const std::function<bool(const std::string&)>& which, NodeMetrics::Ending why) {
  // The sessions end on their own threads, and each meter hands its last bytes on as it goes.
  const std::int64_t asked = live.stopWhere(which);
  if (asked > 0) metrics.ended(why, asked);
}

void App::startQuotaWatch() {
  if (!limits.settings().enforceAvailable) return;
  quotaWatch_ = std::thread([this] {
    std::unique_lock lock(quotaMu_);
    while (!quotaStop_) {
      quotaCv_.wait_for(lock, timings_.quotaCheck, [this] { return quotaStop_; });
      if (quotaStop_) break;
      lock.unlock();
      live.fold();
      if (limits.anyExhausted()) {
        endSessionsOf([this](const std::string& uid) { return limits.exhausted(uid); }, NodeMetrics::Ending::Quota);
      }
      lock.lock();
    }
  });
}

void App::stopQuotaWatch() {
  {
    std::lock_guard lock(quotaMu_);
    quotaStop_ = true;
  }
  quotaCv_.notify_all();
  if (quotaWatch_.joinable()) quotaWatch_.join();
}

UserRegistry::Usage App::userUsage(std::string_view uid) {
  live.fold();
  return userUsedTrafficKb.usage(uid);
}

App::SubscriptionInfo App::subscriptionInfo(std::string_view uid) {
  live.fold();
  // Under the push lock: a report's rebuild moves bytes from the registry's counts into
  // `reported` in one step, so none is seen twice or missed.
  std::lock_guard lock(pushMu_);
  const UserRegistry::Directions now = userUsedTrafficKb.directions(uid);
  SubscriptionInfo info{now.up, now.down, 0};
  const std::string key(uid);
  if (auto it = push_.reported.find(key); it != push_.reported.end()) {
    info.upload += it->second.up;
    info.download += it->second.down;
  }
  if (auto it = push_.totals.find(key); it != push_.totals.end()) info.total = it->second;
  return info;
}

}  // namespace ferry
