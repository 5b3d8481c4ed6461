#include "platform/heap_stats.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FERRY_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FERRY_SANITIZER_HEAP 1
#endif

#if defined(FERRY_SANITIZER_HEAP)
// The sanitizers' public allocator interface (clang ships it as <sanitizer/allocator_interface.h>,
// GCC does not ship the header; both runtimes have the function).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(FERRY_ALLOCATOR_JEMALLOC)
#include <jemalloc/jemalloc.h>
#else
#include <gnu/libc-version.h>
#include <malloc.h>
#endif

namespace ferry {

#if defined(FERRY_ALLOCATOR_JEMALLOC) && !defined(FERRY_SANITIZER_HEAP)

// Decay at once: pages freed by sessions that ended go back to the system without waiting for
// the allocator's next use of that arena (by default it keeps them for 10 s, and a quiet node
// would keep them until the next session). jemalloc reads this when it starts.
extern "C" {
const char* malloc_conf = "dirty_decay_ms:0,muzzy_decay_ms:0";
}

namespace {

// The statistics are a snapshot, renewed by writing the epoch.
void refreshStats() {
  std::uint64_t epoch = 1;
  std::size_t len = sizeof epoch;
  mallctl("epoch", &epoch, &len, &epoch, len);
}

std::uint64_t readU64(const std::size_t* mib, std::size_t miblen) {
  std::uint64_t v = 0;
  std::size_t len = sizeof v;
  if (mallctlbymib(mib, miblen, &v, &len, nullptr, 0) != 0) return 0;
  return v;
}

std::size_t readSize(const std::size_t* mib, std::size_t miblen) {
  std::size_t v = 0;
  std::size_t len = sizeof v;
  if (mallctlbymib(mib, miblen, &v, &len, nullptr, 0) != 0) return 0;
  return v;
}

unsigned readUnsigned(const char* name) {
  unsigned v = 0;
  std::size_t len = sizeof v;
  if (mallctl(name, &v, &len, nullptr, 0) != 0) return 0;
  return v;
}

struct Counted {
  std::uint64_t handedOut = 0;  // bytes handed out since start
  std::uint64_t inUse = 0;      // of them, not given back yet
};

// One kind of size class (small "bins" or large "lextents"), over all arenas: how many blocks of
// each class were handed out and given back, each block at its class's size. A thread's cache
// takes small blocks from its arena in batches; they count as handed out from then on.
void countClasses(const char* kind, const char* classCount, const char* classSize, Counted& c) {
  const unsigned classes = readUnsigned(classCount);
  const std::string prefix = std::string("stats.arenas.0.") + kind + ".0.";
  std::size_t mallocMib[6], dallocMib[6], sizeMib[4];
  std::size_t mallocLen = 6, dallocLen = 6, sizeLen = 4;
  if (mallctlnametomib((prefix + "nmalloc").c_str(), mallocMib, &mallocLen) != 0 ||
      mallctlnametomib((prefix + "ndalloc").c_str(), dallocMib, &dallocLen) != 0 ||
      mallctlnametomib(classSize, sizeMib, &sizeLen) != 0) {
    return;
  }
  mallocMib[2] = dallocMib[2] = MALLCTL_ARENAS_ALL;
  for (unsigned i = 0; i < classes; ++i) {
    mallocMib[4] = dallocMib[4] = sizeMib[2] = i;
    const std::uint64_t made = readU64(mallocMib, mallocLen);
    const std::uint64_t freed = std::min(readU64(dallocMib, dallocLen), made);
    const std::uint64_t size = readSize(sizeMib, sizeLen);
    c.handedOut += made * size;
    c.inUse += (made - freed) * size;
  }
}

Counted counted() {
  refreshStats();
  Counted c;
  countClasses("bins", "arenas.nbins", "arenas.bin.0.size", c);
  countClasses("lextents", "arenas.nlextents", "arenas.lextent.0.size", c);
  return c;
}

}  // namespace

std::uint64_t heapBytesInUse() { return counted().inUse; }

std::uint64_t heapBytesAllocatedTotal() { return counted().handedOut; }

void releaseFreeHeap() {
  const std::string purge = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
  mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
}

void flushThreadHeapCache() { mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0); }

const char* heapAllocatorName() {
  static const std::string name = "jemalloc " + std::to_string(JEMALLOC_VERSION_MAJOR) + "." +
                                  std::to_string(JEMALLOC_VERSION_MINOR) + "." + std::to_string(JEMALLOC_VERSION_BUGFIX);
  return name.c_str();
}

#else

std::uint64_t heapBytesInUse() {
#if defined(FERRY_SANITIZER_HEAP)
  return __sanitizer_get_current_allocated_bytes();
#else
  // Every arena's chunks in use plus the blocks glibc maps one by one.
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<std::uint64_t>(mi.uordblks) + static_cast<std::uint64_t>(mi.hblkhd);
#endif
}

std::uint64_t heapBytesAllocatedTotal() {
  static std::atomic<std::uint64_t> total{0};
  static std::atomic<std::uint64_t> last{0};
  const std::uint64_t now = heapBytesInUse();
  const std::uint64_t before = last.exchange(now);
  if (now > before) total.fetch_add(now - before);
  return total.load();
}

void releaseFreeHeap() {
#if !defined(FERRY_SANITIZER_HEAP)
  ::malloc_trim(0);
#endif
}

void flushThreadHeapCache() {}

const char* heapAllocatorName() {
#if defined(FERRY_SANITIZER_HEAP)
  return "the sanitizer's";
#else
  static const std::string name = std::string("glibc ") + gnu_get_libc_version();
  return name.c_str();
#endif
}

#endif

}  // namespace ferry
