#pragma once
// The server's application object: configuration, the user registry, the HTTP front, the stop
// queue, the relay buffer pool and the WebSocket upgrade settings. One per process, built by
// NewApp; its fields are fixed afterwards.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "global/config.hpp"
#include "global/logger.hpp"
#include "platform/asio.hpp"
#include "platform/buffer_pool.hpp"
#include "platform/http_server.hpp"
#include "platform/io_pool.hpp"
#include "platform/stop_queue.hpp"
#include "platform/ws_server.hpp"
#include "schema/vless.hpp"
#include "server/app_stat.hpp"
#include "server/kept_udp.hpp"
#include "server/metrics.hpp"
#include "server/registry.hpp"

namespace ferry {

// Multiplexed sessions (command 3) and long-lived UDP sessions (command 2): see app_mux.cpp and
// app_udp_session.cpp. Off by default. A UDP session or UDP sub-connection without a packet
// either way for udpIdleTimeout ends; a multiplexed session holds at most muxMaxSubConnections.
struct MuxSettings {
  bool enableMux = false;
  bool udpSessions = false;
  std::chrono::milliseconds udpIdleTimeout{std::chrono::seconds(60)};
  std::size_t muxMaxSubConnections = 128;
};

// Durations the node uses; tests shorten them.
struct AppTimings {
  http::ServerOptions http;
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(1)};
  std::chrono::milliseconds udpReplyTimeout{std::chrono::seconds(5)};
  // When the destination ends first, how long the client's direction may still run.
  std::chrono::milliseconds closeGrace{std::chrono::seconds(1)};
  std::chrono::milliseconds pushTimeout{std::chrono::seconds(10)};
  // A multiplexed session stops reading the client while one sub-connection's destination is
  // behind; a destination that takes nothing this long has its sub-connection ended.
  std::chrono::milliseconds muxUpStall{std::chrono::seconds(10)};
};

// The parts of one share link.
struct vlessSub {
  std::string remark;
  std::string addrWithPort;
  std::string UID;
  std::string path;

  // "vless://UID@addrWithPort?query#remark"; only the query is escaped. A non-empty hostSni
  // adds "host" (and "sni" with TLS).
  std::string vlessURL(std::string_view hostSni, bool isTLS) const;
  // The same with "fp" (TLS links only) when `fingerprint` is not empty.
  std::string vlessURL(std::string_view hostSni, bool isTLS, std::string_view fingerprint) const;
};

// The size of App::udpBatchPool's buffers.
inline constexpr std::size_t kUdpBatchBufferBytes = 96 * 1024;

class App {
 public:
  App(const Config& c, StopQueue& sig, asio::io_context& ioc, AppTimings timings);

  const Config* cfg;
  UserRegistry userUsedTrafficKb;
  std::unique_ptr<http::Server> svr;
  StopQueue* exitSignal;
  BufferPool bufferPool;
  // The UDP session's batches of datagrams down, taken for each burst and given back when the
  // socket is quiet. Kept per thread: a session that goes quiet between packets would otherwise
  // hand 96 KiB back to the allocator and take it again each time, and a freed block at the top
  // of a thread's heap is given back with madvise, whose TLB flush interrupts every other core
  // the node's threads run on.
  BufferPool udpBatchPool{kUdpBatchBufferBytes, 16};
  UpgradeSettings upGrader;
  MuxSettings muxSettings;
  // XUDP sockets kept between a user's sessions (app_mux.cpp).
  KeptUdpSockets keptUdp;
  NodeMetrics metrics;
  // The monitoring listener (MetricsAddress); null when off.
  std::unique_ptr<http::Server> metricsSvr;

  asio::io_context& ioc() { return ioc_; }
  const AppTimings& timings() const { return timings_; }

  // Serves HTTP until Shutdown; a listen or serve failure ends the process (status 1).
  void Run();
  // Graceful stop within the deadline; past it the process ends (status 1).
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  // Handlers.
  awaitable<void> WsVLESS(http::Exchange& ex);
  awaitable<void> Sub(http::Exchange& ex);
  awaitable<void> Ping(http::Exchange& ex);
  awaitable<void> Metrics(http::Exchange& ex);

  // Sessions. vlessSession is the part of WsVLESS after the upgrade, on a task of its own.
  awaitable<void> vlessSession(WsStream ws, std::vector<std::uint8_t> earlyData);
  // Each returns the bytes relayed; `upOut`, when given, gets the part that came from the client.
  awaitable<std::int64_t> vlessTCP(const ProtoVLESS& sv, WsStream& ws, std::int64_t* upOut = nullptr);
  awaitable<std::int64_t> vlessUDP(const ProtoVLESS& sv, WsStream& ws, std::int64_t* upOut = nullptr);
  awaitable<std::int64_t> vlessUdpSession(const ProtoVLESS& sv, WsStream& ws, std::int64_t* upOut = nullptr);
  awaitable<std::int64_t> vlessMux(const ProtoVLESS& sv, WsStream& ws, std::int64_t* upOut = nullptr);

  // Registry.
  bool IsUserNotAllowed(std::string_view uuid) const { return !userUsedTrafficKb.contains(uuid); }
  void trafficInc(const std::string& uid, std::int64_t byteN);
  // A finished session by direction: the registry (when metering is on) and the metrics.
  void trafficInc(const std::string& uid, std::int64_t upN, std::int64_t downN);
  AppStat stat() const { return buildAppStat(userUsedTrafficKb, *cfg); }

  // Links.
  std::vector<std::string> vlessUrls(const std::string& uid) const;
  void PrintVLESSConnectionURLS() const;

  // Registration push: PushNode blocks the calling (non-io) thread; pushReport is the coroutine.
  void PushNode();
  awaitable<void> pushReport();
  awaitable<void> loopPush();
  // The stop's last step: makes sure the final push is made, whichever task took the stop
  // signal, and waits for it until `deadline`. Call it from a thread that is not an io thread.
  void FinishPush(std::chrono::steady_clock::time_point deadline);
  bool pushOnClose() const { return pushOnClose_.load(); }

 private:
  friend std::unique_ptr<App> NewApp(const Config&, StopQueue&, IoPool&, AppTimings);
  static std::unique_ptr<App> build(const Config& c, StopQueue& sig, asio::io_context& ioc, AppTimings timings,
                                    std::vector<asio::io_context*> workers);
  void httpSvr();
  // Binds MetricsAddress and serves it on a thread of its own; a failure ends the process.
  void startMetrics();

  asio::io_context& ioc_;
  std::vector<asio::io_context*> workers_;
  AppTimings timings_;
  std::atomic<bool> pushOnClose_{false};
  std::mutex pushLoopMu_;
  std::condition_variable pushLoopCv_;
  bool pushLoopEnded_ = false;
};

// The levelled logger of one VLESS session: userID (its first 8 characters only, so logs never
// carry a whole credential), network and addr on every record.
log::Logger sessionLogger(const ProtoVLESS& v);

// The registration service's answer: one JSON value from the start of the body, an object of
// user ID -> integer KB that fits int64 (null: an empty object; a null member: 0).
Result<std::map<std::string, std::int64_t>> decodeAvailable(std::string_view body);

// Builds the App, seeds the registry with the configured users and starts the push loop.
// The node's own tasks run on the pool's main context, connections on all of its contexts: each
// accepts its own on the one port and is run by one thread, so a session's pumps never run at the
// same time (see app_ws_vless.cpp).
std::unique_ptr<App> NewApp(const Config& c, StopQueue& sig, IoPool& pool, AppTimings timings = {});

}  // namespace ferry
