// connectWithin over real loopback listeners: connects that complete inside connect(), ones that
// have to be waited for, refusals, and the deadline.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <optional>
#include <vector>

#include "platform/dial.hpp"

namespace ferry {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

struct Outcome {
  Connected<tcp::endpoint> result;
  bool open = false;      // the socket after the call
  bool peerSeen = false;  // the connected-to end's listener accepted it
  Clock::duration took{};
};

TEST(ConnectWithin, ConnectsRefusesAndTimesOut) {
  asio::io_context ioc;
  tcp::acceptor open(ioc, loopback(0));
  open.listen();
  tcp::acceptor closedOne(ioc, loopback(0));
  const tcp::endpoint refused = closedOne.local_endpoint();
  closedOne.close();
  // A listener whose accept queue is full drops further SYNs: a connect to it stays in SYN_SENT
  // until the queue has room and the SYN is sent again (after about a second).
  tcp::acceptor full(ioc, loopback(0));
  full.listen(0);
  tcp::socket filler(ioc);
  filler.connect(full.local_endpoint());

  struct Case {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    std::chrono::milliseconds within;
    std::optional<std::chrono::milliseconds> drainFullAfter;  // make room in the full queue
    bool connects;
    error_code error;
    bool timedOut;
    std::chrono::milliseconds atLeast, atMost;
  };
  const Case cases[] = {
      {"answers at once", {open.local_endpoint()}, 2000ms, {}, true, {}, false, 0ms, 500ms},
      {"refused, then one that answers", {refused, open.local_endpoint()}, 2000ms, {}, true, {}, false, 0ms, 500ms},
      {"refused", {refused}, 2000ms, {}, false, asio::error::connection_refused, false, 0ms, 500ms},
      {"silent past the deadline", {full.local_endpoint()}, 400ms, {}, false, {}, true, 350ms, 1500ms},
      {"silent, then refused is not tried", {full.local_endpoint(), refused}, 400ms, {}, false, {}, true, 350ms, 1500ms},
      // Last: it empties the full queue.
      {"waited for, then answers", {full.local_endpoint()}, 4000ms, 200ms, true, {}, false, 800ms, 3500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket sock(ioc);
    std::optional<tcp::socket> drained;
    asio::steady_timer drain(ioc);
    if (c.drainFullAfter) {
      drain.expires_after(*c.drainFullAfter);
      drain.async_wait([&](const error_code& ec) {
        if (!ec) drained.emplace(full.accept());  // the filler: the queue has room again
      });
    }
    auto run = [&]() -> awaitable<Outcome> {
      Outcome o;
      const auto start = Clock::now();
      o.result = co_await connectWithin(sock, c.endpoints, start + c.within);
      o.took = Clock::now() - start;
      o.open = sock.is_open();
      co_return o;
    };
    auto f = asio::co_spawn(ioc, run(), asio::use_future);
    ioc.restart();
    while (f.wait_for(0s) != std::future_status::ready) ioc.run_one_for(10ms);
    Outcome o = f.get();
    drain.cancel();
    EXPECT_EQ(static_cast<bool>(o.result), c.connects) << o.result.error.message();
    EXPECT_EQ(o.result.timedOut, c.timedOut);
    EXPECT_EQ(o.open, c.connects) << "a failed dial leaves the socket closed";
    if (c.connects) {
      EXPECT_EQ(o.result.endpoint, c.endpoints.back());
      EXPECT_EQ(sock.remote_endpoint(), c.endpoints.back());
    } else if (!c.timedOut) {
      EXPECT_EQ(o.result.error, c.error) << o.result.error.message();
    }
    EXPECT_GE(o.took, c.atLeast);
    EXPECT_LE(o.took, c.atMost);
    // The socket stays usable by Asio after either kind of connect.
    if (c.connects) {
      tcp::acceptor& listener = c.drainFullAfter ? full : open;
      tcp::socket peer = listener.accept();
      const char ping[4] = {'p', 'i', 'n', 'g'};
      auto send = [&]() -> awaitable<std::size_t> {
        co_return co_await asio::async_write(sock, asio::buffer(ping), asio::use_awaitable);
      };
      auto sent = asio::co_spawn(ioc, send(), asio::use_future);
      ioc.restart();
      while (sent.wait_for(0s) != std::future_status::ready) ioc.run_one_for(10ms);
      EXPECT_EQ(sent.get(), 4u);
      char got[4];
      asio::read(peer, asio::buffer(got));
      EXPECT_EQ(std::string(got, 4), "ping");
    }
  }
}

}  // namespace
}  // namespace ferry
