#pragma once
// A task group: the coroutines of one session that end together. Each spawned task runs on the
// group's executor; join() returns once every one of them has ended, then rethrows the first
// exception any of them (or the caller, through fail()) met. Ending them is the session's: it
// cancels what they wait on, and the group only waits. (Asio's && operator does the same with a
// frame and a spawned task more per session: 1.1 KB of every idle session.)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>

#include "platform/asio.hpp"

namespace ferry {

class TaskGroup {
 public:
  explicit TaskGroup(const asio::any_io_executor& ex) : wake_(ex) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(awaitable<void> task) {
    ++running_;
    asio::co_spawn(wake_.get_executor(), std::move(task), [this](std::exception_ptr e) {
      fail(e);
      --running_;
      wake_.cancel();
    });
  }
  // Keeps `e` (when it is the first) for join() to rethrow.
  void fail(std::exception_ptr e) {
    if (e && !error_) error_ = e;
  }
  // Must be awaited before the group goes.
  awaitable<void> join() {
    while (running_ > 0) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await wake_.async_wait(nothrow);
      (void)ec;
    }
    if (error_) std::rethrow_exception(error_);
  }

 private:
  asio::steady_timer wake_;
  int running_ = 0;
  std::exception_ptr error_;
};

}  // namespace ferry
