#pragma once
// What the soak's sessions do, and what each one should cost its user on the node's meter.
//
// Every session has an index. The index picks its user (round-robin over the user IDs), the
// size of its one message (300 to 999 bytes, so that some sessions land on either side of a KB
// boundary), whether its VLESS header goes as early data (odd indexes) or in the first message,
// and the pattern of its bytes (loadgen's fillPattern, seeded with the index).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "platform/error.hpp"
#include "pool.hpp"
#include "wire.hpp"

namespace ferry::soak {

using Clock = std::chrono::steady_clock;
using loadgen::Bytes;
using loadgen::Dial;
using loadgen::Pool;
using loadgen::UserId;
using loadgen::WsClient;
using loadgen::Worker;

struct SessionPlan {
  Dial dial;       // VLESS header in the first message
  Dial dialEarly;  // VLESS header in Sec-WebSocket-Protocol
  std::vector<UserId> users;
  std::string dstHost;
  std::uint16_t dstPort = 0;
  Clock::duration timeout = std::chrono::seconds(10);  // bound on one open and its echo

  std::size_t userOf(std::uint64_t index) const { return static_cast<std::size_t>(index % users.size()); }
  // Hashed, so that the sizes next to a KB boundary fall to every user and both header modes.
  static std::size_t messageSize(std::uint64_t index) {
    return 300 + static_cast<std::size_t>((index * 0x9E3779B97F4A7C15ull >> 32) % 700);
  }
  static bool early(std::uint64_t index) { return index % 2 == 1; }
  const Dial& dialFor(std::uint64_t index) const { return early(index) ? dialEarly : dial; }
  // The VLESS header for the session's user and destination, then `payload`.
  Bytes request(std::uint64_t index, std::span<const std::uint8_t> payload) const;
};
using PlanPtr = std::shared_ptr<const SessionPlan>;

// Sessions to the node on 127.0.0.1:nodePort (WebSocket path `path`) for the given user IDs,
// relayed to the destination on 127.0.0.1:dstPort.
Result<PlanPtr> makePlan(std::uint16_t nodePort, const std::string& path, const std::vector<std::string>& users,
                         std::uint16_t dstPort, Clock::duration timeout);

// KB per user by the node's rule: a session's bytes are the header message (header and first
// data), every message after it and everything the destination sent, not the response header;
// they are summed per user, and the user is charged floor(all of them / 1024).
class Tally {
 public:
  explicit Tally(std::size_t users) : bytes_(users) {}
  void add(std::size_t user, std::int64_t sessionBytes) { bytes_[user].fetch_add(sessionBytes); }
  // Adds another tally's bytes per user.
  void merge(const std::vector<std::int64_t>& bytes);
  std::vector<std::int64_t> bytes() const;
  std::vector<std::int64_t> kb() const;

 private:
  std::vector<std::atomic<std::int64_t>> bytes_;
};

// Failures of one phase: how many, and the first one's text.
class Failures {
 public:
  void add(const std::string& what);
  std::int64_t count() const { return n_.load(); }
  std::string first() const;

 private:
  std::atomic<std::int64_t> n_{0};
  mutable std::mutex m_;
  std::string first_;
};

// Opens session `index` with its message and reads the echo back, byte-exact. The open's
// deadline is still set when this returns (clearDeadline() to hold the session). Returns an
// error text, or empty with `bytes` set to what the node should count once the session ends.
struct Opened {
  std::string error;
  std::int64_t bytes = 0;
};
awaitable<Opened> openWithEcho(WsClient& c, PlanPtr plan, std::uint64_t index);

struct ChurnResult {
  std::int64_t done = 0;  // sessions that completed their exchange
  double seconds = 0;
  double p50us = 0, p99us = 0;
};
// `count` sessions one after another on `parallel` loops: open, echo, close frame. Blocks
// until all are done or the deadline has passed (then the sessions still open are closed).
ChurnResult runChurn(Pool& pool, PlanPtr plan, std::uint64_t firstIndex, std::int64_t count, int parallel,
                     Clock::time_point deadline, Tally& tally, Failures& failures);

struct StreamResult {
  std::int64_t done = 0;      // streams that came back whole and exact
  std::int64_t verified = 0;  // bytes compared, all streams
  double seconds = 0;
};
// `count` streams at once, each sending `bytes` of its own pattern in `chunk`-byte messages
// through an echo destination and checking every byte that comes back.
StreamResult runStreams(Pool& pool, PlanPtr plan, std::uint64_t firstIndex, int count, std::int64_t bytes,
                        std::size_t chunk, Clock::time_point deadline, Tally& tally, Failures& failures);

// Waits until pred() holds or the time is up; true when it holds.
template <class Pred>
bool waitUntil(Pred pred, Clock::time_point deadline, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace ferry::soak
