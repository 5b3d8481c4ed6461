#pragma once
// Running a test's own coroutines: a loop on a few threads for clients and destinations, apart
// from the node's; a one-thread run with a deadline; a condition other threads set.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/asio.hpp"

namespace ferry::test {

// Ends the process after a failure report: a scenario still running points into the test.
[[noreturn]] void scenarioTimedOut(std::chrono::milliseconds limit);

// Reports an exception a test peer's coroutine let escape as a test failure.
void logException(std::exception_ptr e);

// An io_context run on `threads` threads until stop() or destruction.
class Loop {
 public:
  explicit Loop(int threads = 4);
  ~Loop() { stop(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  asio::io_context& ioc() { return ioc_; }
  // Ends the threads; pending coroutine frames are destroyed with the io_context. Owners whose
  // members the loop's coroutines use call it first in their destructor.
  void stop();

  // Runs one scenario on a strand of its own and waits for it. A scenario that hangs fails the
  // test and ends the process.
  template <class T>
  T run(awaitable<T> a, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto fut = asio::co_spawn(asio::make_strand(ioc_), std::move(a), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) scenarioTimedOut(limit);
    return fut.get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs `task` on `ctx` (on this thread) until it finishes, at most `limit`, then stops the
// context. An exception from the task is rethrown here.
void runTest(asio::io_context& ctx, awaitable<void> task, std::chrono::seconds limit = std::chrono::seconds(20));

awaitable<void> sleepFor(std::chrono::steady_clock::duration d);

// Polls `done` on this thread every `every` until it holds (true) or `limit` has passed (false).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(10));

// Waits for a condition set by other threads.
class Events {
 public:
  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }
  template <class P>
  bool waitFor(P&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace ferry::test
