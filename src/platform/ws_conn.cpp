#include "platform/ws_conn.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

#include "platform/nb_call.hpp"

namespace ferry {
namespace {

namespace websocket = beast::websocket;
using Kind = ws::MessageReader::Kind;

// A busy session's writes often complete at once, with no wait; after this many in a row the
// writer goes once through the executor, so that the session's other tasks (and the thread's
// other sessions) get their turn.
constexpr std::uint8_t kWritesPerTurn = 16;

// Buffers one send takes at most.
constexpr std::size_t kSendParts = 64;

}  // namespace

awaitable<void> WsConn::waitTurn() {
  asio::steady_timer wake(get_executor(), asio::steady_timer::time_point::max());
  Waiter w{&wake, nullptr};
  if (lastWaiter_) {
    lastWaiter_->next = &w;
  } else {
    waiters_ = &w;
  }
  lastWaiter_ = &w;
  // Ends when unlockWrite() hands this writer the lock (and unlinks it).
  auto [ec] = co_await wake.async_wait(nothrow);
  (void)ec;
}

bool WsConn::lockNow() {
  if (writing_) return false;
  writing_ = true;
  return true;
}

bool WsConn::stillOpen() {
  if (status_ == Status::Open) return true;
  unlockWrite({});
  return false;
}

awaitable<bool> WsConn::lockWrite() {
  if (!lockNow()) co_await waitTurn();
  co_return stillOpen();
}

void WsConn::unlockWrite(const error_code& ec) {
  if (ec) status_ = Status::Failed;
  if (Waiter* w = waiters_) {
    waiters_ = w->next;
    if (!waiters_) lastWaiter_ = nullptr;
    w->wake->cancel();  // the lock passes to it: writing_ stays set
    return;
  }
  writing_ = false;
}

awaitable<error_code> WsConn::sendAll(std::span<const std::uint8_t> head, std::span<const asio::const_buffer> parts) {
  const int fd = socket().native_handle();
  std::array<iovec, kSendParts> iov;
  std::size_t part = 0;    // the first part not wholly sent
  std::size_t offset = 0;  // of it, sent already
  bool waited = false;
  for (;;) {
    std::size_t n = 0;
    if (!head.empty()) iov[n++] = {const_cast<std::uint8_t*>(head.data()), head.size()};
    for (std::size_t i = part, off = offset; i < parts.size() && n < kSendParts; ++i, off = 0) {
      if (parts[i].size() > off) {
        iov[n++] = {static_cast<char*>(const_cast<void*>(parts[i].data())) + off, parts[i].size() - off};
      }
    }
    if (n == 0) break;
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = n;
    const NbResult r = nbCall([&] { return ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (r.ec == asio::error::would_block) {
      waited = true;
      auto [wec] = co_await socket().async_wait(tcp::socket::wait_write, nothrow);
      if (wec) co_return wec;
      continue;
    }
    if (r.ec) co_return r.ec;
    std::size_t sent = r.n;
    const std::size_t fromHead = std::min(sent, head.size());
    head = head.subspan(fromHead);
    sent -= fromHead;
    while (sent > 0) {
      const std::size_t left = parts[part].size() - offset;
      if (sent < left) {
        offset += sent;
        break;
      }
      sent -= left;
      ++part;
      offset = 0;
    }
    while (part < parts.size() && parts[part].size() == offset) {
      ++part;
      offset = 0;
    }
  }
  if (waited) {
    inARow_ = 0;
  } else if (++inARow_ >= kWritesPerTurn) {
    inARow_ = 0;
    co_await asio::post(get_executor(), asio::use_awaitable);
  }
  co_return error_code{};
}

awaitable<error_code> WsConn::sendControl(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, ws::kMaxHeadSize> head;
  const std::size_t len = ws::writeHead(head.data(), true, opcode, payload.size());
  const asio::const_buffer body = asio::buffer(payload.data(), payload.size());
  co_return co_await sendAll({head.data(), len}, {&body, payload.empty() ? 0u : 1u});
}

awaitable<WsConn::Done> WsConn::writeMessage(std::span<const asio::const_buffer> parts, asio::const_buffer one) {
  if (parts.empty()) parts = {&one, 1};
  // The lock without a coroutine of its own when it is free: this is every message's path.
  if (!lockNow()) co_await waitTurn();
  if (!stillOpen()) co_return Done{asio::error::operation_aborted, 0};
  const std::size_t size = asio::buffer_size(parts);
  std::array<std::uint8_t, ws::kMaxHeadSize> head;
  const std::size_t headLen = ws::writeHead(head.data(), true, binary_ ? ws::kBinary : ws::kText, size);
  error_code ec;
  if (!muted_) ec = co_await sendAll({head.data(), headLen}, parts);
  unlockWrite(ec);
  co_return Done{ec, ec ? 0 : size};
}

awaitable<std::tuple<error_code>> WsConn::ping() {
  if (!co_await lockWrite()) co_return std::tuple{error_code(asio::error::operation_aborted)};
  error_code ec;
  if (!muted_) ec = co_await sendControl(ws::kPing, {});
  unlockWrite(ec);
  co_return std::tuple{ec};
}

void WsConn::teardown() {
  error_code ec;
  socket().shutdown(tcp::socket::shutdown_send, ec);
  fin_ = ec == asio::error::not_connected ? Fin::PeerGone : Fin::Sent;
}

awaitable<error_code> WsConn::closeWith(std::uint16_t code, bool withCode, error_code result) {
  if (!co_await lockWrite()) co_return error_code(asio::error::operation_aborted);
  if (!closeSent_) {
    closeSent_ = true;
    const std::array<std::uint8_t, 2> payload{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    error_code ec;
    if (!muted_) ec = co_await sendControl(ws::kClose, {payload.data(), withCode ? 2u : 0u});
    if (ec) {
      unlockWrite(ec);
      co_return ec;
    }
  }
  teardown();
  status_ = result == websocket::error::closed ? Status::Closed : Status::Failed;
  unlockWrite({});
  co_return result;
}

awaitable<WsConn::Done> WsConn::readMessage(beast::flat_buffer& buffer) {
  std::size_t n = 0;
  if (status_ != Status::Open) co_return Done{asio::error::operation_aborted, 0};
  bool readable = false;  // the last wait found the socket readable
  for (;;) {
    const ws::MessageReader::Step s = reader_.next(transport_.aheadHeld());
    switch (s.kind) {
      case Kind::Data:
        if (!s.payload.empty()) {
          std::memcpy(buffer.prepare(s.payload.size()).data(), s.payload.data(), s.payload.size());
          buffer.commit(s.payload.size());
          n += s.payload.size();
        }
        transport_.aheadConsume(s.consumed);
        if (s.end) {
          gotBinary_ = reader_.opcode() == ws::kBinary;
          co_return Done{error_code{}, n};
        }
        continue;
      case Kind::Ping: {
        std::array<std::uint8_t, ws::kMaxControlPayload> payload;
        const std::size_t len = s.payload.size();
        std::memcpy(payload.data(), s.payload.data(), len);
        transport_.aheadConsume(s.consumed);
        if (!co_await lockWrite()) co_return Done{asio::error::operation_aborted, n};
        error_code ec;
        if (!muted_) ec = co_await sendControl(ws::kPong, {payload.data(), len});
        unlockWrite(ec);
        if (ec) co_return Done{ec, n};
        continue;
      }
      case Kind::Pong:
        transport_.aheadConsume(s.consumed);
        continue;
      case Kind::Close:
        reason_.code = s.closeCode;
        reason_.reason.assign(reinterpret_cast<const char*>(s.payload.data()), s.payload.size());
        transport_.aheadConsume(s.consumed);
        co_return Done{co_await closeWith(s.closeCode, s.closeCode != ws::kCloseNone, websocket::error::closed), n};
      case Kind::Fault:
        co_return Done{co_await closeWith(s.closeCode, true, s.error), n};
      case Kind::NeedMore:
        break;
    }
    // Nothing more can be read from what is held: receive, or wait for the socket.
    error_code ec = transport_.takeAheadError();
    if (!ec) {
      transport_.aheadFill(ec, readable);
      readable = false;
      if (!ec) continue;
      if (ec == asio::error::would_block) {
        ec = co_await transport_.aheadWaitFor();
        readable = !ec;
        if (!ec) continue;
      } else {
        (void)transport_.takeAheadError();  // the same failure, reported here
      }
    }
    status_ = Status::Failed;
    co_return Done{ec, n};
  }
}

}  // namespace ferry
