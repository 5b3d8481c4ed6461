#include "platform/heap_stats.hpp"

#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace ferry {
namespace {

// One accounting for both figures: every block ferry's C++ code and OpenSSL allocate is counted
// at its usable size when it is made (into the total and the bytes in use) and when it is freed
// (out of the bytes in use). So the bytes in use are the total less what was freed, and can never
// exceed it.
//
// Striped counters: each thread adds to its own cache line, so counting costs two uncontended
// relaxed adds per allocation. A block freed on another thread than the one that made it moves
// counts between stripes; only the sums mean anything.
constexpr int kStripes = 64;
struct alignas(64) Stripe {
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::int64_t> inUse{0};
};
Stripe gStripes[kStripes];

inline Stripe& myStripe() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned index = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return gStripes[index];
}

inline void counted(void* p) {
  const std::size_t n = malloc_usable_size(p);
  Stripe& s = myStripe();
  s.total.fetch_add(n, std::memory_order_relaxed);
  s.inUse.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
}

inline void uncounted(void* p) {
  if (p == nullptr) return;
  myStripe().inUse.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

void* allocate(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) {
      counted(p);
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
      counted(p);
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void release(void* p) noexcept {
  uncounted(p);
  std::free(p);
}

void* sslMalloc(std::size_t n, const char*, int) {
  void* p = std::malloc(n);
  if (p) counted(p);
  return p;
}

void* sslRealloc(void* old, std::size_t n, const char*, int) {
  // The old block's size is taken before realloc may free it.
  const std::size_t before = old ? malloc_usable_size(old) : 0;
  void* p = std::realloc(old, n);
  if (p == nullptr) return nullptr;  // the old block is untouched (or n was 0 and it is gone)
  Stripe& s = myStripe();
  const std::size_t after = malloc_usable_size(p);
  s.total.fetch_add(after, std::memory_order_relaxed);
  s.inUse.fetch_add(static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before), std::memory_order_relaxed);
  return p;
}

void sslFree(void* p, const char*, int) { release(p); }

// OpenSSL takes its allocation functions only before its first allocation, so they are set
// before any static constructor can initialise it.
__attribute__((constructor(101))) void countOpenSslAllocations() {
  CRYPTO_set_mem_functions(sslMalloc, sslRealloc, sslFree);
}

}  // namespace

std::uint64_t heapBytesInUse() {
  std::int64_t sum = 0;
  for (auto& s : gStripes) sum += s.inUse.load(std::memory_order_relaxed);
  return sum > 0 ? static_cast<std::uint64_t>(sum) : 0;
}

std::uint64_t heapBytesAllocatedTotal() {
  std::uint64_t sum = 0;
  for (auto& s : gStripes) sum += s.total.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace ferry

// Global allocation functions: the standard behaviour plus the accounting.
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
void operator delete(void* p) noexcept { ferry::release(p); }
void operator delete[](void* p) noexcept { ferry::release(p); }
void operator delete(void* p, std::size_t) noexcept { ferry::release(p); }
void operator delete[](void* p, std::size_t) noexcept { ferry::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { ferry::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { ferry::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ferry::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { ferry::release(p); }
