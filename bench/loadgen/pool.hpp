#pragma once
// Threads of the load generator: one io_context per thread, so every session runs on one
// thread without strands, and sessions are spread over the threads round-robin.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "platform/asio.hpp"

namespace ferry::loadgen {

// What a worker closes when the run ends: every socket a session or a target still holds.
// Touched only from its worker's thread.
class CloseList {
 public:
  using Handle = std::list<std::function<void()>>::iterator;
  Handle add(std::function<void()> close);
  void remove(Handle h) { items_.erase(h); }
  void closeAll();
  bool closed() const { return closed_; }

 private:
  std::list<std::function<void()>> items_;
  bool closed_ = false;
};

// Registers a closer for the lifetime of a coroutine frame.
class Closing {
 public:
  Closing(CloseList& list, std::function<void()> close);
  ~Closing() { list_.remove(handle_); }
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;

 private:
  CloseList& list_;
  CloseList::Handle handle_;
};

struct Worker {
  // The lists outlive the context: a session frame destroyed with the context unlists itself.
  CloseList clients;  // sessions towards the node
  CloseList targets;  // the built-in destination's connections
  asio::io_context ctx{1};
  asio::steady_timer gate{ctx, asio::steady_timer::time_point::max()};
};

class Pool {
 public:
  explicit Pool(int threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int size() const { return static_cast<int>(workers_.size()); }
  Worker& at(int i) { return *workers_[static_cast<std::size_t>(i) % workers_.size()]; }

  // Lets every session waiting at its worker's gate go on.
  void openGate();
  bool gateOpen() const { return gateOpen_.load(std::memory_order_acquire); }
  // Closes the listed sockets on every worker (from its own thread) and waits until done.
  void closeClients();
  void closeTargets();
  // Ends the threads: lets the contexts run out, then stops them after `grace`.
  void stop(std::chrono::milliseconds grace);

 private:
  void onEachWorker(const std::function<void(Worker&)>& fn);
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<bool> gateOpen_{false};
  std::atomic<int> running_{0};
};

// Waits at the worker's gate unless it is open already.
awaitable<void> waitGate(Pool& pool, Worker& w);

// CPUs this process may run on (its affinity mask), at least 1.
int availableCpus();

}  // namespace ferry::loadgen
