// What ferry keeps for reuse after a burst, and gives back: the relay buffers' per-thread caches.
#include <gtest/gtest.h>

#include <vector>

#include "platform/buffer_pool.hpp"

namespace ferry {
namespace {

TEST(BufferPoolTrim, KeepsWhatWasUsedAndFreesWhatAQuietSpellDidNotNeed) {
  BufferPool pool(4096, 16);
  {
    std::vector<PooledBuffer> burst;
    for (int i = 0; i < 20; ++i) burst.push_back(pool.get());
  }
  EXPECT_EQ(pool.cached(), 16u) << "a full cache frees what comes back";
  EXPECT_EQ(pool.trim(2), 0u) << "the cache was drawn on since the last trim";
  EXPECT_EQ(pool.cached(), 16u);
  EXPECT_EQ(pool.trim(2), 14u) << "nothing was needed since: down to what is kept";
  EXPECT_EQ(pool.cached(), 2u);
  {
    PooledBuffer one = pool.get();  // draws the cache down to 1 before the next look
  }
  EXPECT_EQ(pool.trim(0), 1u) << "only what was never needed goes: the low-water mark";
  EXPECT_EQ(pool.cached(), 1u);
}


}  // namespace
}  // namespace ferry
