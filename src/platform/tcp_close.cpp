#include "platform/tcp_close.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ferry {
using Clock = std::chrono::steady_clock;

std::size_t readNow(tcp::socket& s, std::span<const asio::mutable_buffer> bufs, error_code& ec) {
  std::array<iovec, kReadNowMaxBuffers> iov;
  const std::size_t count = std::min(bufs.size(), iov.size());
  for (std::size_t i = 0; i < count; ++i) iov[i] = iovec{bufs[i].data(), bufs[i].size()};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  for (;;) {
    const ssize_t r = ::recvmsg(s.native_handle(), &msg, MSG_DONTWAIT);
    if (r > 0) {
      ec = {};
      return static_cast<std::size_t>(r);
    }
    if (r == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

namespace {

bool wouldBlock(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// Most peers have ended (or sent) by the time we close: reads that do not wait settle that
// without a timer. True when the drain is over (the peer ended, failed, or sent data while
// `untilData`).
bool drainNow(tcp::socket& s, bool untilData) {
  std::array<char, 2048> sink;
  const std::array<asio::mutable_buffer, 1> into{asio::buffer(sink)};
  error_code ec;
  for (int i = 0; i < 32; ++i) {
    const std::size_t n = readNow(s, into, ec);
    if (wouldBlock(ec)) return false;
    if (ec || (untilData && n > 0)) return true;
  }
  return false;
}

awaitable<void> closeOwnedWithoutReset(tcp::socket s, std::chrono::milliseconds bound) {
  co_await closeWithoutReset(s, bound);
}

}  // namespace

awaitable<void> discardUntil(tcp::socket& s, Clock::time_point deadline, bool untilData) {
  if (drainNow(s, untilData)) co_return;
  std::array<char, 2048> sink;
  asio::steady_timer timer(s.get_executor(), deadline);
  for (;;) {
    auto read = s.async_read_some(asio::buffer(sink), asio::deferred);
    auto wait = timer.async_wait(asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(read), std::move(wait));
    auto [order, rec, n, tec] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)tec;
    if (order[0] != 0 || rec || (untilData && n > 0)) break;
    // A peer that never stops sending always has a read ready before the timer: the deadline
    // is checked here too, or the drain would last as long as the peer sends.
    if (Clock::now() >= deadline) break;
  }
}

awaitable<void> closeWithoutReset(tcp::socket& s, std::chrono::milliseconds bound, bool finSent) {
  if (!s.is_open()) co_return;
  error_code ignored;
  if (!finSent) s.shutdown(tcp::socket::shutdown_send, ignored);
  co_await discardUntil(s, Clock::now() + bound);
  s.close(ignored);
}

void closeWithoutResetLater(tcp::socket s, std::chrono::milliseconds bound,
                            std::function<void(std::exception_ptr)> onEnd) {
  if (!s.is_open()) return;
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  if (drainNow(s, false)) {
    s.close(ec);
    return;
  }
  auto exec = s.get_executor();
  asio::co_spawn(exec, closeOwnedWithoutReset(std::move(s), bound), std::move(onEnd));
}

}  // namespace ferry
