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
#include <unistd.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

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
#include "platform/log_if_thrown.hpp"
#include "platform/net_text.hpp"
#include "platform/task_counter.hpp"
#include "schema/mux.hpp"
#include "server/app.hpp"
#include "server/client_frames.hpp"
#include "server/dst_dial.hpp"

namespace ferry {
namespace {

using Clock = std::chrono::steady_clock;

// A downstream read of a TCP sub-connection takes at most this much (one frame).
constexpr std::size_t kSubChunk = 32 * 1024;
// The largest UDP payload one Keep frame carries to the client. The mux readers of Xray and v2ray
// read a UDP frame into one 8 KiB buffer and refuse a longer one with an error that ends the
// client's whole mux connection ("packet size too large", "out of bound"): a larger datagram from
// a destination is dropped, never cut (a cut datagram is a corrupt one).
constexpr std::size_t kMaxUdpFramePayload = 8192;
// A UDP sub-connection's downstream read gathers the datagrams that are ready while a whole one
// still fits.
constexpr std::size_t kUdpBatchBytes = 96 * 1024;
// Bytes a sub-connection may have queued for its destination before the reader waits for it.
constexpr std::size_t kUpQueueBytes = 128 * 1024;
// Client frames taken from one receive at most.
constexpr std::size_t kMaxFrames = 64;
// IDs whose End the session remembers, so that data still in flight is not answered again.
constexpr std::size_t kMaxEndedIds = 1024;
// How often a reader that waits for a slow destination looks whether the client has gone.
constexpr std::chrono::milliseconds kClientCheck{100};
// Names an XUDP sub-connection resolved, kept for the next packets to them.
constexpr std::size_t kMaxResolvedNames = 16;

std::string hostPort(const mux::Address& a) { return joinHostPort(a.host(), a.port); }

mux::Address addressOfEndpoint(const udp::endpoint& ep) {
  mux::Address a;
  a.port = ep.port();
  asio::ip::address ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    a.type = mux::kAddrIPv4;
    const auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  } else {
    a.type = mux::kAddrIPv6;
    const auto b = ip.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  }
  return a;
}

// The endpoint of an IP address, for a socket of `family` (IPv4 goes IPv4-mapped on IPv6).
udp::endpoint endpointFor(const mux::Address& a, const udp& family) {
  asio::ip::address ip;
  if (a.type == mux::kAddrIPv4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(a.ip.begin(), a.ip.begin() + 4, b.begin());
    const asio::ip::address_v4 v4(b);
    if (family == udp::v6()) {
      ip = asio::ip::make_address_v6(asio::ip::v4_mapped, v4);
    } else {
      ip = v4;
    }
  } else {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    ip = asio::ip::address_v6(b);
  }
  return udp::endpoint(ip, a.port);
}

struct Datagram {
  std::vector<std::uint8_t> data;
  mux::Address to;  // type 0: the sub-connection's destination
};

struct Sub {
  Sub(const asio::any_io_executor& ex, std::uint16_t id_)
      : id(id_), tcpSock(ex), udpSock(ex), upWake(ex), sentWake(ex), idle(ex), grace(ex) {}

  const std::uint16_t id;
  std::uint8_t network = mux::kNetTcp;
  bool xudp = false;  // a UDP New with a global ID (not all zeros): its socket outlives the session
  KeptUdpSockets::GlobalId globalId{};
  mux::Address target;
  log::Logger logger;
  tcp::socket tcpSock;
  udp::socket udpSock;
  udp family = udp::v4();
  std::vector<std::pair<std::string, udp::endpoint>> resolved;  // XUDP names, most recent last

  // Upstream: what the client sent that the destination has not taken yet.
  std::deque<std::vector<std::uint8_t>> upTcp;
  std::deque<Datagram> upUdp;
  std::size_t upBytes = 0;
  asio::steady_timer upWake;

  // Downstream: the frame in the writer's queue, and its bytes.
  asio::steady_timer sentWake;
  bool sent = false;
  std::unique_ptr<std::uint8_t[]> chunk;
  std::vector<std::array<std::uint8_t, mux::kMaxBuiltHead>> heads;
  std::vector<asio::const_buffer> parts;

  asio::steady_timer idle;
  Clock::time_point lastActive = Clock::now();
  // After the client's End: the destination's answer comes down until this timer ends.
  asio::steady_timer grace;

  bool dialed = false;
  bool closing = false;    // both pumps are to stop
  bool clientEnd = false;  // the client sent End: after the queue, FIN to the destination
  bool detached = false;   // a New took its ID: nothing more of its comes down
  bool failed = false;     // the End we send carries the error option
  bool sendEnd = true;     // the client wants an End when this sub-connection ends

  void wakeAll() {
    upWake.cancel();
    sentWake.cancel();
    idle.cancel();
    grace.cancel();
  }
  void close() {
    if (closing) return;
    closing = true;
    error_code ignored;
    tcpSock.cancel(ignored);
    udpSock.cancel(ignored);
    wakeAll();
  }
};

// An item of the writer's queue: a frame (or several) of a sub-connection, whose bytes the
// sub-connection holds until `sent`; or a frame of the session itself, held here.
struct OutItem {
  std::shared_ptr<Sub> owner;
  std::vector<std::uint8_t> own;
};

class MuxSession {
 public:
  MuxSession(App& app, WsConn& ws, std::array<std::uint8_t, 2> header, std::string uid, log::Logger logger,
             SessionMeter& meter)
      : app_(app), ws_(ws), header_(header), uid_(std::move(uid)), uid8_(uid_.substr(0, 8)), logger_(std::move(logger)),
        idleLimit_(app.upGrader.idleTimeout), writerWake_(ws.get_executor()), readerWake_(ws.get_executor()),
        doneWake_(ws.get_executor()), idle_(ws.get_executor()), meter_(meter), stopHook_(meter, [this] { endSession(); }) {}

  // The reader: the first data, then every message, until the client ends or a frame is bad.
  awaitable<void> reader(std::span<const std::uint8_t> first);
  awaitable<void> writer();
  // With IdleTimeoutSecond: ends the session once no byte has moved either way that long.
  awaitable<void> idleWatch();
  bool watchesIdle() const { return idleLimit_.count() > 0; }

 private:
  // Acts on the frames in `data` (after what the last message left unfinished); false once the
  // stream is broken (logged).
  bool feed(std::span<const std::uint8_t> data);
  bool onFrame(mux::Frame& f);
  void openSub(mux::Frame& f);
  void queueUp(Sub& s, const mux::Frame& f);
  awaitable<void> waitForSlowSub();
  void endSession();

  // Held by each sub-connection task: the last one to end wakes the session's wait for them.
  struct SubTaskEnded {
    MuxSession* self;
    ~SubTaskEnded() {
      if (--self->running_ == 0) self->doneWake_.cancel();
    }
  };
  awaitable<void> runSub(std::shared_ptr<Sub> s);
  awaitable<bool> dialSub(Sub& s);
  awaitable<void> tcpUp(std::shared_ptr<Sub> s);
  awaitable<void> tcpDown(std::shared_ptr<Sub> s);
  awaitable<void> udpUp(std::shared_ptr<Sub> s);
  awaitable<void> udpDown(std::shared_ptr<Sub> s);
  // Ends `s` (with End, without the error option) once no byte has moved either way for its
  // idle limit: UdpIdleTimeoutSecond for UDP, IdleTimeoutSecond (when set) for both.
  awaitable<void> subIdle(std::shared_ptr<Sub> s);
  std::chrono::milliseconds subIdleLimit(const Sub& s) const;
  // The client's side of the connection has ended (its FIN or reset has arrived), whatever the
  // node still holds unread: what the reader checks while it waits for a slow destination. (A
  // FIN still queued behind data the node has not read cannot be seen before that data is.)
  bool clientGone();
  // The client ended `s` (no error): its slot is free, what it sent goes first, then our FIN;
  // the destination's answer still comes down for the grace, or until the client answers a Keep
  // with End.
  void clientEnded(std::shared_ptr<Sub> s);
  awaitable<void> closeAfterGrace(std::shared_ptr<Sub> s);
  awaitable<std::optional<udp::endpoint>> udpDestination(Sub& s, const mux::Address& to);
  // Hands the sub-connection's parts to the writer and waits until they are written; false when
  // the sub-connection or the session ends first.
  awaitable<bool> sendParts(const std::shared_ptr<Sub>& s);
  void queueFrame(std::uint16_t id, std::uint8_t status, std::uint8_t option);

  App& app_;
  WsConn& ws_;
  const std::array<std::uint8_t, 2> header_;
  const std::string uid_;
  const std::string uid8_;
  const log::Logger logger_;
  const std::chrono::milliseconds idleLimit_;
  Clock::time_point lastActive_ = Clock::now();
  std::unordered_map<std::uint16_t, std::shared_ptr<Sub>> subs_;
  // TCP sub-connections the client has ended, in their grace: they hold no slot, and a New or
  // an End with their ID ends them at once.
  std::unordered_map<std::uint16_t, std::shared_ptr<Sub>> endingSubs_;
  std::vector<std::uint8_t> carry_;  // a frame cut by the message's end
  std::unordered_set<std::uint16_t> endedIds_;  // told End already

  std::deque<OutItem> queue_;
  asio::steady_timer writerWake_;
  asio::steady_timer readerWake_;  // a slow sub-connection's destination took something
  std::shared_ptr<Sub> slow_;      // the one the reader waits for
  asio::steady_timer doneWake_;    // the last sub-connection task ended
  asio::steady_timer idle_;
  std::size_t running_ = 0;        // sub-connection tasks
  bool writerDone_ = false;

  std::int64_t opened_ = 0;
  bool ending_ = false;
  bool headerSent_ = false;
  SessionMeter& meter_;
  // Last: a stop asked already ends the session as soon as it is made.
  SessionMeter::StopHook stopHook_;
};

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

// ---- sub-connections --------------------------------------------------------------------------

awaitable<bool> MuxSession::dialSub(Sub& s) {
  const std::chrono::milliseconds timeout = app_.timings().dialTimeout;
  const std::string host = s.target.host();
  if (s.network == mux::kNetTcp) {
    Result<DialedTcp> d = co_await dialTcpDestination(host, s.target.port, timeout, app_.upGrader.peerTimeout);
    if (!d) {
      s.logger.error("Error starting sub-connection:", {{"err", d.error()}});
      co_return false;
    }
    s.tcpSock = std::move(d->socket);
    co_return true;
  }
  // UDP, with or without XUDP's global ID: one unconnected socket for every address the client
  // names and every source that answers (IPv6 with IPv4 mapped where the machine has IPv6).
  // With a global ID, the socket an earlier session of this user kept under it, if there is one:
  // the same public port.
  error_code ec;
  if (s.xudp) {
    if (std::optional<KeptUdpSockets::Socket> kept = app_.keptUdp.take(uid_, s.globalId)) {
      s.family = kept->v6 ? udp::v6() : udp::v4();
      s.udpSock.assign(s.family, kept->fd, ec);
      if (!ec) {
        s.logger.debug("XUDP socket taken over", {{"port", s.udpSock.local_endpoint(ec).port()}});
        std::optional<udp::endpoint> first = co_await udpDestination(s, s.target);
        co_return first.has_value();
      }
      ::close(kept->fd);
    }
  }
  s.udpSock.open(udp::v6(), ec);
  if (!ec) s.udpSock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.udpSock.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  s.family = udp::v6();
  if (ec) {
    error_code ignored;
    s.udpSock.close(ignored);
    s.udpSock.open(udp::v4(), ec);
    if (!ec) s.udpSock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    s.family = udp::v4();
  }
  if (ec) {
    s.logger.error("Error starting sub-connection:", {{"err", relayErrorText(ec)}});
    co_return false;
  }
  std::optional<udp::endpoint> first = co_await udpDestination(s, s.target);
  co_return first.has_value();
}

awaitable<std::optional<udp::endpoint>> MuxSession::udpDestination(Sub& s, const mux::Address& to) {
  if (to.type != mux::kAddrDomain) co_return endpointFor(to, s.family);
  const std::string key = hostPort(to);
  for (auto it = s.resolved.begin(); it != s.resolved.end(); ++it) {
    if (it->first == key) co_return it->second;
  }
  // The relay's dial resolves the name with its rules and time-out; its socket is not kept.
  Result<DialedUdp> d = co_await dialUdpDestination(to.domain, to.port, app_.timings().dialTimeout);
  if (!d) {
    s.logger.error("Error resolving UDP destination:", {{"err", d.error()}});
    co_return std::nullopt;
  }
  udp::endpoint ep = endpointFor(addressOfEndpoint(d->remote), s.family);
  if (s.resolved.size() >= kMaxResolvedNames) s.resolved.erase(s.resolved.begin());
  s.resolved.emplace_back(key, ep);
  co_return ep;
}

awaitable<void> MuxSession::runSub(std::shared_ptr<Sub> s) {
  TaskGuard task;
  const SubTaskEnded ended{this};

  const bool dialed = co_await dialSub(*s);
  if (!dialed) s->failed = true;
  if (dialed && !s->closing && !ending_) {
    s->logger.debug("Mux sub-connection opened");
    using namespace asio::experimental::awaitable_operators;
    if (s->network == mux::kNetTcp && !watchesIdle()) {
      auto up = tcpUp(s);
      auto down = tcpDown(s);
      auto both = std::move(up) && std::move(down);
      co_await std::move(both);
    } else if (s->network == mux::kNetTcp) {
      auto up = tcpUp(s);
      auto down = tcpDown(s);
      auto idle = subIdle(s);
      auto all = std::move(up) && std::move(down) && std::move(idle);
      co_await std::move(all);
    } else {
      auto up = udpUp(s);
      auto down = udpDown(s);
      auto idle = subIdle(s);
      auto all = std::move(up) && std::move(down) && std::move(idle);
      co_await std::move(all);
    }
  }
  if (auto it = subs_.find(s->id); it != subs_.end() && it->second == s) {
    subs_.erase(it);
    if (endedIds_.size() >= kMaxEndedIds) endedIds_.clear();
    endedIds_.insert(s->id);
  }
  if (auto it = endingSubs_.find(s->id); it != endingSubs_.end() && it->second == s) endingSubs_.erase(it);
  if (s->sendEnd && !ending_) queueFrame(s->id, mux::kEnd, s->failed ? mux::kOptError : 0);
  if (s->tcpSock.is_open()) closeTcpWithoutResetLater(std::move(s->tcpSock), app_.timings().closeGrace);
  error_code ignored;
  if (s->xudp && dialed && !s->failed && s->udpSock.is_open()) {
    // Kept for the user's next session that names the same global ID.
    const bool v6 = s->family == udp::v6();
    const int fd = s->udpSock.release(ignored);
    if (!ignored) {
      app_.keptUdp.put(uid_, s->globalId, {fd, v6}, app_.muxSettings.udpIdleTimeout,
                       app_.muxSettings.muxMaxSubConnections);
    }
  }
  s->udpSock.close(ignored);
  // A reader waiting for this one's queue to drain goes on.
  if (slow_ == s) readerWake_.cancel();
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

awaitable<void> MuxSession::udpUp(std::shared_ptr<Sub> s) {
  TaskGuard task;
  for (;;) {
    while (s->upUdp.empty() && !s->closing) {
      s->upWake.expires_at(Clock::time_point::max());
      auto [ec] = co_await s->upWake.async_wait(nothrow);
      (void)ec;
    }
    if (s->closing) break;
    Datagram d = std::move(s->upUdp.front());
    s->upUdp.pop_front();
    s->upBytes -= d.data.size();
    if (slow_ == s) readerWake_.cancel();
    error_code ec;
    // Where this packet goes: the address its frame named, else the New frame's.
    const std::optional<udp::endpoint> ep = co_await udpDestination(*s, d.to.type != 0 ? d.to : s->target);
    if (!ep) continue;  // logged; the sub-connection goes on for its other addresses
    // Straight to the kernel: every datagram the reader queued goes in this turn, one send each,
    // without a trip through the reactor. Only a full send buffer waits.
    for (int refused = 0;;) {
      const ssize_t r = ::sendto(s->udpSock.native_handle(), d.data.data(), d.data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                 ep->data(), static_cast<socklen_t>(ep->size()));
      if (r >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto [wec] = co_await s->udpSock.async_wait(udp::socket::wait_write, nothrow);
        ec = wec;
        if (ec) break;
        continue;
      }
      // A refusal reported here belongs to an earlier datagram (an ICMP answer to a connected
      // socket): this one was not sent and goes once more.
      if (errno == ECONNREFUSED && refused++ == 0) continue;
      ec = error_code(errno, asio::error::get_system_category());
      break;
    }
    if (ec) {
      if (!s->closing) {
        s->logger.error("Error writing to UDP connection:", {{"err", relayErrorText(ec)}});
        s->failed = true;
      }
      s->close();
      break;
    }
  }
}

awaitable<void> MuxSession::udpDown(std::shared_ptr<Sub> s) {
  TaskGuard task;
  for (;;) {
    if (s->closing) break;
    auto [wec] = co_await s->udpSock.async_wait(udp::socket::wait_read, nothrow);
    if (s->closing) break;
    if (wec) {
      s->logger.error("Error reading from UDP connection:", {{"err", relayErrorText(wec)}});
      s->failed = true;
      break;
    }
    if (!s->chunk) s->chunk = std::make_unique_for_overwrite<std::uint8_t[]>(kUdpBatchBytes);
    // Datagrams that are ready, one frame each, as long as a whole datagram still fits.
    s->parts.clear();
    s->heads.clear();
    std::size_t used = 0;
    bool failed = false;
    while (kUdpBatchBytes - used >= kMaxUdpFramePayload && s->heads.size() < 64) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      // MSG_TRUNC: the datagram's whole length, whatever part of it fits.
      const ssize_t r = ::recvfrom(s->udpSock.native_handle(), s->chunk.get() + used, kMaxUdpFramePayload,
                                   MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == ECONNREFUSED) {
          s->logger.info("UDP destination refused a packet");
          continue;
        }
        const error_code ec(errno, asio::error::get_system_category());
        s->logger.error("Error reading from UDP connection:", {{"err", relayErrorText(ec)}});
        failed = true;
        break;
      }
      const auto n = static_cast<std::size_t>(r);
      if (n > kMaxUdpFramePayload) {
        app_.metrics.udpDropped();
        s->logger.debug("UDP datagram over a mux frame's 8192 bytes, dropped", {{"size", n}});
        s->lastActive = Clock::now();
        continue;
      }
      // Every Keep names the datagram's source (readers that do not look for it skip it, as
      // v2ray 4.34's does).
      s->heads.emplace_back();
      udp::endpoint src;
      std::memcpy(src.data(), &from, std::min<std::size_t>(fromLen, sizeof(sockaddr_in6)));
      src.resize(std::min<std::size_t>(fromLen, sizeof(sockaddr_in6)));
      const mux::Address a = addressOfEndpoint(src);
      mux::writeHead(s->heads.back().data(), s->id, mux::kKeep, mux::kOptData, &a, n);
      used += n;
    }
    if (failed) {
      s->failed = true;
      break;
    }
    if (s->heads.empty()) {
      s->chunk.reset();
      continue;
    }
    // The heads vector is complete now, so the parts may point into it.
    std::size_t at = 0;
    for (std::size_t i = 0; i < s->heads.size(); ++i) {
      const std::uint8_t* head = s->heads[i].data();
      const std::size_t metaLen = std::size_t{head[0]} << 8 | head[1];
      const std::size_t dataLen = std::size_t{head[2 + metaLen]} << 8 | head[3 + metaLen];
      s->parts.push_back(asio::buffer(head, 2 + metaLen + 2));
      s->parts.push_back(asio::buffer(s->chunk.get() + at, dataLen));
      at += dataLen;
    }
    s->lastActive = Clock::now();
    const bool sent = co_await sendParts(s);
    if (!sent) break;
  }
  s->close();
}

std::chrono::milliseconds MuxSession::subIdleLimit(const Sub& s) const {
  if (s.network == mux::kNetTcp) return idleLimit_;
  const std::chrono::milliseconds udp = app_.muxSettings.udpIdleTimeout;
  return watchesIdle() ? std::min(udp, idleLimit_) : udp;
}

awaitable<void> MuxSession::subIdle(std::shared_ptr<Sub> s) {
  TaskGuard task;
  const std::chrono::milliseconds limit = subIdleLimit(*s);
  for (;;) {
    s->idle.expires_at(s->lastActive + limit);
    auto [ec] = co_await s->idle.async_wait(nothrow);
    (void)ec;
    if (s->closing) co_return;
    if (Clock::now() - s->lastActive >= limit) break;
  }
  const std::string idle = fmt::format("{}s", limit.count() / 1000.0);
  if (s->network == mux::kNetUdp) {
    s->logger.info("UDP sub-connection idle, closed", {{"idle", idle}});
  } else {
    s->logger.info("Sub-connection idle, closed", {{"idle", idle}});
  }
  s->close();
}

}  // namespace

awaitable<void> App::vlessMux(const ProtoVLESS& sv, WsConn& ws, SessionMeter& meter) {
  const std::string uid8 = sv.UUID().substr(0, 8);
  log::Logger logger = log::defaultLogger().with({{"userID", uid8}, {"network", "mux"}});
  ws.binary(true);
  logger.info("Session started mux");
  MuxSession session(*this, ws, sv.ResponseHeader(), sv.UUID(), logger, meter);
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
