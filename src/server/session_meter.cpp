#include "server/session_meter.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace ferry {

SessionMeter::SessionMeter(LiveMeters& live, std::string uid, boost::asio::any_io_executor ex)
    : live_(live), uid_(std::move(uid)), ex_(std::move(ex)) {
  live_.add(*this);
}

SessionMeter::~SessionMeter() { live_.remove(*this); }

SessionMeter::StopHook::StopHook(SessionMeter& m, std::function<void()> fn) : m_(m) {
  m_.hook_ = std::move(fn);
  if (m_.stopRequested()) m_.hook_();
}

SessionMeter::StopHook::~StopHook() { m_.hook_ = nullptr; }

void LiveMeters::add(SessionMeter& m) {
  // Sessions are spread over the shards in turn, so that folds and session starts on different
  // threads seldom meet on one lock.
  m.shard_ = nextShard_.fetch_add(1, std::memory_order_relaxed) % kShards;
  Shard& s = shards_[m.shard_];
  std::lock_guard lock(s.mu);
  if (stopping_.load()) m.stopRequested_.store(true, std::memory_order_relaxed);
  m.next_ = s.head;
  if (s.head) s.head->prev_ = &m;
  s.head = &m;
  count_.fetch_add(1, std::memory_order_relaxed);
}

void LiveMeters::remove(SessionMeter& m) {
  Shard& s = shards_[m.shard_];
  std::lock_guard lock(s.mu);
  handOn(m);
  if (m.prev_) m.prev_->next_ = m.next_;
  else s.head = m.next_;
  if (m.next_) m.next_->prev_ = m.prev_;
  count_.fetch_sub(1, std::memory_order_relaxed);
}

void LiveMeters::handOn(SessionMeter& m) {
  const std::int64_t up = m.upBytes();
  const std::int64_t down = m.downBytes();
  if (up == m.upTaken_ && down == m.downTaken_) return;
  sink_(m.uid_, up - m.upTaken_, down - m.downTaken_);
  m.upTaken_ = up;
  m.downTaken_ = down;
}

void LiveMeters::fold() {
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (SessionMeter* m = s.head; m; m = m->next_) handOn(*m);
  }
}

void LiveMeters::stopAll() {
  stopping_.store(true);
  // One task per executor that runs sessions; each ends its own sessions on its own thread.
  std::vector<boost::asio::any_io_executor> executors;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (SessionMeter* m = s.head; m; m = m->next_) {
      m->stopRequested_.store(true, std::memory_order_relaxed);
      if (std::find(executors.begin(), executors.end(), m->ex_) == executors.end()) executors.push_back(m->ex_);
    }
  }
  for (const auto& ex : executors) boost::asio::post(ex, [this, ex] { stopOn(ex); });
}

std::int64_t LiveMeters::stopWhere(const std::function<bool(const std::string& uid)>& which) {
  std::int64_t asked = 0;
  std::vector<boost::asio::any_io_executor> executors;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (SessionMeter* m = s.head; m; m = m->next_) {
      if (m->stopRequested() || !which(m->uid_)) continue;
      m->stopRequested_.store(true, std::memory_order_relaxed);
      ++asked;
      if (std::find(executors.begin(), executors.end(), m->ex_) == executors.end()) executors.push_back(m->ex_);
    }
  }
  for (const auto& ex : executors) boost::asio::post(ex, [this, ex] { stopOn(ex); });
  return asked;
}

void LiveMeters::stopOn(const boost::asio::any_io_executor& ex) {
  // The hooks only cancel waits: none of them ends a session (and so removes a meter) before
  // it returns.
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (SessionMeter* m = s.head; m; m = m->next_) {
      if (m->ex_ == ex && m->hook_ && m->stopRequested()) m->hook_();
    }
  }
}

bool LiveMeters::waitEmpty(std::chrono::steady_clock::time_point deadline) const {
  while (size() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ferry
