#include "server/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "global/logger.hpp"
#include "platform/log_if_thrown.hpp"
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
  muxSettings.enableMux = c.MuxEnabled();
  muxSettings.udpSessions = c.UdpSessionsEnabled();
  muxSettings.udpIdleTimeout = c.UdpIdleTimeout();
  muxSettings.muxMaxSubConnections = static_cast<std::size_t>(c.MuxMaxSubConnectionCount());
  timings_.http.peerTimeout = upGrader.peerTimeout;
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
  pushOnClose_ = true;
  exitSignal->close();
  std::unique_lock lock(pushLoopMu_);
  pushLoopCv_.wait_until(lock, deadline, [this] { return pushLoopEnded_; });
}

void App::httpSvr() {
  http::ServerOptions options = timings_.http;
  options.errorLog = log::writeLine;  // the server's own errors go to the line log
  svr = std::make_unique<http::Server>(ioc_, workers_, std::move(options));
  svr->handle("/wsv/{uid}", [this](http::Exchange& ex) { return WsVLESS(ex); });
  svr->handle("/sub/{uid}", [this](http::Exchange& ex) { return Sub(ex); });
  svr->handle("/ws-vless", [this](http::Exchange& ex) { return WsVLESS(ex); });
  svr->handle("/", [this](http::Exchange& ex) { return Ping(ex); });
}

void App::Run() {
  std::string addr = cfg->ListenAddr();
  FERRY_LOG("server starting on http://", addr);
  Error err = svr->listen(addr);
  if (!err) err = svr->serve();
  if (err) FERRY_FATALF("Could not listen on {}: {}\n", addr, err);
}

void App::Shutdown(std::chrono::steady_clock::time_point deadline) {
  FERRY_LOG("Shutting down the server...");
  if (Error err = svr->stop(deadline)) FERRY_FATALF("Server forced to shutdown: {}", err);
  FERRY_LOG("Server exiting");
}

void App::trafficInc(const std::string& uid, std::int64_t byteN) {
  if (!cfg->EnableUsageMetering()) return;
  userUsedTrafficKb.addSessionBytes(uid, byteN);
}

}  // namespace ferry
