// The multiplexed session (command 3 with EnableMux): the WebSocket carries Mux.Cool frames
// (schema/mux.hpp), each New opening a TCP or UDP sub-connection to its own destination. Every UDP
// sub-connection is addressed per packet, as XUDP's are: a Keep frame's address, when it has one,
// is where that packet goes, and every Keep frame down names its datagram's source.
//
// Shape, all on the connection's io_context:
// - The reader (the session task) reads the client's messages, cuts them into frames and acts on
//   each without waiting for any destination: data goes into the sub-connection's own queue. It
//   reads ahead of Beast as the TCP relay does, taking the whole binary frames of each receive
//   itself (server/client_frames.hpp) and leaving every other frame to Beast.
// - Each sub-connection has an upstream pump (its queue to its destination) and a downstream pump
//   (one read from its destination at a time, framed, handed to the writer; the next read waits
//   until that frame is written). A sub-connection therefore holds at most one chunk on the way
//   down, and a slow destination holds nothing but its own pumps.
// - One writer drains the queue of frames onto the WebSocket, every frame that is ready in one
//   message. A client that does not read stops the writer, so every downstream pump waits with
//   its one chunk, and the destinations are held back by TCP (or their datagrams wait in the
//   kernel, which drops what it cannot hold, as UDP does) until the peer time-out ends the session.
// - Mux.Cool has no flow control of its own. When one sub-connection's upstream queue passes
//   kUpQueueBytes, the reader stops reading the client until that queue drains; a destination
//   that takes nothing for the stall limit (AppTimings::muxUpStall, 10 s) then has its
//   sub-connection ended with the error option, and reading goes on.
#include <poll.h>

#include <cerrno>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/log_if_thrown.hpp"
#include "platform/task_counter.hpp"
#include "server/client_frames.hpp"
#include "server/mux_session.hpp"

namespace ferry {
namespace muxrelay {
namespace {

// Bytes a sub-connection may have queued for its destination before the reader waits for it.
constexpr std::size_t kUpQueueBytes = 128 * 1024;
// Client frames taken from one receive at most.
constexpr std::size_t kMaxFrames = 64;
// How often a reader that waits for a slow destination looks whether the client has gone.
constexpr std::chrono::milliseconds kClientCheck{100};

}  // namespace

MuxSession::MuxSession(App& app, WsConn& ws, std::array<std::uint8_t, 2> header, std::string uid,
                       log::Logger logger, SessionMeter& meter)
    : app_(app), ws_(ws), header_(header), uid_(std::move(uid)), uid8_(uid_.substr(0, 8)), logger_(std::move(logger)),
      idleLimit_(app.upGrader.idleTimeout), writerWake_(ws.get_executor()), readerWake_(ws.get_executor()),
      doneWake_(ws.get_executor()), idle_(ws.get_executor()), meter_(meter), stopHook_(meter, [this] { endSession(); }) {}

// ---- the reader -------------------------------------------------------------------------------

bool MuxSession::feed(std::span<const std::uint8_t> data) {
  std::span<const std::uint8_t> in = data;
  if (!carry_.empty()) {
    carry_.insert(carry_.end(), data.begin(), data.end());
    in = carry_;
  }
  std::size_t at = 0;
  bool ok = true;
  while (at < in.size()) {
    mux::Frame f;
    const mux::ParseResult r = mux::parseFrame(in.subspan(at), f);
    if (r.state == mux::Parsed::kNeedMore) break;
    if (r.state == mux::Parsed::kBad) {
      logger_.error("Error reading mux frame:", {{"err", r.error}});
      ok = false;
      break;
    }
    at += r.consumed;
    if (!onFrame(f)) {
      ok = false;
      break;
    }
  }
  if (!ok) return false;
  if (carry_.empty()) {
    carry_.assign(in.begin() + static_cast<std::ptrdiff_t>(at), in.end());
  } else {
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  if (carry_.capacity() > 256 * 1024 && carry_.size() < 64 * 1024) carry_.shrink_to_fit();
  return true;
}

bool MuxSession::onFrame(mux::Frame& f) {
  switch (f.status) {
    case mux::kNew:
      openSub(f);
      return true;
    case mux::kKeep: {
      auto it = subs_.find(f.id);
      if (it == subs_.end()) {
        // Data for a sub-connection this session does not know: End tells the client so. One
        // that ended here has had its End already; what the client sent meanwhile is dropped.
        if (f.hasData() && endedIds_.insert(f.id).second) queueFrame(f.id, mux::kEnd, 0);
        return true;
      }
      queueUp(*it->second, f);
      return true;
    }
    case mux::kEnd: {
      auto it = subs_.find(f.id);
      if (it == subs_.end()) {
        // The client answers a Keep of one it has ended with End: that one is gone now.
        if (auto e = endingSubs_.find(f.id); e != endingSubs_.end()) e->second->close();
        return true;
      }
      std::shared_ptr<Sub> s = it->second;
      if ((f.option & mux::kOptError) != 0 || s->network == mux::kNetUdp) {
        s->sendEnd = false;
        s->close();
      } else {
        subs_.erase(it);
        clientEnded(std::move(s));
      }
      return true;
    }
    case mux::kKeepAlive:
      return true;
    default:
      logger_.error("Error reading mux frame:", {{"err", fmt::format("mux: unknown status {}", f.status)}});
      return false;
  }
}

void MuxSession::clientEnded(std::shared_ptr<Sub> s) {
  // Xray's and v2ray's clients forget a sub-connection when they send its End (Xray's server
  // ends both directions at once): what comes after it they drop, answering each Keep with End.
  // So no End of ours follows, and the ID is the client's to use again.
  s->clientEnd = true;
  s->sendEnd = false;
  s->upWake.cancel();
  endingSubs_[s->id] = s;
  ++running_;
  auto onEnd = logIfThrown("mux sub-connection grace ended by exception:", [](std::string_view t) { FERRY_LOG(t); });
  asio::co_spawn(ws_.get_executor(), closeAfterGrace(std::move(s)), std::move(onEnd));
}

awaitable<void> MuxSession::closeAfterGrace(std::shared_ptr<Sub> s) {
  TaskGuard task;
  const SubTaskEnded ended{this};
  s->grace.expires_after(app_.timings().closeGrace);
  auto [ec] = co_await s->grace.async_wait(nothrow);
  (void)ec;
  s->close();
}

void MuxSession::openSub(mux::Frame& f) {
  endedIds_.erase(f.id);
  if (auto it = endingSubs_.find(f.id); it != endingSubs_.end()) {
    // The ID is the new one's: what the ended one still answers must not come down under it.
    it->second->close();
    endingSubs_.erase(it);
  }
  if (auto it = subs_.find(f.id); it != subs_.end()) {
    // A New with the ID of a live sub-connection: as on Xray's server, the ID is the new one's.
    // What the client sent the old one still reaches its destination (then FIN, as after an
    // End); what that destination still answers is read and dropped for the grace, as it may no
    // longer come down under the ID.
    std::shared_ptr<Sub> old = std::move(it->second);
    subs_.erase(it);
    old->logger.info("Mux sub-connection replaced by a New with its ID");
    old->detached = true;
    if (old->network == mux::kNetUdp) {
      old->sendEnd = false;
      old->close();
    } else {
      clientEnded(std::move(old));
    }
  }
  const std::string net = f.network == mux::kNetUdp ? "udp" : "tcp";
  log::Logger subLogger = log::defaultLogger().with(
      {{"userID", uid8_}, {"network", net}, {"addr", hostPort(f.target)}, {"mux", f.id}});
  if (subs_.size() >= app_.muxSettings.muxMaxSubConnections) {
    subLogger.error("Error starting sub-connection:",
                    {{"err", fmt::format("mux: limit of {} sub-connections reached", app_.muxSettings.muxMaxSubConnections)}});
    queueFrame(f.id, mux::kEnd, mux::kOptError);
    return;
  }
  auto s = std::make_shared<Sub>(ws_.get_executor(), f.id);
  s->network = f.network;
  // An all-zero global ID is none (Xray's server ignores it too).
  s->xudp = f.network == mux::kNetUdp && f.hasGlobalId && f.globalId != KeptUdpSockets::GlobalId{};
  s->globalId = f.globalId;
  s->target = f.target;
  s->logger = std::move(subLogger);
  subs_.emplace(f.id, s);
  ++opened_;
  queueUp(*s, f);
  ++running_;
  auto onEnd = logIfThrown("mux sub-connection ended by exception:", [](std::string_view t) { FERRY_LOG(t); });
  asio::co_spawn(ws_.get_executor(), runSub(s), std::move(onEnd));
}

void MuxSession::queueUp(Sub& s, const mux::Frame& f) {
  if (!f.hasData() || s.closing) return;
  if (s.clientEnd) return;  // nothing goes to a destination after the client's End
  s.lastActive = Clock::now();
  if (s.network == mux::kNetUdp) {
    Datagram d;
    d.data.assign(f.data.begin(), f.data.end());
    if (f.network == mux::kNetUdp) d.to = f.target;  // a Keep that names the packet's address
    s.upUdp.push_back(std::move(d));
  } else {
    if (f.data.empty()) return;
    s.upTcp.emplace_back(f.data.begin(), f.data.end());
  }
  s.upBytes += f.data.size();
  s.upWake.cancel();
}

awaitable<void> MuxSession::waitForSlowSub() {
  for (;;) {
    std::shared_ptr<Sub> slow;
    for (auto& [id, s] : subs_) {
      if (!s->closing && s->upBytes > kUpQueueBytes) {
        slow = s;
        break;
      }
    }
    if (!slow || ending_) co_return;
    slow_ = slow;
    const std::size_t before = slow->upBytes;
    const std::chrono::milliseconds stall = app_.timings().muxUpStall;
    const Clock::time_point deadline = Clock::now() + stall;
    // The client is not read meanwhile: a close of its connection shows only in the socket's
    // state, looked at every kClientCheck. Its close ends every sub-connection at once.
    error_code ec;
    for (;;) {
      readerWake_.expires_at(std::min(deadline, Clock::now() + kClientCheck));
      auto [wec] = co_await readerWake_.async_wait(nothrow);
      ec = wec;
      if (ec || ending_ || Clock::now() >= deadline) break;
      if (clientGone()) {
        slow_.reset();
        endSession();
        co_return;
      }
    }
    slow_.reset();
    if (ending_) co_return;
    if (!ec && slow->upBytes >= before && !slow->closing) {
      slow->logger.error("Error writing to destination:",
                         {{"err", fmt::format("mux: destination took nothing for {}s", stall.count() / 1000.0)}});
      slow->failed = true;
      slow->close();
    }
  }
}

awaitable<void> MuxSession::reader(std::span<const std::uint8_t> first) {
  TaskGuard task;
  bool ok = feed(first);
  WsTransport& transport = ws_.transport();
  beast::flat_buffer msg;
  // The payloads of the whole frames one receive brought, made while the client sends: in the
  // coroutine's frame the list would stay with every idle session.
  std::unique_ptr<FramesTaken<kMaxFrames>> frames;
  while (ok && !ending_) {
    co_await waitForSlowSub();
    if (ending_) break;
    const AheadStep step = aheadStep(ws_, frames);
    if (step == AheadStep::Taken) {
      const TakenFrames& t = frames->taken;
      if (watchesIdle()) lastActive_ = Clock::now();
      meter_.up(static_cast<std::int64_t>(t.payload));
      if (meter_.rate) co_await pace(meter_.rate->up, static_cast<std::int64_t>(t.payload));
      for (std::size_t i = 0; ok && i < t.parts; ++i) {
        const asio::const_buffer f = frames->frames[i];
        ok = feed({static_cast<const std::uint8_t*>(f.data()), f.size()});
      }
      transport.aheadConsume(t.consumed);
      continue;
    }
    if (step == AheadStep::Quiet) {
      co_await transport.aheadWait();
      continue;
    }
    auto [rec, n] = co_await ws_.async_read(msg, nothrow);
    if (watchesIdle()) lastActive_ = Clock::now();
    meter_.up(static_cast<std::int64_t>(n));
    if (rec) {
      const auto code = static_cast<std::uint16_t>(ws_.reason().code);
      if (!ending_ && code != 1000 && rec != beast::websocket::error::closed) {
        logger_.error("Error reading message:", {{"err", relayErrorText(rec)}});
      }
      break;
    }
    const auto d = msg.cdata();
    if (meter_.rate) co_await pace(meter_.rate->up, static_cast<std::int64_t>(d.size()));
    ok = feed({static_cast<const std::uint8_t*>(d.data()), d.size()});
    msg.consume(msg.size());
    if (msg.capacity() > 64 * 1024) msg.shrink_to_fit();
  }
  endSession();
  while (running_ > 0 || !writerDone_) {
    doneWake_.expires_at(Clock::time_point::max());
    auto [ec] = co_await doneWake_.async_wait(nothrow);
    (void)ec;
  }
  logger_.info("Mux session ended", {{"subConnections", opened_}});
}

void MuxSession::endSession() {
  if (ending_) return;
  ending_ = true;
  for (auto* subs : {&subs_, &endingSubs_}) {
    for (auto& [id, s] : *subs) {
      s->sendEnd = false;
      s->close();
    }
    subs->clear();
  }
  writerWake_.cancel();
  readerWake_.cancel();
  idle_.cancel();
  ws_.cancel();
}

awaitable<void> MuxSession::idleWatch() {
  TaskGuard task;
  for (;;) {
    idle_.expires_at(lastActive_ + idleLimit_);
    auto [ec] = co_await idle_.async_wait(nothrow);
    if (ending_) co_return;
    if (!ec && Clock::now() - lastActive_ >= idleLimit_) break;
  }
  logger_.info("Session idle, closed");
  endSession();
}

bool MuxSession::clientGone() {
  pollfd p{ws_.socket().native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// ---- the writer -------------------------------------------------------------------------------

void MuxSession::queueFrame(std::uint16_t id, std::uint8_t status, std::uint8_t option) {
  if (ending_) return;
  OutItem item;
  item.own.resize(mux::kMaxBuiltHead);
  item.own.resize(mux::writeHead(item.own.data(), id, status, option, nullptr, 0));
  queue_.push_back(std::move(item));
  writerWake_.cancel();
}

awaitable<void> MuxSession::writer() {
  TaskGuard task;
  // Frames of one message: at most this many items, so one write never holds all of a busy
  // session's sub-connections for long.
  constexpr std::size_t kMaxItems = 64;
  std::vector<OutItem> inflight;
  std::vector<asio::const_buffer> parts;
  while (!ending_) {
    if (queue_.empty()) {
      writerWake_.expires_at(Clock::time_point::max());
      auto [ec] = co_await writerWake_.async_wait(nothrow);
      (void)ec;
      continue;
    }
    parts.clear();
    if (!headerSent_) parts.push_back(asio::buffer(header_));
    while (!queue_.empty() && inflight.size() < kMaxItems) {
      OutItem& item = queue_.front();
      if (item.owner) {
        parts.insert(parts.end(), item.owner->parts.begin(), item.owner->parts.end());
      } else {
        parts.push_back(asio::buffer(item.own));
      }
      inflight.push_back(std::move(item));
      queue_.pop_front();
    }
    const std::size_t size = asio::buffer_size(parts);
    if (meter_.rate) co_await pace(meter_.rate->down, static_cast<std::int64_t>(size));
    auto [ec, n] = co_await ws_.async_write(parts, nothrow);
    if (watchesIdle()) lastActive_ = Clock::now();
    headerSent_ = true;
    meter_.down(static_cast<std::int64_t>(size));
    for (auto& item : inflight) {
      if (item.owner) {
        item.owner->sent = true;
        item.owner->sentWake.cancel();
      }
    }
    inflight.clear();
    if (ec) {
      if (!ending_) logger_.error("Error writing to websocket:", {{"err", relayErrorText(ec)}});
      break;
    }
  }
  writerDone_ = true;
  endSession();
  doneWake_.cancel();
}

awaitable<bool> MuxSession::sendParts(const std::shared_ptr<Sub>& s) {
  if (ending_ || s->closing) co_return false;
  s->sent = false;
  OutItem item;
  item.owner = s;
  queue_.push_back(std::move(item));
  writerWake_.cancel();
  // Waits for the writer even when the sub-connection is closed meanwhile: the parts point into
  // its buffers. Only the session's end (after which the writer touches nothing) cuts it short.
  while (!s->sent && !ending_) {
    s->sentWake.expires_at(Clock::time_point::max());
    auto [ec] = co_await s->sentWake.async_wait(nothrow);
    (void)ec;
  }
  co_return s->sent && !s->closing && !ending_;
}

}  // namespace muxrelay

awaitable<void> App::vlessMux(const ProtoVLESS& sv, WsConn& ws, SessionMeter& meter) {
  const std::string uid8 = sv.UUID().substr(0, 8);
  log::Logger logger = log::defaultLogger().with({{"userID", uid8}, {"network", "mux"}});
  ws.binary(true);
  logger.info("Session started mux");
  muxrelay::MuxSession session(*this, ws, sv.ResponseHeader(), sv.UUID(), logger, meter);
  {
    using namespace asio::experimental::awaitable_operators;
    auto read = session.reader(sv.payload);
    auto write = session.writer();
    if (session.watchesIdle()) {
      auto idle = session.idleWatch();
      auto all = std::move(read) && std::move(write) && std::move(idle);
      co_await std::move(all);
    } else {
      auto both = std::move(read) && std::move(write);
      co_await std::move(both);
    }
  }
}

}  // namespace ferry

