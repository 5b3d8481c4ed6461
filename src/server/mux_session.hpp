#pragma once
// The multiplexed session's parts (app_mux.cpp): the sub-connections, what goes up and down for
// them, and the session that reads the client's frames and writes its own. The session's frame
// loop is app_mux.cpp; a sub-connection's life mux_sub.cpp; its TCP and UDP pumps
// mux_tcp_sub.cpp and mux_udp_sub.cpp.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "global/logger.hpp"
#include "platform/asio.hpp"
#include "platform/net_text.hpp"
#include "platform/udp_send_batch.hpp"
#include "platform/ws_server.hpp"
#include "schema/mux.hpp"
#include "server/app.hpp"
#include "server/dst_dial.hpp"

namespace ferry::muxrelay {

using Clock = std::chrono::steady_clock;

// IDs whose End the session remembers, so that data still in flight is not answered again.
constexpr std::size_t kMaxEndedIds = 1024;

inline std::string hostPort(const mux::Address& a) { return joinHostPort(a.host(), a.port); }

struct Datagram {
  std::vector<std::uint8_t> data;
  mux::Address to;  // type 0: the sub-connection's destination
};

// Datagrams of a UDP sub-connection on their way to their destinations, and where each goes.
struct UdpUpBatch {
  explicit UdpUpBatch(bool segment) : send(segment) {}
  UdpSendBatch send;
  std::array<udp::endpoint, UdpSendBatch::kMax> to;
  std::array<std::vector<std::uint8_t>, UdpSendBatch::kMax> held;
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
  bool segmentUp = true;   // UDP: runs go segmented (until the kernel or the route refuses one)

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
             SessionMeter& meter);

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
  awaitable<bool> dialTcpSub(Sub& s);
  // UDP, with or without XUDP's global ID: one unconnected socket (a kept one, for a global ID
  // an earlier session of this user left), and the New frame's address resolved.
  awaitable<bool> dialUdpSub(Sub& s);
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

}  // namespace ferry::muxrelay
