#include "server/session_ping.hpp"

#include <algorithm>

#include "platform/task_counter.hpp"

namespace ferry {

awaitable<void> QuietPinger::run() {
  if (!enabled()) co_return;
  TaskGuard task;
  while (!stopped_) {
    // Quiet since the last byte or the last ping, whichever came later.
    const Clock::time_point due = std::max(lastActive_, lastPing_) + interval_;
    timer_.expires_at(due);
    auto [ec] = co_await timer_.async_wait(nothrow);
    if (ec || stopped_) co_return;
    if (Clock::now() < std::max(lastActive_, lastPing_) + interval_) continue;
    lastPing_ = Clock::now();
    auto [pec] = co_await ws_.async_ping(nothrow);
    if (pec) co_return;  // the session is ending; its pumps see the same failure
  }
}

}  // namespace ferry
