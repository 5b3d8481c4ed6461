#include "platform/heap_trim.hpp"

#include <boost/asio/steady_timer.hpp>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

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

bool HeapTrimmer::check() {
  const std::uint64_t inUse = heapBytesInUse();
  const std::uint64_t rss = residentBytes();
  const std::uint64_t gap = rss > inUse ? rss - inUse : 0;
  if (first_) {
    first_ = false;
    floor_ = gap;
    return false;
  }
  if (gap < floor_) floor_ = gap;
  if (gap <= floor_ + slack_) return false;
  ::malloc_trim(0);
  const std::uint64_t after = residentBytes();
  const std::uint64_t inUseAfter = heapBytesInUse();
  floor_ = after > inUseAfter ? after - inUseAfter : 0;
  return true;
}

awaitable<void> trimHeapLoop(std::chrono::milliseconds period) {
  TaskGuard task;
  HeapTrimmer trimmer;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(nothrow);
    if (ec) co_return;
    trimmer.check();
  }
}

}  // namespace ferry
