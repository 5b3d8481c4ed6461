#pragma once
// Live counting of running sessions.
//
// Each admitted session owns a SessionMeter. Its relay adds the bytes it moves to the meter on
// the session's own thread: a relaxed load and store of a counter nobody else writes, which is an
// ordinary add, with no locked instruction and no lock. Readers on other threads (a report, a
// /metrics scrape, a subscription page, the state file) fold the running sessions in through
// LiveMeters::fold: under one shard's lock at a time, each meter's bytes not yet handed on go to
// the sink and are marked as handed on. The session's end does the same for its last bytes and
// leaves the set, so every byte reaches the sink exactly once, whoever takes it.
//
// A stop asks every running session to end (LiveMeters::stopAll): each relay installs a hook that
// ends it wherever it waits, run on the session's own thread.
#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>

#include "server/user_rate.hpp"

namespace ferry {

class LiveMeters;

class SessionMeter {
 public:
  // Registers with `live` for the session's lifetime; `uid` is the user charged.
  SessionMeter(LiveMeters& live, std::string uid, boost::asio::any_io_executor ex);
  // Hands the last bytes on and leaves the set.
  ~SessionMeter();
  SessionMeter(const SessionMeter&) = delete;
  SessionMeter& operator=(const SessionMeter&) = delete;

  // Bytes from the client (header included) and to the client. Session thread only.
  void up(std::int64_t n) { up_.store(up_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  void down(std::int64_t n) { down_.store(down_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::int64_t upBytes() const { return up_.load(std::memory_order_relaxed); }
  std::int64_t downBytes() const { return down_.load(std::memory_order_relaxed); }

  // The user's shared rate buckets when RateLimitKBps is set, else null: the relay paces what it
  // passes on through them.
  std::shared_ptr<UserRate> rate;

  // Whether the node has asked this session to end.
  bool stopRequested() const { return stopRequested_.load(std::memory_order_relaxed); }

  // Installs what ends the session (for as long as the hook object lives). When the stop was
  // asked already, it runs at once. Session thread only.
  class StopHook {
   public:
    StopHook(SessionMeter& m, std::function<void()> fn);
    ~StopHook();
    StopHook(const StopHook&) = delete;
    StopHook& operator=(const StopHook&) = delete;

   private:
    SessionMeter& m_;
  };

 private:
  friend class LiveMeters;
  LiveMeters& live_;
  const std::string uid_;
  const boost::asio::any_io_executor ex_;
  std::atomic<std::int64_t> up_{0}, down_{0};
  // What fold has handed on so far; under the shard's lock.
  std::int64_t upTaken_ = 0, downTaken_ = 0;
  std::atomic<bool> stopRequested_{false};
  std::function<void()> hook_;  // session thread only
  SessionMeter* prev_ = nullptr;  // the shard's list, under its lock
  SessionMeter* next_ = nullptr;
  std::size_t shard_ = 0;
};

class LiveMeters {
 public:
  // Receives bytes handed on: user, up, down. Called under a shard's lock, from any thread.
  using Sink = std::function<void(const std::string& uid, std::int64_t up, std::int64_t down)>;
  explicit LiveMeters(Sink sink) : sink_(std::move(sink)) {}
  LiveMeters(const LiveMeters&) = delete;
  LiveMeters& operator=(const LiveMeters&) = delete;

  // Hands every running session's new bytes to the sink.
  void fold();
  // Running sessions.
  std::int64_t size() const { return count_.load(std::memory_order_relaxed); }
  // Asks every running session, and every one that starts later, to end.
  void stopAll();
  // Asks the running sessions of each user `which` names to end; returns how many were asked
  // (those asked already are not counted again). `which` runs under a shard's lock.
  std::int64_t stopWhere(const std::function<bool(const std::string& uid)>& which);
  // Waits until no session runs or `deadline`; true when none runs.
  bool waitEmpty(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class SessionMeter;
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    SessionMeter* head = nullptr;
  };
  void add(SessionMeter& m);
  void remove(SessionMeter& m);
  void handOn(SessionMeter& m);  // under m's shard lock
  // Runs the hooks of the sessions on `ex` that were asked to end (on that executor's thread).
  void stopOn(const boost::asio::any_io_executor& ex);

  Sink sink_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::int64_t> count_{0};
  std::atomic<std::uint64_t> nextShard_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace ferry
