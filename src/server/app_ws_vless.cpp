// The VLESS session: the WebSocket upgrade on /wsv/{uid} and /ws-vless, the request header from
// early data or the first message, admission, and the two relays (a TCP stream pumped both ways,
// one UDP request and its reply).
//
// Everything of one session runs on its connection's io_context, which one thread runs: the
// handler, both pumps and every completion. The session state therefore needs no locks, and one
// pump may interrupt the other by cancelling socket operations directly.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "global/logger.hpp"
#include "platform/base64url.hpp"
#include "platform/json_text.hpp"
#include "platform/log_if_thrown.hpp"
#include "platform/task_counter.hpp"
#include "platform/tcp_options.hpp"
#include "server/app.hpp"
#include "server/session_ping.hpp"

namespace ferry {
namespace {

namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Error texts, in the lower-case "op net local->remote: reason" form operators know from Go
// servers' logs.

std::string sysText(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  std::string m = ec.message();
  if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
      std::islower(static_cast<unsigned char>(m[1]))) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

template <class Endpoint>
std::string endpointText(const Endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

template <class Endpoint>
std::string netOpText(std::string_view op, std::string_view net, const Endpoint& local,
                      const Endpoint& remote, std::string_view reason) {
  return fmt::format("{} {} {}->{}: {}", op, net, endpointText(local), endpointText(remote), reason);
}

const char* closeCodeText(std::uint16_t code) {
  switch (code) {
    case 1000: return "(normal)";
    case 1001: return "(going away)";
    case 1002: return "(protocol error)";
    case 1003: return "(unsupported data)";
    case 1005: return "(no status)";
    case 1006: return "(abnormal closure)";
    case 1007: return "(invalid payload data)";
    case 1008: return "(policy violation)";
    case 1009: return "(message too big)";
    case 1010: return "(mandatory extension missing)";
    case 1011: return "(internal server error)";
    case 1012: return "(service restart)";
    case 1013: return "(try again later)";
    case 1015: return "(TLS handshake error)";
    default: return "";
  }
}

// The close code the client sent, 0 when it sent no close message. An empty close message
// counts as 1005 (no status), as RFC 6455 has it.
std::uint16_t receivedCloseCode(const WsStream& ws, const error_code& ec) {
  const auto code = static_cast<std::uint16_t>(ws.reason().code);
  if (code != 0) return code;
  return ec == websocket::error::closed ? 1005 : 0;
}

std::string wsReadErrorText(const WsStream& ws, const error_code& ec) {
  if (const std::uint16_t code = receivedCloseCode(ws, ec); code != 0) {
    const char* known = closeCodeText(code);
    std::string text = fmt::format("websocket: close {}", code);
    if (*known) fmt::format_to(std::back_inserter(text), " {}", known);
    const auto& reason = ws.reason().reason;
    if (!reason.empty()) fmt::format_to(std::back_inserter(text), ": {}", std::string_view(reason.data(), reason.size()));
    return text;
  }
  return sysText(ec);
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
// Upgrade checks: the ones a standard WebSocket upgrader makes, with its reasons.

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Whether any `name` header holds `token` (ASCII case-insensitive) in its comma-separated list.
// A value that is not a clean token list is read up to its first fault.
bool headerHasToken(const http::Request& req, bhttp::field name, std::string_view token) {
  auto range = req.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    std::size_t i = 0;
    for (;;) {
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      const std::size_t start = i;
      while (i < v.size() && isTokenChar(v[i])) ++i;
      const std::string_view t = v.substr(start, i - start);
      if (t.empty()) break;
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      if (i < v.size() && v[i] != ',') break;
      if (beast::iequals(t, token)) return true;
      if (i == v.size()) break;
      ++i;
    }
  }
  return false;
}

// The key must be the standard base64 (with padding) of exactly 16 bytes.
bool validChallengeKey(std::string_view key) {
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (std::size_t i = 0; i < 22; ++i) {
    const char c = key[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

struct Refusal {
  bhttp::status status;
  std::string reason;
};

std::optional<Refusal> checkUpgrade(const http::Exchange& ex) {
  const http::Request& req = ex.request();
  constexpr std::string_view badHandshake = "websocket: the client is not using the websocket protocol: ";
  if (!headerHasToken(req, bhttp::field::connection, "upgrade")) {
    return Refusal{bhttp::status::bad_request,
                   std::string(badHandshake) + "'upgrade' token not found in 'Connection' header"};
  }
  if (!headerHasToken(req, bhttp::field::upgrade, "websocket")) {
    return Refusal{bhttp::status::bad_request,
                   std::string(badHandshake) + "'websocket' token not found in 'Upgrade' header"};
  }
  if (req.method() != bhttp::verb::get) {
    return Refusal{bhttp::status::method_not_allowed, std::string(badHandshake) + "request method is not GET"};
  }
  if (!headerHasToken(req, bhttp::field::sec_websocket_version, "13")) {
    return Refusal{bhttp::status::bad_request,
                   "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  if (!validChallengeKey(req[bhttp::field::sec_websocket_key])) {
    return Refusal{bhttp::status::bad_request,
                   "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
                   "encoded value of 16-byte in length"};
  }
  if (ex.bufferedBytes() > 0) {
    return Refusal{bhttp::status::bad_request, "websocket: client sent data before handshake is complete"};
  }
  return std::nullopt;
}

// Beast's accept is stricter than the checks above in three details that do not matter to a
// WebSocket session (HTTP/1.1 exactly, a Host header, a version header of exactly "13"). A
// request that passed our checks but not those gets a copy that does.
std::optional<http::Request> requestForAccept(const http::Request& req) {
  const bool fine = req.version() == 11 && req.count(bhttp::field::host) > 0 &&
                    req[bhttp::field::sec_websocket_version] == "13";
  if (fine) return std::nullopt;
  http::Request copy = req;
  copy.version(11);
  if (copy.count(bhttp::field::host) == 0) copy.set(bhttp::field::host, "");
  copy.set(bhttp::field::sec_websocket_version, "13");
  return copy;
}

// ---------------------------------------------------------------------------------------------
// Closing a connection without a reset: a close() on a socket that still holds unread input
// sends a RST, and the peer's kernel then drops whatever it had not yet read. So: FIN first,
// discard what still arrives until the peer's EOF (bounded), then close.

// A downstream read takes at most this much, in pooled buffers of the configured size. Measured
// with 8 KiB buffers and 16 sessions on 2 pinned cores: one buffer per read 450 MB/s, 64 KiB
// 1.2 GB/s, 128 KiB 1.37 GB/s; 64 sessions on all cores: 5.2 GB/s at 64 KiB, 6.2 GB/s at 128 KiB.
// Only a session whose reads fill all it holds grows to the full burst.
constexpr std::size_t kDownBurstBytes = 128 * 1024;
constexpr std::size_t kMaxDownSlices = 32;

// One read straight from the kernel that never waits, whatever the socket's blocking mode (so no
// ioctl is needed to switch it). EOF is reported as asio::error::eof, no data as would_block.
std::size_t readNow(tcp::socket& s, std::span<const asio::mutable_buffer> bufs, error_code& ec) {
  std::array<iovec, kMaxDownSlices> iov;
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

// Reads and drops input until the peer's end (or any failure) or the deadline; with
// `untilData`, also until the first input.
awaitable<void> discardUntil(tcp::socket& s, Clock::time_point deadline, bool untilData = false) {
  std::array<char, 2048> sink;
  // Most peers have ended (or sent) by the time we close: reads that do not wait settle that
  // without a timer.
  {
    error_code ec;
    const std::array<asio::mutable_buffer, 1> into{asio::buffer(sink)};
    for (int i = 0; i < 32; ++i) {
      const std::size_t n = readNow(s, into, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec || (untilData && n > 0)) co_return;
    }
  }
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

awaitable<void> closeWithoutReset(tcp::socket& s, std::chrono::milliseconds bound) {
  if (!s.is_open()) co_return;
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  co_await discardUntil(s, Clock::now() + bound);
  s.close(ignored);
}

awaitable<void> closeOwnedWithoutReset(tcp::socket s, std::chrono::milliseconds bound) {
  co_await closeWithoutReset(s, bound);
}

// The same close for a socket its owner is done with, without making the owner wait: the FIN
// goes now, and the drain (when the peer has not ended yet) runs on a task of its own.
void closeWithoutResetLater(tcp::socket s, std::chrono::milliseconds bound) {
  if (!s.is_open()) return;
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 2048> sink;
  const std::array<asio::mutable_buffer, 1> into{asio::buffer(sink)};
  for (int i = 0; i < 32; ++i) {
    readNow(s, into, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      s.close(ec);
      return;
    }
  }
  auto exec = s.get_executor();
  asio::co_spawn(exec, closeOwnedWithoutReset(std::move(s), bound), logIfThrown("close ended by exception:", [](std::string_view t) { FERRY_LOG(t); }));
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
constexpr std::string_view netName() {
  if constexpr (std::is_same_v<P, tcp>) {
    return "tcp";
  } else {
    return "udp";
  }
}

// The 1.81 resolver ignores per-operation cancellation and resolver.cancel() does not interrupt
// a lookup already running, so the dial does not wait on the resolver: the lookup's completion
// and the deadline both wake one timer, and whichever comes first decides. The shared state
// keeps the resolver alive for a lookup that finishes after the dial gave up.
template <class P>
struct DialState {
  explicit DialState(const asio::any_io_executor& ex) : resolver(ex), timer(ex), socket(ex) {}
  typename P::resolver resolver;
  asio::steady_timer timer;
  typename P::socket socket;
  typename P::resolver::results_type results;
  error_code resolveError;
  bool resolved = false;
  bool timedOut = false;
};

template <class P>
awaitable<Result<DstConnection<P>>> startDstConnection(const ProtoVLESS& vd, std::chrono::milliseconds timeout,
                                                       std::chrono::seconds peerTimeout = {}) {
  const std::string_view net = netName<P>();
  const std::string addr = vd.HostPort();
  const auto deadline = Clock::now() + timeout;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<DialState<P>>(ex);
  st->timer.expires_at(deadline);

  auto fail = [&](std::string text) {
    Error inner(std::move(text));
    return Error::wrap("connecting to destination: " + inner.message(), inner);
  };

  // A name that no resolver should see: empty (the resolver would answer with this machine) or
  // holding a NUL or another control byte (the lookup would stop at the NUL).
  const bool badName = vd.dstHost.empty() || std::any_of(vd.dstHost.begin(), vd.dstHost.end(), [](char c) {
                         return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                       });
  if (badName) co_return fail(fmt::format("dial {}: lookup {}: invalid domain name", net, vd.dstHost));

  std::vector<typename P::endpoint> endpoints;
  error_code ipError;
  const auto ip = asio::ip::make_address(vd.dstHost, ipError);
  if (!ipError) {
    endpoints.emplace_back(ip, vd.dstPort);
  } else {
    const std::string port = std::to_string(vd.dstPort);
    auto onResolved = [st](const error_code& ec, typename P::resolver::results_type results) {
      st->resolveError = ec;
      st->results = std::move(results);
      st->resolved = true;
      st->timer.cancel();
    };
    st->resolver.async_resolve(vd.dstHost, port, std::move(onResolved));
    if (!st->resolved) {
      auto [wec] = co_await st->timer.async_wait(nothrow);
      (void)wec;
    }
    if (!st->resolved) {
      st->resolver.cancel();
      co_return fail(fmt::format("dial {}: lookup {}: i/o timeout", net, vd.dstHost));
    }
    if (st->resolveError || st->results.empty()) {
      const bool notFound = !st->resolveError || st->resolveError == asio::error::host_not_found ||
                            st->resolveError == asio::error::host_not_found_try_again;
      const std::string reason = notFound ? std::string("no such host") : sysText(st->resolveError);
      co_return fail(fmt::format("dial {}: lookup {}: {}", net, vd.dstHost, reason));
    }
    for (const auto& entry : st->results) endpoints.push_back(entry.endpoint());
  }

  error_code lastError = asio::error::host_not_found;
  typename P::endpoint connected;
  if constexpr (std::is_same_v<P, tcp>) {
    // The deadline closes whatever socket is connecting; the loop sees timedOut and stops.
    auto onDeadline = [st](const error_code& ec) {
      if (ec) return;
      st->timedOut = true;
      error_code ignored;
      st->socket.close(ignored);
    };
    st->timer.async_wait(std::move(onDeadline));
    for (const auto& ep : endpoints) {
      if (st->timedOut) break;
      error_code ignored;
      st->socket.close(ignored);
      st->socket.open(ep.protocol(), lastError);
      if (lastError) continue;
      auto [cec] = co_await st->socket.async_connect(ep, nothrow);
      lastError = cec;
      if (!cec && !st->timedOut) {
        connected = ep;
        break;
      }
    }
    st->timer.cancel();
    if (st->timedOut) co_return fail(fmt::format("dial {} {}: i/o timeout", net, addr));
    if (lastError) co_return fail(fmt::format("dial {} {}: connect: {}", net, addr, sysText(lastError)));
    error_code ignored;
    st->socket.set_option(tcp::no_delay(true), ignored);
    setPeerTimeout(st->socket.native_handle(), peerTimeout);
  } else {
    for (const auto& ep : endpoints) {
      error_code ignored;
      st->socket.close(ignored);
      st->socket.open(ep.protocol(), lastError);
      if (!lastError) st->socket.connect(ep, lastError);
      if (!lastError) {
        connected = ep;
        break;
      }
    }
    st->timer.cancel();
    if (lastError) co_return fail(fmt::format("dial {} {}: connect: {}", net, addr, sysText(lastError)));
  }
  co_return DstConnection<P>{std::move(st->socket), vd.ResponseHeader(), connected};
}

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
  TcpRelay(WsStream& ws, tcp::socket dst, tcp::endpoint remote, std::array<std::uint8_t, 2> header,
           const log::Logger& logger, BufferPool& pool, std::chrono::milliseconds grace,
           std::chrono::milliseconds idleLimit, std::chrono::milliseconds pingInterval)
      : ws_(ws), dst_(std::move(dst)), header_(header), logger_(logger), pool_(pool), graceLength_(grace),
        grace_(ws.get_executor()), idleLimit_(idleLimit), idle_(ws.get_executor()),
        pinger_(ws, pingInterval, lastActive_), remote_(remote) {
    // Taken now: once the connection is reset, the kernel no longer reports its local port.
    error_code ec;
    local_ = dst_.local_endpoint(ec);
  }

  tcp::socket& dst() { return dst_; }
  std::int64_t bytes() const { return meter_; }
  std::int64_t upBytes() const { return meterUp_; }
  QuietPinger& pinger() { return pinger_; }
  std::string dstErrorText(std::string_view op, const error_code& ec) const {
    return netOpText(op, "tcp", local_, remote_, sysText(ec));
  }

  awaitable<void> upstream();
  awaitable<void> downstream();
  // Ends the session once no byte has moved either way for the idle limit (when there is one).
  awaitable<void> idleWatch();
  bool watchesIdle() const { return idleLimit_.count() > 0; }
  bool tracksActivity() const { return watchesIdle() || pinger_.enabled(); }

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
    beast::get_lowest_layer(ws_).cancel();
  }
  // The session is over: stop the upstream pump wherever it waits. Beast's stream is then in an
  // undefined state; only its socket is used afterwards (to close it).
  void stopUpstream() {
    stopUp_ = true;
    idle_.cancel();
    pinger_.stop();
    error_code ignored;
    dst_.cancel(ignored);
    beast::get_lowest_layer(ws_).cancel();
  }

  WsStream& ws_;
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
  std::int64_t meter_ = 0;
  std::int64_t meterUp_ = 0;
  bool ending_ = false;
  bool stopUp_ = false;
  bool stopDown_ = false;
};

// Upstream: whole client messages to the destination.
awaitable<void> TcpRelay::upstream() {
  TaskGuard task;
  // Reused for every message; a rare large message does not keep its memory for the session.
  constexpr std::size_t kKeepCapacity = 64 * 1024;
  beast::flat_buffer msg;
  for (;;) {
    if (stopUp_) break;
    auto [rec, n] = co_await ws_.async_read(msg, nothrow);
    meter_ += static_cast<std::int64_t>(n);
    meterUp_ += static_cast<std::int64_t>(n);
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

// Downstream: destination bytes to the client, one binary message per read, the response header
// in front of the first. A read scatters into pooled buffers: one while the destination trickles,
// more (up to kDownBurstBytes) while each read fills all it was given, so a bulk transfer moves up
// to 128 KiB per read and per send instead of one buffer's worth. The buffers are held only while
// the destination has data to give: an idle session waits for readability without any.
awaitable<void> TcpRelay::downstream() {
  TaskGuard task;
  const std::size_t sliceSize = pool_.bufferSize();
  const std::size_t maxSlices = std::clamp<std::size_t>(kDownBurstBytes / sliceSize, 1, kMaxDownSlices);
  std::array<PooledBuffer, kMaxDownSlices> slices;
  std::array<asio::const_buffer, kMaxDownSlices + 1> parts;
  std::size_t held = 0;
  auto releaseAll = [&] {
    for (std::size_t i = 0; i < held; ++i) slices[i].release();
    held = 0;
  };
  bool headerPending = true;
  bool dstEnded = false;
  error_code ec;
  for (;;) {
    if (stopDown_) break;
    if (held == 0) {
      auto [wec] = co_await dst_.async_wait(tcp::socket::wait_read, nothrow);
      if (stopDown_) break;
      if (wec) {
        if (!ending_) {
          const std::string text = dstErrorText("read", wec);
          logger_.error("Error reading from TCP connection:", {{"err", text}});
        }
        dstEnded = true;
        break;
      }
      slices[0] = pool_.get();
      held = 1;
    }
    // Non-blocking: in a busy session this is the one read per message; would_block means the
    // destination went quiet, and the buffers go back to the pool while we wait.
    std::array<asio::mutable_buffer, kMaxDownSlices> into;
    for (std::size_t i = 0; i < held; ++i) into[i] = asio::buffer(slices[i].data(), sliceSize);
    const std::size_t n = readNow(dst_, std::span<const asio::mutable_buffer>(into.data(), held), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      releaseAll();
      continue;
    }
    meter_ += static_cast<std::int64_t>(n);
    if (tracksActivity()) lastActive_ = Clock::now();
    if (ec) {
      if (ec != asio::error::eof && !ending_) {
        const std::string text = dstErrorText("read", ec);
        logger_.error("Error reading from TCP connection:", {{"err", text}});
      }
      dstEnded = true;
      break;
    }
    std::size_t count = 0;
    if (headerPending) parts[count++] = asio::buffer(header_);
    for (std::size_t i = 0, left = n; left > 0; ++i) {
      const std::size_t take = std::min(left, sliceSize);
      parts[count++] = asio::buffer(slices[i].data(), take);
      left -= take;
    }
    auto [wec, wn] = co_await ws_.async_write(std::span<const asio::const_buffer>(parts.data(), count), nothrow);
    headerPending = false;
    if (wec) {
      if (!ending_) {
        const std::string text = sysText(wec);
        logger_.error("Error writing to websocket:", {{"err", text}});
      }
      break;
    }
    // The destination had at least as much as we could take: take more next time.
    if (n == held * sliceSize && held < maxSlices) {
      const std::size_t grow = std::min(maxSlices, held * 2);
      for (; held < grow; ++held) slices[held] = pool_.get();
    }
  }
  releaseAll();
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

}  // namespace

// ---------------------------------------------------------------------------------------------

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

  if (std::optional<Refusal> refusal = checkUpgrade(ex)) {
    res.set("Sec-Websocket-Version", "13");
    http::plainError(res, refusal->status, bhttp::obsolete_reason(refusal->status));
    // Bytes sent before the handshake answer are not HTTP: do not read a next request.
    if (ex.bufferedBytes() > 0) res.keep_alive(false);
    log::printStdout("Error upgrading to websocket: " + refusal->reason + "\n");
    co_return;
  }

  std::optional<http::Request> fixedRequest = requestForAccept(req);
  WsStream ws(ex.takeStream());  // TCP_NODELAY is already set on every accepted connection
  websocket::stream_base::timeout noTimeouts{websocket::stream_base::none(), websocket::stream_base::none(), false};
  ws.set_option(noTimeouts);
  websocket::permessage_deflate noDeflate;
  noDeflate.server_enable = false;
  noDeflate.client_enable = false;
  ws.set_option(noDeflate);
  ws.auto_fragment(false);
  ws.read_message_max(upGrader.maxMessageSize);
  ws.write_buffer_bytes(std::max<std::size_t>(upGrader.writeBufferSize, 8));
  beast::get_lowest_layer(ws).dropServerHeader();

  const http::Request& acceptReq = fixedRequest ? *fixedRequest : req;
  auto [aec] = co_await ws.async_accept(acceptReq, nothrow);
  if (aec) {
    log::printStdout("Error upgrading to websocket: " + aec.message() + "\n");
    co_return;
  }
  fixedRequest.reset();

  // The session goes on as a task of its own on this connection's io_context, so that what the
  // HTTP exchange holds (the request, its read buffer, the server's connection state and this
  // frame) is freed now instead of living as long as the session.
  auto exec = ws.get_executor();
  asio::co_spawn(exec, vlessSession(std::move(ws), std::move(earlyData)), logIfThrown("session ended by exception:", [](std::string_view t) { FERRY_LOG(t); }));
}

awaitable<void> App::vlessSession(WsStream ws, std::vector<std::uint8_t> earlyData) {
  TaskGuard task;
  // A close without a status code is answered with one without a status code.
  ws.control_callback([&ws](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close && ws.reason().code == websocket::close_code::none) {
      beast::get_lowest_layer(ws).echoEmptyClose();
    }
  });
  // The header data: early data, or the first message. The parsed record's payload points into
  // it, so it lives for the whole session (in earlyData either way).
  std::span<const std::uint8_t> headerData(earlyData.data(), earlyData.size());
  bool readable = true;
  WsTransport& transport = beast::get_lowest_layer(ws);
  if (earlyData.empty()) {
    // Until a header admits a user, the client has proven nothing: its message is small, it
    // comes within the header time-out, and nothing is sent to it.
    ws.read_message_max(upGrader.firstMessageMax);
    transport.mute(true);
    if (upGrader.headerTimeout.count() > 0) transport.expires_after(upGrader.headerTimeout);
    beast::flat_buffer firstMessage;
    auto [rec, rn] = co_await ws.async_read(firstMessage, nothrow);
    transport.expires_never();
    if (rec) {
      std::string text = wsReadErrorText(ws, rec);
      if (rec == beast::error::timeout) {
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
    Result<ProtoVLESS> parsed = VLESSParse(headerData);
    if (!parsed) {
      metrics.refused(NodeMetrics::Refusal::Header);
      FERRY_LOG("Error parsing vless data:", parsed.error());
    } else {
      const ProtoVLESS& vData = *parsed;
      std::string userID = vData.UUID();
      if (!IsUserNotAllowed(userID)) {
        ws.read_message_max(upGrader.maxMessageSize);
        transport.mute(false);
        std::int64_t relayed = -1;
        std::int64_t up = 0;
        if (vData.DstProtocol == "udp") {
          NodeMetrics::OpenSession open(metrics, NodeMetrics::Proto::Udp);
          relayed = co_await vlessUDP(vData, ws, &up);
        } else if (vData.DstProtocol == "tcp") {
          NodeMetrics::OpenSession open(metrics, NodeMetrics::Proto::Tcp);
          relayed = co_await vlessTCP(vData, ws, &up);
        } else {
          FERRY_LOG("Error unsupported protocol:", vData.DstProtocol);
        }
        if (relayed >= 0) {
          const std::int64_t upN = static_cast<std::int64_t>(headerData.size()) + up;
          auto charge = [this, userID = std::move(userID), upN, downN = relayed - up] {
            trafficInc(userID, upN, downN);
          };
          // A task of its own on this connection's io_context: no other thread is woken for it.
          asio::post(ws.get_executor(), std::move(charge));
        }
      } else {
        metrics.refused(NodeMetrics::Refusal::User);
      }
    }
  }

  co_await closeWithoutReset(beast::get_lowest_layer(ws).socket(), timings().closeGrace);
}

awaitable<std::int64_t> App::vlessTCP(const ProtoVLESS& sv, WsStream& ws, std::int64_t* upOut) {
  const log::Logger logger = sv.Logger();
  const std::chrono::milliseconds dialTimeout = timings().dialTimeout;
  Result<DstConnection<tcp>> dialed = co_await startDstConnection<tcp>(sv, dialTimeout, upGrader.peerTimeout);
  if (!dialed) {
    logger.error("Error starting session:", {{"err", dialed.error()}});
    co_return 0;
  }
  ws.binary(true);
  TcpRelay relay(ws, std::move(dialed->socket), dialed->remote, dialed->header, logger, bufferPool, timings().closeGrace,
                 upGrader.idleTimeout, upGrader.pingInterval);
  logger.info("Session started tcp");

  const std::span<const std::uint8_t> first = sv.DataTcp();
  if (!first.empty()) {
    const asio::const_buffer firstBuf = asio::buffer(first.data(), first.size());
    auto [wec, wn] = co_await asio::async_write(relay.dst(), firstBuf, nothrow);
    if (wec) {
      const std::string text = relay.dstErrorText("write", wec);
      logger.error("Error writing early data to TCP connection:", {{"err", text}});
      co_return 0;
    }
  }

  {
    using namespace asio::experimental::awaitable_operators;
    auto up = relay.upstream();
    auto down = relay.downstream();
    if (relay.watchesIdle() || relay.pinger().enabled()) {
      auto idle = relay.idleWatch();
      auto ping = relay.pinger().run();
      auto all = std::move(up) && std::move(down) && std::move(idle) && std::move(ping);
      co_await std::move(all);
    } else {
      auto both = std::move(up) && std::move(down);
      co_await std::move(both);
    }
  }
  const std::int64_t n = relay.bytes();
  if (upOut) *upOut = relay.upBytes();

  // Our FIN goes after everything already written; what the destination still sends is
  // discarded for a moment so that the close does not become a reset that loses it. The session
  // does not wait for that: it is charged now.
  closeWithoutResetLater(std::move(relay.dst()), timings().closeGrace);
  co_return n;
}

awaitable<std::int64_t> App::vlessUDP(const ProtoVLESS& sv, WsStream& ws, std::int64_t* upOut) {
  const log::Logger logger = sv.Logger();
  const std::chrono::milliseconds dialTimeout = timings().dialTimeout;
  Result<DstConnection<udp>> dialed = co_await startDstConnection<udp>(sv, dialTimeout);
  if (!dialed) {
    logger.error("Error starting session:", {{"err", dialed.error()}});
    co_return 0;
  }
  udp::socket sock = std::move(dialed->socket);
  const std::array<std::uint8_t, 2> headerVLESS = dialed->header;
  error_code ignored;
  const udp::endpoint local = sock.local_endpoint(ignored);
  const udp::endpoint remote = sock.remote_endpoint(ignored);

  const std::vector<std::uint8_t> udpData = sv.DataUdp();
  const asio::const_buffer out = asio::buffer(udpData);
  auto [sec, sn] = co_await sock.async_send(out, nothrow);
  if (sec) {
    const std::string text = netOpText("write", "udp", local, remote, sysText(sec));
    logger.error("Error writing early data to UDP connection:", {{"err", text}});
    co_return 0;
  }

  ws.binary(true);
  PooledBuffer buf = bufferPool.get();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timings().udpReplyTimeout);
  auto receive = sock.async_receive(asio::buffer(buf.data(), buf.size()), asio::deferred);
  auto wait = timer.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(receive), std::move(wait));
  auto [order, rec, n, tec] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)tec;
  if (order[0] != 0 || rec) {
    const std::string reason = order[0] != 0 ? std::string("i/o timeout") : sysText(rec);
    const std::string text = netOpText("read", "udp", local, remote, reason);
    logger.error("Error reading from UDP connection:", {{"err", text}});
    co_return 0;
  }

  // Response header, the 2-byte length, the reply: one message, written without a copy.
  const std::array<std::uint8_t, 4> head{headerVLESS[0], headerVLESS[1], static_cast<std::uint8_t>(n >> 8),
                                         static_cast<std::uint8_t>(n & 0xff)};
  const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(buf.data(), n)};
  auto [wec, wn] = co_await ws.async_write(parts, nothrow);
  if (wec) {
    const std::string text = sysText(wec);
    logger.error("Error writing to websocket:", {{"err", text}});
    co_return 0;
  }
  // The reply ends the exchange, but a client whose WebSocket ends the moment the reply is out
  // may drop the reply before delivering it (v2ray does, about one time in three). A short
  // linger (a twentieth of the TCP grace, 50 ms in the product) covers that; it ends at once
  // when the client sends more, because this session will not answer it and the client's next
  // request should find a new session without delay. Nothing sent meanwhile is relayed.
  const Clock::time_point lingerEnd = Clock::now() + timings().closeGrace / 20;
  co_await discardUntil(beast::get_lowest_layer(ws).socket(), lingerEnd, true);
  if (upOut) *upOut = static_cast<std::int64_t>(udpData.size());
  co_return static_cast<std::int64_t>(udpData.size()) + static_cast<std::int64_t>(4 + n);
}

}  // namespace ferry
