// The long-lived UDP session (command 2 with UdpSessions): after the header, the client's
// messages carry length-prefixed packets (2-byte big-endian length, then the packet; a packet may
// span messages), each sent to the destination as one datagram; every datagram from the
// destination goes back length-prefixed, the response header once in front of the first.
//
// The session ends when the client closes, on an error, or once no packet has moved either way
// for the UDP idle time. Like the TCP relay, all of it runs on the connection's io_context.
//
// Upstream reads ahead as the TCP relay does: the whole binary frames one receive brought are
// unmasked in place, and their packets go to the destination together, in one sendmmsg (each run
// of one size as one segmented send), before the next receive. Everything else (control frames,
// text, fragments, a frame larger than the store) is read by the connection's message reader,
// from the bytes held first.
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "global/logger.hpp"
#include "platform/task_counter.hpp"
#include "platform/udp_send_batch.hpp"
#include "platform/ws_server.hpp"
#include "server/app.hpp"
#include "server/client_frames.hpp"
#include "server/dst_dial.hpp"

namespace ferry {
namespace {

using Clock = std::chrono::steady_clock;

// A downstream message gathers the datagrams that are ready, while a whole datagram still fits:
// under the allocator's mmap threshold. It comes from the node's pool of such batches (see
// App::udpBatchPool), so taking it and giving it back per burst stays cheap.
constexpr std::size_t kDownBatchBytes = kUdpBatchBufferBytes;
constexpr std::size_t kMaxDatagram = 65535;
// Upstream: frames taken from one receive at most.
constexpr std::size_t kMaxFrames = 64;

// Packets on their way to the destination, each pointing into the message (or read-ahead
// store) it came in, until the batch is sent; and the frames they came in.
struct PacketBatch {
  // Runs of one size go as one segmented send (UDP GSO): measured with a client and an echo
  // that keep up with the node, 1.3x the packets of one datagram per message (docs/benchmarks.md).
  UdpSendBatch send{true};
  std::array<asio::const_buffer, kMaxFrames> frames;
  TakenFrames taken;
};

class UdpSession {
 public:
  UdpSession(WsConn& ws, udp::socket sock, std::array<std::uint8_t, 2> header, const log::Logger& logger,
             std::chrono::milliseconds idleLimit, BufferPool& batches, SessionMeter& meter)
      : ws_(ws), sock_(std::move(sock)), header_(header), logger_(logger), idleLimit_(idleLimit),
        idle_(ws.get_executor()), batches_(batches), meter_(meter), stopHook_(meter, [this] { stop(); }) {}

  // Sends every whole packet of `data` (after what an earlier message left unfinished); false
  // when the session must end. Packets may wait in the batch, pointing into `data`, until
  // flush(): the caller keeps `data` until then.
  awaitable<bool> fromClient(std::span<const std::uint8_t> data);
  // Sends what the batch holds, in order; false when the session must end.
  awaitable<bool> flush();
  awaitable<void> upstream();
  awaitable<void> downstream();
  awaitable<void> idleWatch();
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    idle_.cancel();
    error_code ignored;
    sock_.cancel(ignored);
    ws_.cancel();
  }

 private:
  awaitable<bool> sendPacket(std::span<const std::uint8_t> packet);
  awaitable<bool> queuePacket(std::span<const std::uint8_t> packet);
  // A send that failed, retried or waited on as sendPacket describes; false when the session
  // must end.
  awaitable<bool> sendFailed(int err, int& refused);

  WsConn& ws_;
  udp::socket sock_;
  const std::array<std::uint8_t, 2> header_;
  const log::Logger& logger_;
  const std::chrono::milliseconds idleLimit_;
  asio::steady_timer idle_;
  BufferPool& batches_;
  Clock::time_point lastActive_ = Clock::now();
  // A packet that the last message left unfinished: its length bytes and body so far.
  std::vector<std::uint8_t> partial_;
  // Made while packets arrive, dropped when the client goes quiet.
  std::unique_ptr<PacketBatch> batch_;
  std::int64_t packetsUp_ = 0;
  std::int64_t packetsDown_ = 0;
  bool stopped_ = false;
  bool headerSent_ = false;
  SessionMeter& meter_;
  // Last: a stop asked already ends the session as soon as it is made.
  SessionMeter::StopHook stopHook_;
};

awaitable<bool> UdpSession::sendFailed(int err, int& refused) {
  if (err == EINTR) co_return true;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    auto [wec] = co_await sock_.async_wait(udp::socket::wait_write, nothrow);
    co_return !wec && !stopped_;
  }
  // A refusal the kernel reports here belongs to an earlier datagram (an ICMP answer); this one
  // was not sent, so it goes once more.
  if (err == ECONNREFUSED && refused++ == 0) co_return true;
  const error_code ec(err, asio::error::get_system_category());
  if (!stopped_) logger_.error("Error writing to UDP connection:", {{"err", relayErrorText(ec)}});
  co_return false;
}

awaitable<bool> UdpSession::sendPacket(std::span<const std::uint8_t> packet) {
  if (!co_await flush()) co_return false;  // the batch's packets came first
  lastActive_ = Clock::now();
  ++packetsUp_;
  for (int refused = 0;;) {
    // Straight to the kernel: a datagram socket nearly always has room. Only a full send buffer
    // waits.
    const ssize_t r = ::send(sock_.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) co_return true;
    if (!co_await sendFailed(errno, refused)) co_return false;
  }
}

awaitable<bool> UdpSession::queuePacket(std::span<const std::uint8_t> packet) {
  if (!batch_) batch_ = std::make_unique<PacketBatch>();
  batch_->send.add(packet);
  if (batch_->send.full()) co_return co_await flush();
  co_return true;
}

awaitable<bool> UdpSession::flush() {
  if (!batch_ || batch_->send.empty()) co_return true;
  UdpSendBatch& b = batch_->send;
  lastActive_ = Clock::now();
  int refused = 0;
  while (!b.empty()) {
    const int r = b.sendSome(sock_.native_handle());
    if (r > 0) {
      packetsUp_ += r;
      refused = 0;
      continue;
    }
    // The first datagram not sent yet did not go; an error met after others went comes here too.
    const int err = errno;
    if (!co_await sendFailed(err, refused)) {
      b.clear();
      co_return false;
    }
  }
  co_return true;
}

awaitable<bool> UdpSession::fromClient(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (!partial_.empty() || data.size() < 2) {
      // Complete the unfinished packet: first its two length bytes, then its body.
      auto take = [&](std::size_t upTo) {
        const std::size_t k = std::min(upTo - partial_.size(), data.size());
        partial_.insert(partial_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(k));
        data = data.subspan(k);
      };
      if (partial_.size() < 2) take(2);
      if (partial_.size() < 2) break;
      const std::size_t need = 2 + (std::size_t{partial_[0]} << 8 | partial_[1]);
      take(need);
      if (partial_.size() < need) break;
      const std::vector<std::uint8_t> packet(partial_.begin() + 2, partial_.end());
      partial_.clear();
      if (!co_await sendPacket(packet)) co_return false;
      continue;
    }
    const std::size_t len = std::size_t{data[0]} << 8 | data[1];
    if (data.size() < 2 + len) {
      partial_.assign(data.begin(), data.end());
      break;
    }
    if (!co_await queuePacket(data.subspan(2, len))) co_return false;
    data = data.subspan(2 + len);
  }
  co_return true;
}

awaitable<void> UdpSession::upstream() {
  TaskGuard task;
  WsTransport& transport = ws_.transport();
  beast::flat_buffer msg;
  for (;;) {
    if (stopped_) break;
    const AheadStep step = aheadStep(ws_, batch_);
    if (step == AheadStep::Taken) {
      meter_.up(static_cast<std::int64_t>(batch_->taken.payload));
      if (meter_.rate) co_await pace(meter_.rate->up, static_cast<std::int64_t>(batch_->taken.payload));
      bool ok = true;
      for (std::size_t i = 0; ok && i < batch_->taken.parts; ++i) {
        const asio::const_buffer f = batch_->frames[i];
        ok = co_await fromClient({static_cast<const std::uint8_t*>(f.data()), f.size()});
      }
      if (ok) ok = co_await flush();
      transport.aheadConsume(batch_->taken.consumed);
      if (!ok) break;
      continue;
    }
    if (step == AheadStep::Quiet) {
      co_await transport.aheadWait();
      continue;
    }
    auto [rec, n] = co_await ws_.async_read(msg, nothrow);
    meter_.up(static_cast<std::int64_t>(n));
    if (rec) {
      if (stopped_) break;
      const auto code = static_cast<std::uint16_t>(ws_.reason().code);
      if (code != 1000 && rec != beast::websocket::error::closed) {
        logger_.error("Error reading message:", {{"err", relayErrorText(rec)}});
      }
      if (!partial_.empty()) {
        const std::size_t want = partial_.size() >= 2 ? 2 + (std::size_t{partial_[0]} << 8 | partial_[1]) : 2;
        logger_.error("Error reading UDP packet:",
                      {{"err", fmt::format("session ended inside a packet ({} of {} bytes)", partial_.size(), want)}});
      }
      break;
    }
    const auto d = msg.cdata();
    if (meter_.rate) co_await pace(meter_.rate->up, static_cast<std::int64_t>(d.size()));
    bool ok = co_await fromClient({static_cast<const std::uint8_t*>(d.data()), d.size()});
    if (ok) ok = co_await flush();
    msg.consume(msg.size());
    if (msg.capacity() > 64 * 1024) msg.shrink_to_fit();
    if (!ok) break;
  }
  logger_.info("UDP session ended", {{"up", packetsUp_}, {"down", packetsDown_}});
  stop();
}

awaitable<void> UdpSession::downstream() {
  TaskGuard task;
  PooledBuffer out;
  // Reads first and waits only when nothing is there: after a write, more datagrams have
  // usually come, and they go without a trip through the reactor.
  for (;;) {
    if (stopped_) break;
    if (!out) out = batches_.get();
    std::size_t used = 0;
    if (!headerSent_) {
      out.data()[0] = header_[0];
      out.data()[1] = header_[1];
      used = 2;
    }
    const std::size_t start = used;
    bool failed = false;
    while (kDownBatchBytes - used >= 2 + kMaxDatagram) {
      const ssize_t r = ::recv(sock_.native_handle(), out.data() + used + 2, kMaxDatagram, MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // An ICMP answer to an earlier datagram: news, not the end of the session.
        if (errno == ECONNREFUSED) {
          logger_.info("UDP destination refused a packet");
          continue;
        }
        const error_code ec(errno, asio::error::get_system_category());
        logger_.error("Error reading from UDP connection:", {{"err", relayErrorText(ec)}});
        failed = true;
        break;
      }
      const auto n = static_cast<std::size_t>(r);
      out.data()[used] = static_cast<std::uint8_t>(n >> 8);
      out.data()[used + 1] = static_cast<std::uint8_t>(n & 0xff);
      used += 2 + n;
      ++packetsDown_;
    }
    if (failed) break;
    if (used == start) {
      out.release();  // an idle session holds no buffer
      auto [wec] = co_await sock_.async_wait(udp::socket::wait_read, nothrow);
      if (stopped_) break;
      if (wec) {
        logger_.error("Error reading from UDP connection:", {{"err", relayErrorText(wec)}});
        break;
      }
      continue;
    }
    lastActive_ = Clock::now();
    if (meter_.rate) co_await pace(meter_.rate->down, static_cast<std::int64_t>(used));
    auto [ec, wn] = co_await ws_.async_write(asio::buffer(out.data(), used), nothrow);
    headerSent_ = true;
    meter_.down(static_cast<std::int64_t>(used));
    if (ec) {
      if (!stopped_) logger_.error("Error writing to websocket:", {{"err", relayErrorText(ec)}});
      break;
    }
  }
  stop();
}

awaitable<void> UdpSession::idleWatch() {
  TaskGuard task;
  for (;;) {
    idle_.expires_at(lastActive_ + idleLimit_);
    auto [ec] = co_await idle_.async_wait(nothrow);
    if (ec || stopped_) co_return;
    if (Clock::now() - lastActive_ >= idleLimit_) break;
  }
  logger_.info("UDP session idle, closed", {{"idle", fmt::format("{}s", idleLimit_.count() / 1000.0)}});
  stop();
}

}  // namespace

awaitable<void> App::vlessUdpSession(const ProtoVLESS& sv, WsConn& ws, SessionMeter& meter) {
  const log::Logger logger = sessionLogger(sv);
  Result<DialedUdp> dialed = co_await dialUdpDestination(sv.dstHost, sv.dstPort, timings().dialTimeout);
  if (!dialed) {
    logger.error("Error starting session:", {{"err", dialed.error()}});
    co_return;
  }
  ws.binary(true);
  UdpSession session(ws, std::move(dialed->socket), sv.ResponseHeader(), logger, muxSettings.udpIdleTimeout,
                     udpBatchPool, meter);
  logger.info("Session started udp");
  if (!co_await session.fromClient(sv.payload) || !co_await session.flush()) co_return;
  {
    using namespace asio::experimental::awaitable_operators;
    auto up = session.upstream();
    auto down = session.downstream();
    auto idle = session.idleWatch();
    auto all = std::move(up) && std::move(down) && std::move(idle);
    co_await std::move(all);
  }
}

}  // namespace ferry
