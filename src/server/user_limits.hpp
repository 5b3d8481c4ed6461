#pragma once
// What one user may hold on this node at once: sessions, distinct client addresses, and the
// traffic budget the registration service's last answer gave. Touched when a session starts and
// ends, and when running sessions' bytes are folded in (never per relayed byte): one shard's lock
// for the few steps of one user.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ferry {

class UserLimits {
 public:
  struct Settings {
    int maxSessions = 0;   // 0: no limit
    int maxAddresses = 0;  // 0: no limit
    bool enforceAvailable = false;
  };
  enum class Verdict { Admit, Quota, Sessions, Addresses };

  UserLimits() = default;
  UserLimits(const UserLimits&) = delete;
  UserLimits& operator=(const UserLimits&) = delete;

  void configure(const Settings& s) { settings_ = s; }
  const Settings& settings() const { return settings_; }
  // Whether admission needs to look here at all.
  bool active() const {
    return settings_.maxSessions > 0 || settings_.maxAddresses > 0 || settings_.enforceAvailable;
  }

  // One session of `uid` from `address` for as long as it lives, when the limits allow it.
  class Slot {
   public:
    Slot() = default;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (owner_) owner_->release(uid_, address_);
    }

   private:
    friend class UserLimits;
    void hold(UserLimits* o, const std::string& uid, const std::string& address) {
      owner_ = o;
      uid_ = uid;
      address_ = address;
    }
    UserLimits* owner_ = nullptr;
    std::string uid_, address_;
  };
  // Admit: `slot` holds the session's place. Otherwise the reason, and nothing is held.
  Verdict take(const std::string& uid, const std::string& address, Slot& slot);

  // The answer's amounts (KB) become the budgets, each of traffic from now on; a user the
  // answer leaves out has none (no limit).
  void setBudgets(const std::map<std::string, std::int64_t>& kb);
  // A user's bytes, as the running sessions' bytes are folded in and at their end.
  void charge(std::string_view uid, std::int64_t bytes);
  // Whether `uid` has a budget and has used it up.
  bool exhausted(std::string_view uid) const;
  // Whether any user has used up their budget (a cheap look before a pass over the sessions).
  bool anyExhausted() const { return exhaustedUsers_.load(std::memory_order_relaxed) > 0; }

  // Sessions `uid` holds now (for tests and the records).
  int sessions(std::string_view uid) const;

 private:
  struct Entry {
    int sessions = 0;
    std::map<std::string, int> addresses;  // client address -> sessions from it
    bool hasBudget = false;
    std::int64_t budget = 0;  // bytes
    std::int64_t used = 0;    // bytes since the budget was set
    bool spent() const { return hasBudget && used >= budget; }
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry, Hash, Eq> map;
  };
  Shard& shardOf(std::string_view uid) { return shards_[Hash{}(uid) % kShards]; }
  const Shard& shardOf(std::string_view uid) const { return shards_[Hash{}(uid) % kShards]; }
  void release(const std::string& uid, const std::string& address);
  // Drops an entry that holds nothing any more; under its shard's lock.
  static void prune(Shard& s, std::unordered_map<std::string, Entry, Hash, Eq>::iterator it);
  // Keeps exhaustedUsers_ in step with one entry's change; under its shard's lock.
  void track(bool wasSpent, const Entry& e);

  Settings settings_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::int64_t> exhaustedUsers_{0};
};

}  // namespace ferry
