#include "platform/heap_stats.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

namespace ferry {
namespace {

// Striped counters: each thread adds to its own cache line, so counting costs one uncontended
// relaxed add per allocation.
constexpr int kStripes = 64;
struct alignas(64) Stripe {
  std::atomic<std::uint64_t> bytes{0};
};
Stripe gStripes[kStripes];

inline Stripe& myStripe() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned index = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return gStripes[index];
}

inline void count(std::size_t n) { myStripe().bytes.fetch_add(n, std::memory_order_relaxed); }

void* allocate(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) {
      count(n);
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void* allocateAligned(std::size_t n, std::size_t align) {
  if (n == 0) n = 1;
  n = (n + align - 1) / align * align;
  for (;;) {
    if (void* p = std::aligned_alloc(align, n)) {
      count(n);
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

}  // namespace

std::uint64_t heapBytesInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<std::uint64_t>(mi.uordblks) + static_cast<std::uint64_t>(mi.hblkhd);
}

std::uint64_t heapBytesAllocatedTotal() {
  std::uint64_t sum = 0;
  for (auto& s : gStripes) sum += s.bytes.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace ferry

// Global allocation functions: the standard behaviour plus the byte count.
void* operator new(std::size_t n) { return ferry::allocate(n); }
void* operator new[](std::size_t n) { return ferry::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ferry::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ferry::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return ferry::allocateAligned(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return ferry::allocateAligned(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
