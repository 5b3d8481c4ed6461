#pragma once
// The node's counters for monitoring, served as Prometheus text on the metrics listener. Unlike
// the registry's per-period counts, which a successful report resets, these only grow for the
// life of the process.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ferry {

class NodeMetrics {
 public:
  enum class Proto { Tcp = 0, Udp = 1, Mux = 2 };
  static constexpr int kProtos = 3;
  enum class Refusal { Header = 0, User = 1, Quota = 2, Sessions = 3, Addresses = 4 };
  static constexpr int kRefusals = 5;
  // Why the node ended running sessions of a user: a push dropped the user, or the budget ran out.
  enum class Ending { Drop = 0, Quota = 1 };

  // Counts a session as open for its lifetime and as started once.
  class OpenSession {
   public:
    OpenSession(NodeMetrics& m, Proto p) : m_(&m), p_(static_cast<int>(p)) {
      m_->open_[p_].fetch_add(1, std::memory_order_relaxed);
      m_->started_[p_].fetch_add(1, std::memory_order_relaxed);
    }
    OpenSession(const OpenSession&) = delete;
    OpenSession& operator=(const OpenSession&) = delete;
    ~OpenSession() { m_->open_[p_].fetch_sub(1, std::memory_order_relaxed); }

   private:
    NodeMetrics* m_;
    int p_;
  };

  void refused(Refusal r) { refused_[static_cast<int>(r)].fetch_add(1, std::memory_order_relaxed); }
  void ended(Ending e, std::int64_t n) { ended_[static_cast<int>(e)].fetch_add(n, std::memory_order_relaxed); }
  void acceptError() { acceptErrors_.fetch_add(1, std::memory_order_relaxed); }
  // A destination's datagram too large for the frame that would carry it to the client.
  void udpDropped() { udpDropped_.fetch_add(1, std::memory_order_relaxed); }
  void pushAttempt() { pushAttempts_.fetch_add(1, std::memory_order_relaxed); }
  void pushFailure() { pushFailures_.fetch_add(1, std::memory_order_relaxed); }
  // Stamps the time of a successful report (seconds since the epoch).
  void pushSuccess();
  // A user's bytes as a session moves them (folded in, or at its end): up is client to node
  // (header included), down node to client.
  void userBytes(std::string_view uid, std::int64_t up, std::int64_t down);

  // The exposition text (format 0.0.4), with build information as labels of ferry_build_info.
  // A user's label is the shortest start of the ID, at least 8 characters, that no other user's
  // ID shares (the ID is the credential); `wholeUserIds` labels them with the whole ID.
  std::string render(std::string_view gitHash, std::string_view buildTime, bool wholeUserIds = false) const;

 private:
  struct UserBytes {
    std::atomic<std::int64_t> up{0}, down{0};
  };
  std::array<std::atomic<std::int64_t>, kProtos> open_{};
  std::array<std::atomic<std::int64_t>, kProtos> started_{};
  std::array<std::atomic<std::int64_t>, kRefusals> refused_{};
  std::array<std::atomic<std::int64_t>, 2> ended_{};
  std::atomic<std::int64_t> acceptErrors_{0};
  std::atomic<std::int64_t> udpDropped_{0};
  std::atomic<std::int64_t> pushAttempts_{0};
  std::atomic<std::int64_t> pushFailures_{0};
  std::atomic<double> lastPushSuccess_{0};
  // Written per fold of a running session and at its end, never per relayed byte: a shared lock
  // and two atomic adds, the exclusive lock only for a user's first bytes.
  mutable std::shared_mutex usersMu_;
  std::unordered_map<std::string, std::unique_ptr<UserBytes>> users_;
};

// Counts one report: an attempt now, and a failure when it ends without success().
class PushOutcome {
 public:
  explicit PushOutcome(NodeMetrics& m) : m_(m) { m_.pushAttempt(); }
  PushOutcome(const PushOutcome&) = delete;
  PushOutcome& operator=(const PushOutcome&) = delete;
  ~PushOutcome() {
    if (!ok_) m_.pushFailure();
  }
  void success() {
    ok_ = true;
    m_.pushSuccess();
  }

 private:
  NodeMetrics& m_;
  bool ok_ = false;
};

}  // namespace ferry
