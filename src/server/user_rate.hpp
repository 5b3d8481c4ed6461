#pragma once
// Each user's rate each way (RateLimitKBps), over all of that user's sessions on the node: one
// token bucket per direction, shared by the user's sessions (which run on different threads, so
// each bucket has a small lock of its own). A session takes tokens for the bytes it is about to
// pass on and waits on a timer while the bucket is in debt; bytes are never dropped or reordered.
// The bucket holds at most one second's worth (the burst). With no limit set, nothing here exists
// for a session: its meter's rate pointer is null.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ferry {

class RateBucket {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateBucket(std::int64_t bytesPerSecond);
  // Takes n bytes' tokens; returns how long the caller waits before passing them on (zero while
  // the bucket covers them).
  Clock::duration take(std::int64_t n);

 private:
  std::mutex mu_;
  const double rate_;  // bytes per second, also the burst
  double tokens_;
  Clock::time_point last_;
};

struct UserRate {
  explicit UserRate(std::int64_t bytesPerSecond) : up(bytesPerSecond), down(bytesPerSecond) {}
  RateBucket up;    // from the client
  RateBucket down;  // to the client
};

// Takes n bytes from `b` and waits, on the caller's executor, until they may pass.
boost::asio::awaitable<void> pace(RateBucket& b, std::int64_t n);

class UserRates {
 public:
  void configure(std::int64_t bytesPerSecond) { rate_ = bytesPerSecond; }
  bool active() const { return rate_ > 0; }
  // The buckets `uid`'s sessions share, for as long as one of them holds them. Called once per
  // session, at its start.
  std::shared_ptr<UserRate> of(const std::string& uid);

 private:
  std::int64_t rate_ = 0;
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<UserRate>> users_;
};

}  // namespace ferry
