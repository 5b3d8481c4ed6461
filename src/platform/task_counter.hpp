#pragma once
// The running-task count: live coroutines and threads of the process. Each is counted by a
// TaskGuard for as long as it lives.
#include <atomic>
#include <cstdint>

namespace ferry {

class TaskGuard {
 public:
  TaskGuard() noexcept { live().fetch_add(1, std::memory_order_relaxed); }
  ~TaskGuard() { live().fetch_sub(1, std::memory_order_relaxed); }
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;

  static std::int64_t count() noexcept {
    auto n = live().load(std::memory_order_relaxed);
    return n < 1 ? 1 : n;
  }

 private:
  static std::atomic<std::int64_t>& live() noexcept {
    static std::atomic<std::int64_t> n{0};
    return n;
  }
};

}  // namespace ferry
