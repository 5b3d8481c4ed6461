#include "server/tcp_relay.hpp"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <memory>
#include <span>

#include "platform/task_counter.hpp"
#include "platform/ws_server.hpp"
#include "server/user_rate.hpp"

namespace ferry {

// Passes on the whole frames taken from the front of the store, in one write; false when the
// write failed. A coroutine of its own, so that what one write needs is not in the frame of every
// session's upstream while it waits.
awaitable<bool> TcpRelay::relayTaken(WsTransport& transport, const FramesTaken<kMaxParts>& parts) {
  const TakenFrames& t = parts.taken;
  meter_.up(static_cast<std::int64_t>(t.payload));
  if (tracksActivity()) lastActive_ = Clock::now();
  if (meter_.rate) co_await pace(meter_.rate->up, static_cast<std::int64_t>(t.payload));
  if (t.parts > 0) {
    auto [wec, wn] = co_await asio::async_write(dst_, std::span<const asio::const_buffer>(parts.frames.data(), t.parts),
                                                nothrow);
    if (wec) {
      if (!ending_) {
        const std::string text = dstErrorText("write", wec);
        logger_.error("Error writing to TCP connection:", {{"err", text}});
      }
      co_return false;
    }
  }
  transport.aheadConsume(t.consumed);
  co_return true;
}

// Upstream: client messages to the destination.
//
// The relay receives without waiting into the connection's read-ahead store, and passes every
// whole binary frame there on itself, unmasked in place: all that one receive brought goes to the
// destination in one write. Whatever else comes (a control frame, text, a fragmented message, a
// frame larger than the store, the end of the stream) is read by the connection's async_read as
// one whole message, from the bytes held first.
//
// A session whose client is quiet waits for readability, holding neither a buffer nor a read: the
// store goes once it is empty and the socket has nothing more.
awaitable<void> TcpRelay::upstream() {
  TaskGuard task;
  WsTransport& transport = ws_.transport();
  // Reused for every message async_read reads; a rare large message does not keep its memory for the
  // session.
  constexpr std::size_t kKeepCapacity = 64 * 1024;
  beast::flat_buffer msg;
  // The payloads of one write, made while there are bytes held: in the coroutine's frame the list
  // would stay with every idle session (1 KB each).
  std::unique_ptr<FramesTaken<kMaxParts>> parts;
  for (;;) {
    if (stopUp_) break;
    const AheadStep step = aheadStep(ws_, parts);
    if (step == AheadStep::Taken) {
      if (!co_await relayTaken(transport, *parts)) break;
      continue;
    }
    if (step == AheadStep::Quiet) {
      co_await transport.aheadWait();
      continue;
    }
    auto [rec, n] = co_await ws_.async_read(msg, nothrow);
    meter_.up(static_cast<std::int64_t>(n));
    if (tracksActivity()) lastActive_ = Clock::now();
    if (rec) {
      const bool normalClose = receivedCloseCode(ws_, rec) == 1000;
      if (!normalClose && !ending_) {
        const std::string text = wsReadErrorText(ws_, rec);
        logger_.error("Error reading message:", {{"err", text}});
      }
      break;
    }
    if (ws_.got_binary() && msg.size() > 0) {
      if (meter_.rate) co_await pace(meter_.rate->up, static_cast<std::int64_t>(msg.size()));
      auto [wec, wn] = co_await asio::async_write(dst_, msg.data(), nothrow);
      if (wec) {
        if (!ending_) {
          const std::string text = dstErrorText("write", wec);
          logger_.error("Error writing to TCP connection:", {{"err", text}});
        }
        break;
      }
    }
    msg.consume(msg.size());
    if (msg.capacity() > kKeepCapacity) msg.shrink_to_fit();
  }
  clientEnded();
}

// Whether this session's payloads may be spliced: both sockets in non-blocking mode (a splice then
// waits on neither, and reports would_block as a receive or send would).
bool TcpRelay::spliceReady() {
  error_code ec;
  dst_.native_non_blocking(true, ec);
  if (!ec) ws_.socket().native_non_blocking(true, ec);
  return !ec;
}

// One message of a session in bulk, past user space: what the destination holds now (up to
// kDownBurstBytes) goes through the transport's pipe into one binary frame. A coroutine of its own,
// so that what the frame needs is not in the frame of every session's downstream while it waits.
awaitable<TcpRelay::SpliceStep> TcpRelay::spliceFrame() {
  WsTransport& transport = ws_.transport();
  error_code ec;
  const std::size_t n = transport.spliceIn(dst_.native_handle(), kDownBurstBytes, ec);
  if (ec == asio::error::would_block) co_return SpliceStep::Quiet;
  if (ec == asio::error::operation_not_supported) co_return SpliceStep::Refused;
  downstreamRead(n, ec);
  if (ec) co_return SpliceStep::DstEnded;
  if (meter_.rate) co_await pace(meter_.rate->down, static_cast<std::int64_t>(n));
  // The frame goes out whole, between the connection's own writes (a pong, a ping, a close).
  if (!co_await ws_.lockWrite()) co_return SpliceStep::WriteFailed;
  const error_code wec = co_await transport.sendSplicedFrame();
  ws_.unlockWrite(wec);
  if (wec) {
    if (!ending_) {
      const std::string text = errorText(wec);
      logger_.error("Error writing to websocket:", {{"err", text}});
    }
    co_return SpliceStep::WriteFailed;
  }
  co_return transport.spliceRefused() ? SpliceStep::Refused : SpliceStep::Sent;
}

// Downstream: destination bytes to the client, one binary message per read, the response header
// in front of the first. A read scatters into pooled buffers: one while the destination trickles,
// more (up to kDownBurstBytes) while each read fills all it was given, so a bulk transfer moves up
// to 128 KiB per read and per send instead of one buffer's worth. The buffers are held only while
// the destination has data to give: an idle session waits for readability without any.
//
// Once a read has filled the whole burst, the session is in bulk: its payloads then go from the
// destination's socket through a pipe to the client's (splice), never copied into the node, each
// read still one message. A message goes the buffered way while the connection has a write of its
// own under way or is no longer open (async_write then decides, as for any message), and for the
// rest of the session when the kernel refuses the splice. The pipe goes, like the buffers, when the
// destination goes quiet; the session then starts again from one buffer.
awaitable<void> TcpRelay::downstream() {
  TaskGuard task;
  const std::size_t sliceSize = pool_.bufferSize();
  const std::size_t maxSlices = std::clamp<std::size_t>(kDownBurstBytes / sliceSize, 1, kMaxDownSlices);
  // What a read and its send need, made when the destination has data and dropped when it goes
  // quiet: in the coroutine's frame these lists would stay with every idle session (1.8 KB each).
  struct Burst {
    std::array<PooledBuffer, kMaxDownSlices> slices;
    std::array<asio::mutable_buffer, kMaxDownSlices> into;
    std::array<asio::const_buffer, kMaxDownSlices + 1> parts;
    std::size_t held = 0;
  };
  std::unique_ptr<Burst> burst;
  bool headerPending = true;
  bool dstEnded = false;
  bool bulk = false;      // the last read filled the whole burst
  bool prepared = false;  // spliceReady() has been asked (once, when the session first is in bulk)
  error_code ec;
  for (;;) {
    if (stopDown_) break;
    if (bulk && !prepared) {
      spliceable_ = spliceable_ && spliceReady();
      prepared = true;
    }
    if (bulk && spliceable_ && !ws_.writing() && ws_.is_open()) {
      burst.reset();
      const SpliceStep step = co_await spliceFrame();
      if (step == SpliceStep::Sent) continue;
      if (step == SpliceStep::Quiet || step == SpliceStep::Refused) {
        ws_.transport().spliceRelease();
        // Refused: the session's messages go the buffered way from now on, still in bulk (at
        // the full burst, below).
        bulk = step == SpliceStep::Refused;
        spliceable_ = step != SpliceStep::Refused;
        continue;
      }
      dstEnded = step == SpliceStep::DstEnded;
      break;
    }
    if (bulk && !burst) {
      // In bulk, but this message goes the buffered way: at the full burst, without a wait.
      burst = std::make_unique<Burst>();
      for (; burst->held < maxSlices; ++burst->held) burst->slices[burst->held] = pool_.get();
    }
    if (!burst) {
      auto [wec] = co_await dst_.async_wait(tcp::socket::wait_read, nothrow);
      if (stopDown_) break;
      if (wec) {
        downstreamRead(0, wec);
        dstEnded = true;
        break;
      }
      burst = std::make_unique<Burst>();
      burst->slices[0] = pool_.get();
      burst->held = 1;
    }
    // Non-blocking: in a busy session this is the one read per message; would_block means the
    // destination went quiet, and the buffers go back to the pool while we wait.
    Burst& b = *burst;
    for (std::size_t i = 0; i < b.held; ++i) b.into[i] = asio::buffer(b.slices[i].data(), sliceSize);
    const std::size_t n = readNow(dst_, std::span<const asio::mutable_buffer>(b.into.data(), b.held), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      burst.reset();
      ws_.transport().spliceRelease();
      bulk = false;
      continue;
    }
    downstreamRead(n, ec);
    if (ec) {
      dstEnded = true;
      break;
    }
    std::size_t count = 0;
    if (headerPending) b.parts[count++] = asio::buffer(header_);
    for (std::size_t i = 0, left = n; left > 0; ++i) {
      const std::size_t take = std::min(left, sliceSize);
      b.parts[count++] = asio::buffer(b.slices[i].data(), take);
      left -= take;
    }
    if (meter_.rate) co_await pace(meter_.rate->down, static_cast<std::int64_t>(n));
    auto [wec, wn] = co_await ws_.async_write(std::span<const asio::const_buffer>(b.parts.data(), count), nothrow);
    headerPending = false;
    if (wec) {
      if (!ending_) {
        const std::string text = errorText(wec);
        logger_.error("Error writing to websocket:", {{"err", text}});
      }
      break;
    }
    bulk = n == maxSlices * sliceSize && b.held == maxSlices;
    // The destination had at least as much as we could take: take more next time.
    if (n == b.held * sliceSize && b.held < maxSlices) {
      const std::size_t grow = std::min(maxSlices, b.held * 2);
      for (; b.held < grow; ++b.held) b.slices[b.held] = pool_.get();
    }
  }
  burst.reset();
  ws_.transport().spliceRelease();
  const bool graceful = dstEnded && !stopDown_;
  ending_ = true;
  if (graceful) {
    grace_.expires_after(graceLength_);
    auto [gec] = co_await grace_.async_wait(nothrow);
    (void)gec;
  }
  stopUpstream();
}

awaitable<void> TcpRelay::idleWatch() {
  if (!watchesIdle()) co_return;
  TaskGuard task;
  for (;;) {
    idle_.expires_at(lastActive_ + idleLimit_);
    auto [ec] = co_await idle_.async_wait(nothrow);
    if (ec || ending_) co_return;  // the session ended first
    if (Clock::now() - lastActive_ >= idleLimit_) break;
  }
  logger_.info("Session idle, closed");
  clientEnded();
  stopUpstream();
}

}  // namespace ferry
