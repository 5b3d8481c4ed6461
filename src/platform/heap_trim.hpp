#pragma once
// Gives memory freed after a burst of sessions back to the system. An allocator keeps freed
// blocks for reuse (in each thread's cache, and glibc's on its heaps until a trim), so after a
// thousand sessions close, resident memory would stay near its peak. A loop on the node's main
// context watches how far resident memory is above what the heap still uses, and how far heap use
// has fallen from its peak, and trims when either has grown past a slack (heap_stats.hpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/asio.hpp"

namespace ferry {

// Resident memory of this process, from /proc/self/statm; 0 when unreadable.
std::uint64_t residentBytes();

class HeapTrimmer {
 public:
  // Trims once resident memory exceeds heap use by `slack` more than it did after the last trim,
  // or heap use is `slack` below its highest since the last trim.
  explicit HeapTrimmer(std::uint64_t slack = 1u << 20) : slack_(slack) {}
  // One look; true when it trimmed. `freedPinning`: long-lived blocks were just freed (cached
  // buffers), which can free whole pages without moving the figures much.
  bool check(bool freedPinning = false);

 private:
  std::uint64_t slack_;
  std::uint64_t floor_ = 0;      // resident minus heap use right after the last trim
  std::uint64_t peakInUse_ = 0;  // highest heap use seen since the last trim
  bool first_ = true;
};

// Every `period` for the life of the process: `trimCaches` (ferry's own caches, such as the relay
// buffers; it returns how many blocks it freed), then a HeapTrimmer look, which trims whenever the
// caches freed any. After a trim, each of `contexts` flushes its thread's cache of the allocator.
awaitable<void> trimHeapLoop(std::chrono::milliseconds period, std::vector<asio::io_context*> contexts,
                             std::function<std::size_t()> trimCaches);

}  // namespace ferry
