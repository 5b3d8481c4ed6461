#pragma once
// The TCP relay of a VLESS session: the client's messages to the destination, and the
// destination's bytes back to the client as binary messages.
//
// Ending: when the client's side ends (a close, a read failure, a failed write to the
// destination) the session ends at once. When the destination's side ends first, the client's
// direction keeps running until the client closes or the grace has passed: closing the moment
// the destination ends makes some clients drop what they have received but not yet delivered.
// Once one side has ended, the other side's failures are the session's own ending, not news, and
// are not logged.
//
// Everything of one relay runs on its connection's executor, one step at a time: the pumps need no
// locks, and one may interrupt the other by cancelling socket operations directly.
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "global/logger.hpp"
#include "platform/asio.hpp"
#include "platform/buffer_pool.hpp"
#include "platform/net_text.hpp"
#include "platform/tcp_close.hpp"
#include "platform/ws_conn.hpp"
#include "server/client_frames.hpp"
#include "server/session_meter.hpp"
#include "server/session_ping.hpp"

namespace ferry {

class TcpRelay {
 public:
  using Clock = std::chrono::steady_clock;
  // A downstream read takes at most this much, in pooled buffers of the configured size. Measured
  // with 8 KiB buffers and 16 sessions on 2 pinned cores: one buffer per read 450 MB/s, 64 KiB
  // 1.2 GB/s, 128 KiB 1.37 GB/s; 64 sessions on all cores: 5.2 GB/s at 64 KiB, 6.2 GB/s at 128 KiB.
  // Only a session whose reads fill all it holds grows to the full burst.
  static constexpr std::size_t kDownBurstBytes = 128 * 1024;
  static constexpr std::size_t kMaxDownSlices = kReadNowMaxBuffers;
  // Upstream: frames passed on in one write at most (each payload is one buffer of the write).
  static constexpr std::size_t kMaxParts = 64;

  TcpRelay(WsConn& ws, tcp::socket dst, tcp::endpoint remote, std::array<std::uint8_t, 2> header,
           const log::Logger& logger, BufferPool& pool, std::chrono::milliseconds grace,
           std::chrono::milliseconds idleLimit, std::chrono::milliseconds pingInterval, SessionMeter& meter)
      : ws_(ws), dst_(std::move(dst)), header_(header), logger_(logger), pool_(pool), graceLength_(grace),
        grace_(ws.get_executor()), idleLimit_(idleLimit), idle_(ws.get_executor()),
        pinger_(ws, pingInterval, lastActive_), remote_(remote), meter_(meter), stopHook_(meter, [this] { abort(); }) {
    // Taken now: once the connection is reset, the kernel no longer reports its local port.
    error_code ec;
    local_ = dst_.local_endpoint(ec);
  }

  tcp::socket& dst() { return dst_; }
  QuietPinger& pinger() { return pinger_; }
  std::string dstErrorText(std::string_view op, const error_code& ec) const {
    return netOpText(op, "tcp", local_, remote_, errorText(ec));
  }
  // A downstream read of n bytes ended with ec: counts them, and logs a failure (not the end of
  // the stream, nor anything once the session is ending).
  void downstreamRead(std::size_t n, const error_code& ec) {
    meter_.down(static_cast<std::int64_t>(n));
    if (tracksActivity()) lastActive_ = Clock::now();
    if (ec && ec != asio::error::eof && !ending_) {
      const std::string text = dstErrorText("read", ec);
      logger_.error("Error reading from TCP connection:", {{"err", text}});
    }
  }

  awaitable<void> upstream();
  awaitable<bool> relayTaken(WsTransport& transport, const FramesTaken<kMaxParts>& parts);
  awaitable<void> downstream();
  enum class SpliceStep : std::uint8_t { Sent, Quiet, Refused, DstEnded, WriteFailed };
  bool spliceReady();
  awaitable<SpliceStep> spliceFrame();
  // Ends the session once no byte has moved either way for the idle limit (when there is one).
  awaitable<void> idleWatch();
  bool watchesIdle() const { return idleLimit_.count() > 0; }
  bool tracksActivity() const { return watchesIdle() || pinger_.enabled(); }
  // Ends both directions wherever they wait (the relay's own ending, when one of them failed
  // with an exception).
  void abort() {
    clientEnded();
    stopUpstream();
  }

 private:
  // The client's side ended: stop the downstream pump wherever it waits.
  void clientEnded() {
    ending_ = true;
    stopDown_ = true;
    grace_.cancel();
    idle_.cancel();
    pinger_.stop();
    error_code ignored;
    dst_.cancel(ignored);
    ws_.cancel();
  }
  // The session is over: stop the upstream pump wherever it waits.
  void stopUpstream() {
    stopUp_ = true;
    idle_.cancel();
    pinger_.stop();
    error_code ignored;
    dst_.cancel(ignored);
    ws_.cancel();
  }

  WsConn& ws_;
  tcp::socket dst_;
  const std::array<std::uint8_t, 2> header_;
  const log::Logger& logger_;
  BufferPool& pool_;
  const std::chrono::milliseconds graceLength_;
  asio::steady_timer grace_;
  const std::chrono::milliseconds idleLimit_;
  asio::steady_timer idle_;
  Clock::time_point lastActive_ = Clock::now();
  QuietPinger pinger_;
  tcp::endpoint local_;
  const tcp::endpoint remote_;
  // Both pumps run on the session's executor, one at a time, so plain fields suffice.
  SessionMeter& meter_;
  bool ending_ = false;
  bool stopUp_ = false;
  bool stopDown_ = false;
  // Whether downstream payloads may bypass user space: the kernel has not refused to splice these
  // sockets.
  bool spliceable_ = true;
  // Last: a stop asked already ends the relay as soon as it is made.
  SessionMeter::StopHook stopHook_;
};

}  // namespace ferry
