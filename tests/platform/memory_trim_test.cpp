// What ferry keeps for reuse after a burst, and gives back: the relay buffers' per-thread caches
// and the reactor's spare socket states.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <vector>

#include "platform/asio.hpp"
#include "platform/buffer_pool.hpp"
#include "platform/reactor_trim.hpp"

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

#if defined(BOOST_ASIO_HAS_EPOLL)
TEST(ReactorTrim, FreesTheStatesOfClosedSocketsBeyondWhatItKeeps) {
  ASSERT_TRUE(reactorTrimSupported());
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  {
    // 300 connections, both ends registered with the reactor (a pending read each), then closed.
    std::vector<tcp::socket> ends;
    for (int i = 0; i < 300; ++i) {
      tcp::socket c(ioc);
      c.connect(acceptor.local_endpoint());
      ends.push_back(std::move(c));
      ends.push_back(acceptor.accept());
    }
    char byte;
    for (auto& s : ends) s.async_read_some(asio::buffer(&byte, 1), [](error_code, std::size_t) {});
    for (auto& s : ends) s.close();
    ioc.run_for(std::chrono::milliseconds(50));
  }
  auto trimOnce = [&](std::size_t keep) {
    ContextTrim got;
    bool done = false;
    asio::post(ioc, [&] {
      trimContext(ioc, keep, [&](ContextTrim t) {
        got = t;
        done = true;
      });
    });
    ioc.restart();
    while (!done && ioc.run_one_for(std::chrono::seconds(1)) > 0) {
    }
    EXPECT_TRUE(done);
    return got;
  };
  const ContextTrim first = trimOnce(64);
  EXPECT_EQ(first.statesKept, 64u);
  EXPECT_GE(first.statesFreed, 600u - 64u) << "every closed socket's state but the kept ones";
  const ContextTrim second = trimOnce(64);
  EXPECT_EQ(second.statesFreed, 0u);
  EXPECT_EQ(second.statesKept, 64u);

  // The kept states are reused: new sockets work as before.
  tcp::socket c(ioc);
  c.connect(acceptor.local_endpoint());
  tcp::socket s = acceptor.accept();
  asio::write(c, asio::buffer("x", 1));
  char got = 0;
  EXPECT_EQ(asio::read(s, asio::buffer(&got, 1)), 1u);
  EXPECT_EQ(got, 'x');
}
#endif

}  // namespace
}  // namespace ferry
