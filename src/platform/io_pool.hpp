#pragma once
// One io_context per core, each run by a thread of its own. A connection belongs to one context
// for life (the node's HTTP front accepts on every context; client mode hands connections out in
// turn), so a session's completions never hop threads and need no strand. Measured on the relay: one io_context shared by 15 threads ran a single stream
// at a tenth of the speed of one thread, because nearly every completion woke another thread.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/asio.hpp"

namespace ferry {

class IoPool {
 public:
  explicit IoPool(unsigned n);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  // Stops every context and joins the threads.
  ~IoPool();

  // The first context: listeners, signals, timers of the node's own.
  asio::io_context& main() { return *contexts_.front(); }
  std::vector<asio::io_context*> contexts() const;

  // One thread per context; every thread holds a TaskGuard while it runs.
  void start();
  // Lets each context's run() return once it has no work left, then waits until `deadline` for
  // the threads to end. True when they all did.
  bool finish(std::chrono::steady_clock::time_point deadline);
  // Stops every context at once (pending handlers are dropped) and joins the threads.
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> finished_{0};
};

// Cores this process may run on (taskset and cgroup cpusets narrow it), not all the machine has.
unsigned usableCores();

}  // namespace ferry
