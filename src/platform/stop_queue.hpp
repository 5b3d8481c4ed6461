#pragma once
// The stop queue: operating-system signal numbers, capacity 1. The interrupt handler puts into
// it without waiting (a signal that finds it full is dropped); the entry and the push loop take
// from it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/asio.hpp"

namespace ferry {

class StopQueue {
 public:
  explicit StopQueue(asio::any_io_executor ex) : ch_(ex, 1) {}

  bool tryPut(int sig) { return ch_.try_send(error_code{}, sig); }
  // Waits for room.
  awaitable<void> put(int sig) { co_await ch_.async_send(error_code{}, sig, nothrow); }
  awaitable<int> take() {
    auto [ec, sig] = co_await ch_.async_receive(nothrow);
    co_return ec ? 0 : sig;
  }
  // For a thread that is not an io thread.
  int takeBlocking() { return ch_.async_receive(asio::use_future).get(); }
  void close() { ch_.close(); }

  asio::experimental::concurrent_channel<void(error_code, int)>& channel() { return ch_; }

 private:
  asio::experimental::concurrent_channel<void(error_code, int)> ch_;
};

}  // namespace ferry
