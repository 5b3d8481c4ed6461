// A mux TCP sub-connection: its destination dialled, the client's data written to it in order,
// and what it sends framed as Keeps, one chunk at a time.
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include <boost/asio/write.hpp>

#include "platform/task_counter.hpp"
#include "server/dst_dial.hpp"
#include "server/mux_session.hpp"

namespace ferry::muxrelay {
namespace {

// A downstream read of a TCP sub-connection takes at most this much (one frame).
constexpr std::size_t kSubChunk = 32 * 1024;

}  // namespace

awaitable<bool> MuxSession::dialTcpSub(Sub& s) {
  const std::chrono::milliseconds timeout = app_.timings().dialTimeout;
  const std::string host = s.target.host();
  Result<DialedTcp> d = co_await dialTcpDestination(host, s.target.port, timeout, app_.upGrader.peerTimeout);
  if (!d) {
    s.logger.error("Error starting sub-connection:", {{"err", d.error()}});
    co_return false;
  }
  s.tcpSock = std::move(d->socket);
  co_return true;
}

awaitable<void> MuxSession::tcpUp(std::shared_ptr<Sub> s) {
  TaskGuard task;
  for (;;) {
    while (s->upTcp.empty() && !s->closing && !s->clientEnd) {
      s->upWake.expires_at(Clock::time_point::max());
      auto [ec] = co_await s->upWake.async_wait(nothrow);
      (void)ec;
    }
    if (s->closing) break;
    if (s->upTcp.empty()) {  // the client's End, with everything before it delivered
      error_code ignored;
      s->tcpSock.shutdown(tcp::socket::shutdown_send, ignored);
      if (s->detached) s->close();  // nothing of its comes down any more
      break;
    }
    const std::vector<std::uint8_t> chunk = std::move(s->upTcp.front());
    s->upTcp.pop_front();
    auto [ec, n] = co_await asio::async_write(s->tcpSock, asio::buffer(chunk), nothrow);
    s->upBytes -= chunk.size();
    if (slow_ == s) readerWake_.cancel();
    if (ec) {
      if (!s->closing) {
        s->logger.error("Error writing to TCP connection:", {{"err", relayErrorText(ec)}});
        s->failed = true;
      }
      s->close();
      break;
    }
  }
}

awaitable<void> MuxSession::tcpDown(std::shared_ptr<Sub> s) {
  TaskGuard task;
  for (;;) {
    if (s->closing) break;
    auto [wec] = co_await s->tcpSock.async_wait(tcp::socket::wait_read, nothrow);
    if (s->closing) break;
    if (wec) {
      s->logger.error("Error reading from TCP connection:", {{"err", relayErrorText(wec)}});
      s->failed = true;
      break;
    }
    if (!s->chunk) {
      s->chunk = std::make_unique_for_overwrite<std::uint8_t[]>(kSubChunk);
      s->heads.resize(1);
    }
    const ssize_t r = ::recv(s->tcpSock.native_handle(), s->chunk.get(), kSubChunk, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      s->chunk.reset();  // an idle sub-connection holds no buffer
      continue;
    }
    if (r < 0) {
      const error_code ec(errno, asio::error::get_system_category());
      s->logger.error("Error reading from TCP connection:", {{"err", relayErrorText(ec)}});
      s->failed = true;
      break;
    }
    if (r == 0) break;  // the destination ended: our End follows its last data
    if (s->detached) continue;
    const auto n = static_cast<std::size_t>(r);
    if (watchesIdle()) s->lastActive = Clock::now();
    const std::size_t h = mux::writeHead(s->heads[0].data(), s->id, mux::kKeep, mux::kOptData, nullptr, n);
    s->parts.assign({asio::buffer(s->heads[0].data(), h), asio::buffer(s->chunk.get(), n)});
    const bool sent = co_await sendParts(s);
    if (!sent) break;
  }
  s->close();
}

}  // namespace ferry::muxrelay
