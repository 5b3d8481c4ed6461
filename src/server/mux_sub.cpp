// A mux sub-connection's life: dialled, its pumps run (and its idle watch) until both end, then
// its End, its slot and its sockets given back (an XUDP socket kept for the user's next session).
#include <cerrno>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/task_counter.hpp"
#include "server/mux_session.hpp"

namespace ferry::muxrelay {

awaitable<bool> MuxSession::dialSub(Sub& s) {
  if (s.network == mux::kNetTcp) co_return co_await dialTcpSub(s);
  co_return co_await dialUdpSub(s);
}

awaitable<void> MuxSession::runSub(std::shared_ptr<Sub> s) {
  TaskGuard task;
  const SubTaskEnded ended{this};

  const bool dialed = co_await dialSub(*s);
  if (!dialed) s->failed = true;
  if (dialed && !s->closing && !ending_) {
    s->logger.debug("Mux sub-connection opened");
    using namespace asio::experimental::awaitable_operators;
    if (s->network == mux::kNetTcp && !watchesIdle()) {
      auto up = tcpUp(s);
      auto down = tcpDown(s);
      auto both = std::move(up) && std::move(down);
      co_await std::move(both);
    } else if (s->network == mux::kNetTcp) {
      auto up = tcpUp(s);
      auto down = tcpDown(s);
      auto idle = subIdle(s);
      auto all = std::move(up) && std::move(down) && std::move(idle);
      co_await std::move(all);
    } else {
      auto up = udpUp(s);
      auto down = udpDown(s);
      auto idle = subIdle(s);
      auto all = std::move(up) && std::move(down) && std::move(idle);
      co_await std::move(all);
    }
  }
  if (auto it = subs_.find(s->id); it != subs_.end() && it->second == s) {
    subs_.erase(it);
    if (endedIds_.size() >= kMaxEndedIds) endedIds_.clear();
    endedIds_.insert(s->id);
  }
  if (auto it = endingSubs_.find(s->id); it != endingSubs_.end() && it->second == s) endingSubs_.erase(it);
  if (s->sendEnd && !ending_) queueFrame(s->id, mux::kEnd, s->failed ? mux::kOptError : 0);
  if (s->tcpSock.is_open()) closeTcpWithoutResetLater(std::move(s->tcpSock), app_.timings().closeGrace);
  error_code ignored;
  if (s->xudp && dialed && !s->failed && s->udpSock.is_open()) {
    // Kept for the user's next session that names the same global ID.
    const bool v6 = s->family == udp::v6();
    const int fd = s->udpSock.release(ignored);
    if (!ignored) {
      app_.keptUdp.put(uid_, s->globalId, {fd, v6}, app_.muxSettings.udpIdleTimeout,
                       app_.muxSettings.muxMaxSubConnections);
    }
  }
  s->udpSock.close(ignored);
  // A reader waiting for this one's queue to drain goes on.
  if (slow_ == s) readerWake_.cancel();
}

std::chrono::milliseconds MuxSession::subIdleLimit(const Sub& s) const {
  if (s.network == mux::kNetTcp) return idleLimit_;
  const std::chrono::milliseconds udp = app_.muxSettings.udpIdleTimeout;
  return watchesIdle() ? std::min(udp, idleLimit_) : udp;
}

awaitable<void> MuxSession::subIdle(std::shared_ptr<Sub> s) {
  TaskGuard task;
  const std::chrono::milliseconds limit = subIdleLimit(*s);
  for (;;) {
    s->idle.expires_at(s->lastActive + limit);
    auto [ec] = co_await s->idle.async_wait(nothrow);
    (void)ec;
    if (s->closing) co_return;
    if (Clock::now() - s->lastActive >= limit) break;
  }
  const std::string idle = fmt::format("{}s", limit.count() / 1000.0);
  if (s->network == mux::kNetUdp) {
    s->logger.info("UDP sub-connection idle, closed", {{"idle", idle}});
  } else {
    s->logger.info("Sub-connection idle, closed", {{"idle", idle}});
  }
  s->close();
}

}  // namespace ferry::muxrelay
