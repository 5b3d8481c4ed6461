#include "platform/heap_trim.hpp"

#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/heap_stats.hpp"
#include "platform/task_counter.hpp"

namespace ferry {

std::uint64_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool HeapTrimmer::check(bool freedPinning) {
  const std::uint64_t inUse = heapBytesInUse();
  const std::uint64_t rss = residentBytes();
  const std::uint64_t gap = rss > inUse ? rss - inUse : 0;
  if (first_) {
    first_ = false;
    floor_ = gap;
    peakInUse_ = inUse;
    return false;
  }
  if (gap < floor_) floor_ = gap;
  if (inUse > peakInUse_) peakInUse_ = inUse;
  // Either resident memory has drifted above what the heap uses, or the heap has shrunk by more
  // than the slack since the last trim (sessions ended; their chunks are free but still resident).
  const bool drifted = gap > floor_ + slack_;
  const bool shrank = inUse + slack_ < peakInUse_;
  if (!drifted && !shrank && !freedPinning) return false;
  releaseFreeHeap();
  const std::uint64_t after = residentBytes();
  const std::uint64_t inUseAfter = heapBytesInUse();
  floor_ = after > inUseAfter ? after - inUseAfter : 0;
  peakInUse_ = inUseAfter;
  return true;
}

awaitable<void> trimHeapLoop(std::chrono::milliseconds period, std::vector<asio::io_context*> contexts,
                             std::function<std::size_t()> trimCaches) {
  TaskGuard task;
  HeapTrimmer trimmer;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(nothrow);
    if (ec) co_return;
    // What the caches let go of since the last look: small, but spread between free chunks, so
    // freeing it lets them merge into whole pages that a trim can give back.
    const std::size_t freed = trimCaches ? trimCaches() : 0;
    if (!trimmer.check(freed > 0)) continue;
    // The heap shrank: the blocks each context thread's cache still holds go back too, so that
    // the pages they sit on can be given back at the next look.
    for (asio::io_context* ioc : contexts) asio::post(*ioc, [] { flushThreadHeapCache(); });
  }
}

}  // namespace ferry
