#include "platform/io_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sched.h>

#include <algorithm>

#include "platform/task_counter.hpp"

namespace ferry {

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

IoPool::IoPool(unsigned n) {
  n = std::max(1u, n);
  for (unsigned i = 0; i < n; ++i) {
    // Concurrency hint 1: each context is only ever run by its own thread, so a handler's posts
    // stay on that thread's queue and wake no other (docs/architecture.md; Asio still locks).
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
    // The reactor (its epoll, eventfd and timerfd descriptors) comes with the first I/O object;
    // made now, a context's descriptors are there from the start, not with its first connection.
    asio::steady_timer warm(*contexts_.back());
  }
}

IoPool::~IoPool() { stop(); }

std::vector<asio::io_context*> IoPool::contexts() const {
  std::vector<asio::io_context*> out;
  out.reserve(contexts_.size());
  for (const auto& c : contexts_) out.push_back(c.get());
  return out;
}

void IoPool::start() {
  for (auto& c : contexts_) {
    asio::io_context* ioc = c.get();
    threads_.emplace_back([this, ioc] {
      {
        TaskGuard task;
        ioc->run();
      }
      finished_.fetch_add(1);
    });
  }
}

bool IoPool::finish(std::chrono::steady_clock::time_point deadline) {
  for (auto& w : work_) w.reset();
  while (finished_.load() < threads_.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return finished_.load() >= threads_.size();
}

void IoPool::stop() {
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace ferry
