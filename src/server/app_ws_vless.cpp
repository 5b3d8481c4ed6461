// The VLESS session: the WebSocket upgrade on /wsv/{uid} and /ws-vless, the request header from
// early data or the first message, admission, and the two relays (a TCP stream pumped both ways,
// one UDP request and its reply).
//
// Everything of one session runs on its connection's io_context, which one thread runs: the
// handler, both pumps and every completion. The session state therefore needs no locks, and one
// pump may interrupt the other by cancelling socket operations directly.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "global/logger.hpp"
#include "platform/base64url.hpp"
#include "platform/dial.hpp"
#include "platform/json_text.hpp"
#include "platform/log_if_thrown.hpp"
#include "platform/net_text.hpp"
#include "platform/task_counter.hpp"
#include "platform/tcp_close.hpp"
#include "platform/tcp_options.hpp"
#include "server/app.hpp"
#include "server/client_frames.hpp"
#include "server/session_ping.hpp"

namespace ferry {
namespace {

namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;

// "op net local->remote: reason", as Go servers' logs have it.
template <class Endpoint>
std::string netOpText(std::string_view op, std::string_view net, const Endpoint& local,
                      const Endpoint& remote, std::string_view reason) {
  return fmt::format("{} {} {}->{}: {}", op, net, endpointText(local), endpointText(remote), reason);
}

// ---------------------------------------------------------------------------------------------
// The answer to a plain (non-upgrade) request.

// {"msg":"pong","uid":...} and a newline, escaped as Go's JSON encoder writes it.
std::string pongBody(std::string_view uid) {
  std::string out = "{\"msg\":\"pong\",\"uid\":";
  appendJsonString(out, uid);
  out += "}\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// The destination dial: resolution and connect within one deadline.

template <class P>
struct DstConnection {
  typename P::socket socket;
  std::array<std::uint8_t, 2> header;
  typename P::endpoint remote;  // the address the socket connected to
};

template <class P>
awaitable<Result<DstConnection<P>>> startDstConnection(const ProtoVLESS& vd, std::chrono::milliseconds timeout,
                                                       std::chrono::seconds peerTimeout = {}) {
  Result<Dialed<P>> dialed = co_await dialWithin<P>(vd.dstHost, vd.dstPort, Clock::now() + timeout);
  if (!dialed) co_return Error::wrap("connecting to destination: " + dialed.error().message(), dialed.error());
  if constexpr (std::is_same_v<P, tcp>) {
    error_code ignored;
    dialed->socket.set_option(tcp::no_delay(true), ignored);
    setPeerTimeout(dialed->socket.native_handle(), peerTimeout);
  }
  co_return DstConnection<P>{std::move(dialed->socket), vd.ResponseHeader(), dialed->remote};
}

// A downstream read takes at most this much, in pooled buffers of the configured size. Measured
// with 8 KiB buffers and 16 sessions on 2 pinned cores: one buffer per read 450 MB/s, 64 KiB
// 1.2 GB/s, 128 KiB 1.37 GB/s; 64 sessions on all cores: 5.2 GB/s at 64 KiB, 6.2 GB/s at 128 KiB.
// Only a session whose reads fill all it holds grows to the full burst.
constexpr std::size_t kDownBurstBytes = 128 * 1024;
constexpr std::size_t kMaxDownSlices = kReadNowMaxBuffers;
// Upstream: frames passed on in one write at most (each payload is one buffer of the write).
constexpr std::size_t kMaxParts = 64;

// ---------------------------------------------------------------------------------------------
// The TCP relay.
//
// Ending: when the client's side ends (a close, a read failure, a failed write to the
// destination) the session ends at once. When the destination's side ends first, the client's
// direction keeps running until the client closes or the grace has passed: closing the moment
// the destination ends makes some clients drop what they have received but not yet delivered.
// Once one side has ended, the other side's failures are the session's own ending, not news, and
// are not logged.

class TcpRelay {
 public:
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

// The header time-out of a session's first read: when it passes while the read waits, the
// connection's operations are cancelled. Its state is shared with the timer's handler, which may
// run after the session has moved on (or ended): it then touches nothing.
struct HeaderDeadline {
  explicit HeaderDeadline(WsConn& ws) : ws(&ws), timer(ws.get_executor()) {}
  static std::shared_ptr<HeaderDeadline> start(WsConn& ws, std::chrono::milliseconds after) {
    auto d = std::make_shared<HeaderDeadline>(ws);
    d->timer.expires_after(after);
    d->timer.async_wait([d](const error_code& ec) {
      if (ec || !d->ws) return;
      d->passed = true;
      d->ws->cancel();
    });
    return d;
  }
  // The read is over: whether the time-out had passed.
  bool end() {
    ws = nullptr;
    timer.cancel();
    return passed;
  }
  WsConn* ws;
  asio::steady_timer timer;
  bool passed = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

log::Logger sessionLogger(const ProtoVLESS& v) {
  log::Logger l =
      log::defaultLogger().with({{"userID", v.UUID().substr(0, 8)}, {"network", v.DstProtocol}, {"addr", v.HostPort()}});
  if (!v.client.empty()) l = l.with({{"client", v.client}});
  return l;
}

awaitable<void> App::WsVLESS(http::Exchange& ex) {
  const std::string uid(ex.pathValue("uid"));
  const http::Request& req = ex.request();
  http::Response& res = ex.response();

  if (req[bhttp::field::upgrade] != "websocket") {
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, "application/json");
    res.body() = pongBody(uid);
    co_return;
  }

  // Early data rides in the subprotocol header; a decode fault keeps what came before it.
  std::vector<std::uint8_t> earlyData;
  if (auto it = req.find("sec-websocket-protocol"); it != req.end() && !it->value().empty()) {
    DecodeResult decoded = decodeBase64UrlRaw(it->value());
    if (decoded.error) FERRY_LOG("Error decoding early data:", decoded.error);
    earlyData = std::move(decoded.bytes);
  }

  // The client's address, for the session records and for the per-user address limit.
  std::string client, address;
  if (cfg->LogClientAddressEnabled() || limits.settings().maxAddresses > 0) {
    const std::string forwarded(req["x-forwarded-for"]);
    const std::string realIp(req["x-real-ip"]);
    address = clientAddress(ex.remoteEndpoint().address(), forwarded, realIp, trustedProxies).to_string();
    if (cfg->LogClientAddressEnabled()) client = address;
  }

  Result<WsConn> accepted = co_await acceptWebSocket(ex, upGrader);
  if (!accepted) {
    log::printStdout("Error upgrading to websocket: " + accepted.error().message() + "\n");
    co_return;
  }
  WsConn ws = std::move(*accepted);

  // The session goes on as a task of its own on this connection's io_context, so that what the
  // HTTP exchange holds (the request, its read buffer, the server's connection state and this
  // frame) is freed now instead of living as long as the session.
  auto exec = ws.get_executor();
  asio::co_spawn(exec, vlessSession(std::move(ws), std::move(earlyData), std::move(client), std::move(address)), logIfThrown("session ended by exception:", [](std::string_view t) { FERRY_LOG(t); }));
}

awaitable<void> App::vlessSession(WsConn ws, std::vector<std::uint8_t> earlyData, std::string client,
                                  std::string address) {
  TaskGuard task;
  // The header data: early data, or the first message. The parsed record's payload points into
  // it, so it lives for the whole session (in earlyData either way).
  std::span<const std::uint8_t> headerData(earlyData.data(), earlyData.size());
  bool readable = true;
  if (earlyData.empty()) {
    // Until a header admits a user, the client has proven nothing: its message is small, it
    // comes within the header time-out, and nothing is sent to it.
    ws.read_message_max(upGrader.firstMessageMax);
    ws.mute(true);
    const std::shared_ptr<HeaderDeadline> deadline =
        upGrader.headerTimeout.count() > 0 ? HeaderDeadline::start(ws, upGrader.headerTimeout) : nullptr;
    beast::flat_buffer firstMessage;
    auto [rec, rn] = co_await ws.async_read(firstMessage, nothrow);
    const bool late = deadline && deadline->end();
    if (rec) {
      std::string text = wsReadErrorText(ws, rec);
      if (late) {
        text = fmt::format("i/o timeout: no header within {}s", upGrader.headerTimeout.count() / 1000.0);
      } else if (rec == websocket::error::message_too_big) {
        text = fmt::format("websocket: read limit exceeded: a first message over {} bytes", upGrader.firstMessageMax);
      }
      FERRY_LOG("Error reading message:", text);
      metrics.refused(NodeMetrics::Refusal::Header);
      readable = false;
    } else if (ws.got_binary()) {
      // Kept at its exact size: the read buffer is larger, and a session may live for hours.
      const auto data = firstMessage.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      earlyData.assign(p, p + data.size());
      headerData = {earlyData.data(), earlyData.size()};
    }
  }

  if (readable) {
    Result<ProtoVLESS> parsed = VLESSParse(headerData, muxSettings.enableMux);
    if (parsed) parsed->client = std::move(client);
    if (!parsed) {
      metrics.refused(NodeMetrics::Refusal::Header);
      FERRY_LOG("Error parsing vless data:", parsed.error());
    } else {
      const ProtoVLESS& vData = *parsed;
      std::string userID = vData.UUID();
      // A user at a limit is refused as an unknown user is; the record says which limit.
      UserLimits::Slot slot;
      bool admitted = !IsUserNotAllowed(userID);
      bool atLimit = false;
      if (admitted && limits.active()) {
        const UserLimits::Verdict verdict = limits.take(userID, address, slot);
        if (verdict != UserLimits::Verdict::Admit) {
          admitted = false;
          atLimit = true;
          const NodeMetrics::Refusal reason = verdict == UserLimits::Verdict::Quota      ? NodeMetrics::Refusal::Quota
                                              : verdict == UserLimits::Verdict::Sessions ? NodeMetrics::Refusal::Sessions
                                                                                         : NodeMetrics::Refusal::Addresses;
          static constexpr std::string_view kLimit[] = {"", "quota", "sessions", "addresses"};
          metrics.refused(reason);
          sessionLogger(vData).warn("Session refused, user at a limit:", {{"limit", kLimit[static_cast<int>(verdict)]}});
        }
      }
      if (admitted) {
        ws.read_message_max(upGrader.maxMessageSize);
        ws.mute(false);
        const bool known = vData.DstProtocol == "udp" || vData.DstProtocol == "mux" || vData.DstProtocol == "tcp";
        if (!known) FERRY_LOG("Error unsupported protocol:", vData.DstProtocol);
        if (known) {
          // Counted as they move, the header first; the meter hands the last bytes on when it
          // goes, before the connection's close.
          std::shared_ptr<UserRate> rate = rates.active() ? rates.of(userID) : nullptr;
          SessionMeter meter(live, std::move(userID), ws.get_executor());
          meter.rate = std::move(rate);
          meter.up(static_cast<std::int64_t>(headerData.size()));
          if (meter.rate) co_await pace(meter.rate->up, static_cast<std::int64_t>(headerData.size()));
          if (vData.DstProtocol == "udp" && muxSettings.udpSessions) {
            NodeMetrics::OpenSession open(metrics, NodeMetrics::Proto::Udp);
            co_await vlessUdpSession(vData, ws, meter);
          } else if (vData.DstProtocol == "mux") {
            NodeMetrics::OpenSession open(metrics, NodeMetrics::Proto::Mux);
            co_await vlessMux(vData, ws, meter);
          } else if (vData.DstProtocol == "udp") {
            NodeMetrics::OpenSession open(metrics, NodeMetrics::Proto::Udp);
            co_await vlessUDP(vData, ws, meter);
          } else {
            NodeMetrics::OpenSession open(metrics, NodeMetrics::Proto::Tcp);
            co_await vlessTCP(vData, ws, meter);
          }
        }
      } else if (!atLimit) {
        metrics.refused(NodeMetrics::Refusal::User);
      }
    }
  }

  // After a closing handshake the FIN has gone already; a connection the client has reset or
  // fully closed holds nothing more to drain, and closing it sends no reset.
  tcp::socket& sock = ws.socket();
  if (ws.fin() == WsConn::Fin::PeerGone) {
    error_code ignored;
    sock.close(ignored);
  } else {
    co_await closeWithoutReset(sock, timings().closeGrace, ws.fin() == WsConn::Fin::Sent);
  }
}

awaitable<void> App::vlessTCP(const ProtoVLESS& sv, WsConn& ws, SessionMeter& meter) {
  const log::Logger logger = sessionLogger(sv);
  const std::chrono::milliseconds dialTimeout = timings().dialTimeout;
  Result<DstConnection<tcp>> dialed = co_await startDstConnection<tcp>(sv, dialTimeout, upGrader.peerTimeout);
  if (!dialed) {
    logger.error("Error starting session:", {{"err", dialed.error()}});
    co_return;
  }
  ws.binary(true);
  TcpRelay relay(ws, std::move(dialed->socket), dialed->remote, dialed->header, logger, bufferPool, timings().closeGrace,
                 upGrader.idleTimeout, upGrader.pingInterval, meter);
  logger.info("Session started tcp");

  const std::span<const std::uint8_t> first = sv.DataTcp();
  if (!first.empty()) {
    const asio::const_buffer firstBuf = asio::buffer(first.data(), first.size());
    auto [wec, wn] = co_await asio::async_write(relay.dst(), firstBuf, nothrow);
    if (wec) {
      const std::string text = relay.dstErrorText("write", wec);
      logger.error("Error writing early data to TCP connection:", {{"err", text}});
      co_return;
    }
  }

  {
    // Downstream (and the idle watch) run as tasks of their own on the session's executor, and
    // upstream runs here; the session goes on once all have ended. (Asio's && operator does the
    // same with a frame and a spawned task more per session: 1.1 KB of every idle session.)
    struct Joined {
      explicit Joined(const asio::any_io_executor& ex) : wake(ex) {}
      asio::steady_timer wake;
      int running = 0;
      std::exception_ptr error;
    };
    Joined joined(ws.get_executor());
    auto spawn = [&](awaitable<void> task) {
      ++joined.running;
      asio::co_spawn(ws.get_executor(), std::move(task), [&joined](std::exception_ptr e) {
        if (e && !joined.error) joined.error = e;
        --joined.running;
        joined.wake.cancel();
      });
    };
    spawn(relay.downstream());
    if (relay.watchesIdle()) spawn(relay.idleWatch());
    if (relay.pinger().enabled()) spawn(relay.pinger().run());
    try {
      co_await relay.upstream();
    } catch (...) {
      if (!joined.error) joined.error = std::current_exception();
      relay.abort();
    }
    while (joined.running > 0) {
      joined.wake.expires_at(asio::steady_timer::time_point::max());
      co_await joined.wake.async_wait(nothrow);
    }
    if (joined.error) std::rethrow_exception(joined.error);
  }
  // Our FIN goes after everything already written; what the destination still sends is
  // discarded for a moment so that the close does not become a reset that loses it. The session
  // does not wait for that: it is charged now.
  closeWithoutResetLater(std::move(relay.dst()), timings().closeGrace,
                         logIfThrown("close ended by exception:", [](std::string_view t) { FERRY_LOG(t); }));
}

awaitable<void> App::vlessUDP(const ProtoVLESS& sv, WsConn& ws, SessionMeter& meter) {
  const log::Logger logger = sessionLogger(sv);
  const std::chrono::milliseconds dialTimeout = timings().dialTimeout;
  Result<DstConnection<udp>> dialed = co_await startDstConnection<udp>(sv, dialTimeout);
  if (!dialed) {
    logger.error("Error starting session:", {{"err", dialed.error()}});
    co_return;
  }
  udp::socket sock = std::move(dialed->socket);
  const std::array<std::uint8_t, 2> headerVLESS = dialed->header;
  error_code ignored;
  const udp::endpoint local = sock.local_endpoint(ignored);
  const udp::endpoint remote = sock.remote_endpoint(ignored);

  Result<std::vector<std::uint8_t>> framed = sv.DataUdp();
  if (!framed) log::printStdout(framed.error().message() + "\n");
  const std::vector<std::uint8_t> udpData = framed ? std::move(*framed) : std::vector<std::uint8_t>{};
  const asio::const_buffer out = asio::buffer(udpData);
  auto [sec, sn] = co_await sock.async_send(out, nothrow);
  if (sec) {
    const std::string text = netOpText("write", "udp", local, remote, errorText(sec));
    logger.error("Error writing early data to UDP connection:", {{"err", text}});
    co_return;
  }

  ws.binary(true);
  PooledBuffer buf = bufferPool.get();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timings().udpReplyTimeout);
  // A stop ends the wait for the reply at once.
  SessionMeter::StopHook stopHook(meter, [&] {
    error_code cancelled;
    sock.cancel(cancelled);
    timer.cancel();
  });
  auto receive = sock.async_receive(asio::buffer(buf.data(), buf.size()), asio::deferred);
  auto wait = timer.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(receive), std::move(wait));
  auto [order, rec, n, tec] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)tec;
  if (meter.stopRequested()) co_return;
  if (order[0] != 0 || rec) {
    const std::string reason = order[0] != 0 ? std::string("i/o timeout") : errorText(rec);
    const std::string text = netOpText("read", "udp", local, remote, reason);
    logger.error("Error reading from UDP connection:", {{"err", text}});
    co_return;
  }

  // Response header, the 2-byte length, the reply: one message, written without a copy.
  const std::array<std::uint8_t, 4> head{headerVLESS[0], headerVLESS[1], static_cast<std::uint8_t>(n >> 8),
                                         static_cast<std::uint8_t>(n & 0xff)};
  const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(buf.data(), n)};
  if (meter.rate) co_await pace(meter.rate->down, static_cast<std::int64_t>(4 + n));
  auto [wec, wn] = co_await ws.async_write(parts, nothrow);
  if (wec) {
    const std::string text = errorText(wec);
    logger.error("Error writing to websocket:", {{"err", text}});
    co_return;
  }
  // The reply message is charged once it is out; the request message, the packet in it, was
  // charged as it came.
  meter.down(static_cast<std::int64_t>(4 + n));
  // The reply ends the exchange, but a client whose WebSocket ends the moment the reply is out
  // may drop the reply before delivering it (v2ray does, about one time in three). A short
  // linger (a twentieth of the TCP grace, 50 ms in the product) covers that; it ends at once
  // when the client sends more, because this session will not answer it and the client's next
  // request should find a new session without delay. Nothing sent meanwhile is relayed.
  const Clock::time_point lingerEnd = Clock::now() + timings().closeGrace / 20;
  co_await discardUntil(ws.socket(), lingerEnd, true);
}

}  // namespace ferry
