// The VLESS session: the WebSocket upgrade on /wsv/{uid} and /ws-vless, the request header from
// early data or the first message, admission, and the session that follows (the TCP relay, in
// server/tcp_relay.hpp; one UDP request and its reply; the long-lived UDP and mux sessions).
//
// Everything of one session runs on its connection's io_context, which one thread runs: the
// handler, the relay's tasks and every completion. The session state therefore needs no locks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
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
#include "platform/task_group.hpp"
#include "platform/tcp_close.hpp"
#include "platform/tcp_options.hpp"
#include "server/app.hpp"
#include "server/tcp_relay.hpp"

namespace ferry {
namespace {

namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;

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
  if (settings.logClientAddress || limits.settings().maxAddresses > 0) {
    const std::string forwarded(req["x-forwarded-for"]);
    const std::string realIp(req["x-real-ip"]);
    address = clientAddress(ex.remoteEndpoint().address(), forwarded, realIp, settings.trustedProxies).to_string();
    if (settings.logClientAddress) client = address;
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
    // Downstream (and the idle watch, and the pinger) run as tasks of their own on the session's
    // executor, and upstream runs here; the session goes on once all have ended.
    TaskGroup tasks(ws.get_executor());
    tasks.spawn(relay.downstream());
    if (relay.watchesIdle()) tasks.spawn(relay.idleWatch());
    if (relay.pinger().enabled()) tasks.spawn(relay.pinger().run());
    try {
      co_await relay.upstream();
    } catch (...) {
      tasks.fail(std::current_exception());
      relay.abort();
    }
    co_await tasks.join();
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
