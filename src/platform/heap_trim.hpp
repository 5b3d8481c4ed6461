#pragma once
// Gives memory freed after a burst of sessions back to the system. The allocator keeps freed
// chunks for reuse and only returns what sits at the top of a heap, so after a thousand sessions
// close, resident memory stays near its peak. A loop on the node's main context watches how far
// resident memory is above what the heap still uses, and trims when that gap has grown.
#include <chrono>
#include <cstdint>

#include "platform/asio.hpp"

namespace ferry {

// Resident memory of this process, from /proc/self/statm; 0 when unreadable.
std::uint64_t residentBytes();

class HeapTrimmer {
 public:
  // Trims once resident memory exceeds heap use by `slack` more than it did after the last trim.
  explicit HeapTrimmer(std::uint64_t slack = 1u << 20) : slack_(slack) {}
  // One look; true when it trimmed.
  bool check();

 private:
  std::uint64_t slack_;
  std::uint64_t floor_ = 0;  // resident minus heap use right after the last trim
  bool first_ = true;
};

// Runs a HeapTrimmer every `period` for the life of the process.
awaitable<void> trimHeapLoop(std::chrono::milliseconds period);

}  // namespace ferry
