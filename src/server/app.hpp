#pragma once
// The server's application object: its settings, the user registry, the HTTP front, the stop
// queue, the relay buffer pool and the WebSocket upgrade settings. Built by NewApp; its fields
// are fixed afterwards. The product makes one; tests may make several, each with its settings.
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "global/config.hpp"
#include "global/logger.hpp"
#include "platform/asio.hpp"
#include "platform/buffer_pool.hpp"
#include "platform/client_address.hpp"
#include "platform/http_server.hpp"
#include "platform/io_pool.hpp"
#include "platform/stop_queue.hpp"
#include "platform/ws_server.hpp"
#include "schema/vless.hpp"
#include "server/app_stat.hpp"
#include "server/kept_udp.hpp"
#include "server/metrics.hpp"
#include "server/registry.hpp"
#include "server/session_meter.hpp"
#include "server/state_file.hpp"
#include "server/user_limits.hpp"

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
  // With EnforceAvailable, how often running sessions' bytes are held against the budgets.
  std::chrono::milliseconds quotaCheck{std::chrono::seconds(1)};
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
  App(const Settings& s, StopQueue& sig, asio::io_context& ioc, AppTimings timings);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The App's own copy of the settings, and their text (`settings.text`).
  const Settings settings;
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
  // XUDP sockets kept between a user's sessions (mux_sub.cpp, mux_udp_sub.cpp).
  KeptUdpSockets keptUdp;
  NodeMetrics metrics;
  // Per-user sessions, client addresses and budgets (MaxSessionsPerUser, MaxAddressesPerUser,
  // EnforceAvailable).
  UserLimits limits;
  // Each user's rate each way (RateLimitKBps).
  UserRates rates;
  // The monitoring listener (MetricsAddress); null when off.
  std::unique_ptr<http::Server> metricsSvr;

  asio::io_context& ioc() { return ioc_; }
  const AppTimings& timings() const { return timings_; }

  // Serves HTTP until Shutdown; a listen or serve failure ends the process (status 1).
  void Run();
  // Graceful stop within the deadline: stops accepting, ends every session (a close to the
  // client, FIN to the destination) and counts it; past the deadline the process ends (status 1).
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  // Handlers.
  awaitable<void> WsVLESS(http::Exchange& ex);
  awaitable<void> Sub(http::Exchange& ex);
  awaitable<void> Ping(http::Exchange& ex);
  awaitable<void> Metrics(http::Exchange& ex);

  // Sessions. vlessSession is the part of WsVLESS after the upgrade, on a task of its own.
  // `client` is the client's address for the session records, when they carry it.
  // `address` is the client's address the per-user address limit counts.
  awaitable<void> vlessSession(WsConn ws, std::vector<std::uint8_t> earlyData, std::string client = {},
                               std::string address = {});
  // Each counts the bytes it relays on `meter` as they move, and ends when the meter's stop is
  // asked.
  awaitable<void> vlessTCP(const ProtoVLESS& sv, WsConn& ws, SessionMeter& meter);
  awaitable<void> vlessUDP(const ProtoVLESS& sv, WsConn& ws, SessionMeter& meter);
  awaitable<void> vlessUdpSession(const ProtoVLESS& sv, WsConn& ws, SessionMeter& meter);
  awaitable<void> vlessMux(const ProtoVLESS& sv, WsConn& ws, SessionMeter& meter);

  // Registry.
  bool IsUserNotAllowed(std::string_view uuid) const { return !userUsedTrafficKb.contains(uuid); }
  // Bytes of a user by direction: the registry (when metering is on) and the metrics.
  void trafficInc(const std::string& uid, std::int64_t upN, std::int64_t downN);
  AppStat stat() const { return buildAppStat(userUsedTrafficKb, settings); }

  // Live counting: the running sessions, whose bytes fold into trafficInc.
  LiveMeters live{[this](const std::string& uid, std::int64_t up, std::int64_t down) { trafficInc(uid, up, down); }};
  // A user's bytes up to this moment, running sessions included: those not yet reported (with
  // the remainder under 1 KB) and, by direction, those since the last successful report. With
  // metering off, zero.
  UserRegistry::Usage userUsage(std::string_view uid);
  // What subscription-userinfo shows a user, in bytes, running sessions included: up and down
  // since the node's first report for them (since the start without a service, or across runs
  // with a state file), and the total the last answer gave them (0: none).
  struct SubscriptionInfo {
    std::int64_t upload = 0;
    std::int64_t download = 0;
    std::int64_t total = 0;
  };
  SubscriptionInfo subscriptionInfo(std::string_view uid);

  // Links.
  std::vector<std::string> vlessUrls(const std::string& uid) const;
  void PrintVLESSConnectionURLS() const;

  // Registration push: PushNode blocks the calling (non-io) thread; pushReport is the coroutine.
  // A report is read once and sent, with its ID, until it succeeds: a failed one is sent again
  // unchanged (after 5 s, doubling up to IntervalSecond), and traffic meanwhile waits for the next
  // report. pushReport returns whether a report succeeded; `deadline` bounds its exchanges.
  void PushNode();
  awaitable<bool> pushReport(std::chrono::steady_clock::time_point deadline = {});
  awaitable<void> loopPush();
  // Asks the push loop for a report now (the next retry, when one is waiting); returns at once.
  void PushNow();
  // The stop's last step: makes sure the final push is made, whichever task took the stop
  // signal, and waits for it until `deadline`. Call it from a thread that is not an io thread.
  void FinishPush(std::chrono::steady_clock::time_point deadline);
  bool pushOnClose() const { return pushOnClose_.load(); }
  std::chrono::steady_clock::time_point finalPushDeadline() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(finalDeadline_.load()));
  }

  // The state file: read at start (before NewApp admits anyone it holds), written every 5 s while
  // anything changed and at the stop. Empty path: none.
  void loadState();
  // Writes the state now (from any thread); false when it could not be written.
  bool saveState();

 private:
  friend std::unique_ptr<App> NewApp(const Settings&, StopQueue&, IoPool&, AppTimings);
  static std::unique_ptr<App> build(const Settings& s, StopQueue& sig, asio::io_context& ioc, AppTimings timings,
                                    std::vector<asio::io_context*> workers);
  void httpSvr();
  // Binds MetricsAddress and serves it on a thread of its own (metricsThread_, joined by
  // Shutdown or the destructor); a failure ends the process.
  void startMetrics();
  void stopMetrics(std::chrono::steady_clock::time_point deadline);

  // With EnforceAvailable, a thread folds the running sessions' bytes in every quotaCheck and
  // ends the sessions of users whose budget is used up.
  void startQuotaWatch();
  void stopQuotaWatch();
  // Ends the running sessions of every user `which` names, counting them under `why`.
  void endSessionsOf(const std::function<bool(const std::string&)>& which, NodeMetrics::Ending why);
  void startStateSaver();
  void stopStateSaver();
  struct PushLoopState;
  awaitable<void> pushLoopOnStrand();
  awaitable<void> tickAndPush(PushLoopState* st);
  awaitable<void> watchStop(PushLoopState* st);
  // What the push machinery shares with the state file, under pushMu_: the report read and not
  // yet successful, and the last successful answer's users.
  struct PushState {
    std::optional<TrafficReport> pending;
    std::string pendingId;
    std::optional<std::vector<std::string>> answer;
    // Per user, the bytes by direction the successful reports took, and the total (bytes) of a
    // user the last answer gave an amount above 0.
    std::map<std::string, UserRegistry::Directions> reported;
    std::map<std::string, std::int64_t> totals;
    int failures = 0;  // pushes failed in a row
    std::uint64_t reports = 0;
  };
  // The failures so far decide when the next attempt is due.
  std::chrono::steady_clock::time_point retryAt() const;

  asio::io_context& ioc_;
  std::vector<asio::io_context*> workers_;
  AppTimings timings_;
  std::mutex pushMu_;
  PushState push_;
  std::string reportIdPrefix_;
  std::chrono::steady_clock::time_point lastFailure_{};
  bool pushing_ = false;  // on the push strand
  std::atomic<bool> pushNow_{false};
  std::function<void()> wakePushLoop_;  // set while the loop runs; call on the push strand
  asio::strand<asio::io_context::executor_type> pushStrand_;
  std::atomic<std::chrono::steady_clock::rep> finalDeadline_{0};
  // The state file's writer: one at a time; the saver thread writes while anything changed.
  std::string statePath_;
  std::mutex saveMu_;
  std::string lastSaved_;
  bool saveFailing_ = false;
  std::mutex saverMu_;
  std::condition_variable saverCv_;
  bool saverStop_ = false;
  bool saverDirty_ = false;
  std::thread saver_;
  std::mutex quotaMu_;
  std::condition_variable quotaCv_;
  bool quotaStop_ = false;
  std::thread quotaWatch_;
  std::thread metricsThread_;
  std::atomic<bool> pushOnClose_{false};
  std::mutex pushLoopMu_;
  std::condition_variable pushLoopCv_;
  bool pushLoopEnded_ = false;
};

// The levelled logger of one VLESS session: userID (its first 8 characters only, so logs never
// carry a whole credential), network and addr on every record, and client when the record has one.
log::Logger sessionLogger(const ProtoVLESS& v);

// The registration service's answer: one JSON value from the start of the body, an object of
// user ID -> integer KB that fits int64 (null: an empty object; a null member: 0).
Result<std::map<std::string, std::int64_t>> decodeAvailable(std::string_view body);

// Builds the App with its own copy of `s`, seeds the registry with the configured users and starts
// the push loop.
// The node's own tasks run on the pool's main context, connections on all of its contexts: each
// accepts its own on the one port and is run by one thread, so a session's pumps never run at the
// same time (see app_ws_vless.cpp).
std::unique_ptr<App> NewApp(const Settings& s, StopQueue& sig, IoPool& pool, AppTimings timings = {});

}  // namespace ferry
