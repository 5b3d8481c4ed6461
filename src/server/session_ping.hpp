#pragma once
// Keep-alive for quiet sessions: fronts and CDNs cut a WebSocket that carries nothing for a
// while (Cloudflare after 100 s, nginx at its proxy_read_timeout), so a session that has been
// quiet for the interval gets a ping from the node. The client's pong is handled by the
// connection's read; it needs nothing from the relay.
#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "platform/asio.hpp"
#include "platform/ws_conn.hpp"

namespace ferry {

class QuietPinger {
 public:
  using Clock = std::chrono::steady_clock;

  // `lastActive` is the session's last byte either way, kept up to date by the relay while
  // enabled(); it must outlive this object.
  QuietPinger(WsConn& ws, std::chrono::milliseconds interval, const Clock::time_point& lastActive)
      : ws_(ws), interval_(interval), lastActive_(lastActive), timer_(ws.get_executor()) {}

  bool enabled() const { return interval_.count() > 0; }
  // Pings after each quiet interval until stop() or a failed ping; returns at once when off.
  // At most one ping is in flight, beside the relay's one read and one write.
  awaitable<void> run();
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  WsConn& ws_;
  const std::chrono::milliseconds interval_;
  const Clock::time_point& lastActive_;
  Clock::time_point lastPing_{};
  asio::steady_timer timer_;
  bool stopped_ = false;
};

}  // namespace ferry
