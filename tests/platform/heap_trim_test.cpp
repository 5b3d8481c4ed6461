// The heap trimmer: memory freed after a burst goes back to the system even when long-lived
// allocations sit between the freed chunks.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/heap_trim.hpp"

namespace ferry {
namespace {

TEST(HeapTrimmer, GivesBackWhatABurstLeftBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // ASan quarantines freed memory; TSan's allocator keeps its own caches, out of malloc_trim's reach.
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory by design";
#endif
  HeapTrimmer trimmer(4u << 20);
  EXPECT_FALSE(trimmer.check()) << "the first look only takes the floor";
  EXPECT_FALSE(trimmer.check()) << "nothing has been freed";

  // 48 MiB in 12 KiB chunks, each followed by a small allocation that stays (as a session's
  // buffers are followed by longer-lived state), then the chunks freed.
  std::vector<std::unique_ptr<char[]>> burst;
  std::vector<std::unique_ptr<char[]>> stay;
  for (int i = 0; i < 4096; ++i) {
    burst.emplace_back(new char[12 * 1024]);
    for (int k = 0; k < 12 * 1024; k += 4096) burst.back()[k] = 1;  // make the pages resident
    stay.emplace_back(new char[64]);
  }
  const std::uint64_t peak = residentBytes();
  burst.clear();
  const std::uint64_t freed = residentBytes();
  ASSERT_GT(freed, 0u);
  trimmer.check();  // glibc's allocator gives the pages back here; jemalloc already has
  const std::uint64_t after = residentBytes();
  EXPECT_LT(after + (32u << 20), peak) << "peak " << peak << ", after free " << freed << ", after trim " << after;
  EXPECT_FALSE(trimmer.check()) << "trimmed already";
}

}  // namespace
}  // namespace ferry
