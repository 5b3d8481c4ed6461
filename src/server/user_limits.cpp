#include "server/user_limits.hpp"

namespace ferry {

UserLimits::Verdict UserLimits::take(const std::string& uid, const std::string& address, Slot& slot) {
  Shard& s = shardOf(uid);
  std::lock_guard lock(s.mu);
  auto it = s.map.find(uid);
  if (it == s.map.end()) it = s.map.emplace(uid, Entry{}).first;
  Entry& e = it->second;
  Verdict v = Verdict::Admit;
  if (settings_.enforceAvailable && e.spent()) {
    v = Verdict::Quota;
  } else if (settings_.maxSessions > 0 && e.sessions >= settings_.maxSessions) {
    v = Verdict::Sessions;
  } else if (settings_.maxAddresses > 0 && !e.addresses.contains(address) &&
             static_cast<int>(e.addresses.size()) >= settings_.maxAddresses) {
    v = Verdict::Addresses;
  }
  if (v != Verdict::Admit) {
    prune(s, it);
    return v;
  }
  ++e.sessions;
  ++e.addresses[address];
  slot.hold(this, uid, address);
  return v;
}

void UserLimits::release(const std::string& uid, const std::string& address) {
  Shard& s = shardOf(uid);
  std::lock_guard lock(s.mu);
  auto it = s.map.find(uid);
  if (it == s.map.end()) return;
  Entry& e = it->second;
  --e.sessions;
  if (auto a = e.addresses.find(address); a != e.addresses.end() && --a->second == 0) e.addresses.erase(a);
  prune(s, it);
}

void UserLimits::prune(Shard& s, std::unordered_map<std::string, Entry, Hash, Eq>::iterator it) {
  if (it->second.sessions == 0 && !it->second.hasBudget) s.map.erase(it);
}

void UserLimits::track(bool wasSpent, const Entry& e) {
  const bool spent = e.spent();
  if (spent != wasSpent) exhaustedUsers_.fetch_add(spent ? 1 : -1, std::memory_order_relaxed);
}

void UserLimits::setBudgets(const std::map<std::string, std::int64_t>& kb) {
  if (!settings_.enforceAvailable) return;
  // Every budget goes, then the answer's come in.
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (auto it = s.map.begin(); it != s.map.end();) {
      Entry& e = it->second;
      track(e.spent(), Entry{});
      e.hasBudget = false;
      e.used = 0;
      it = (e.sessions == 0) ? s.map.erase(it) : std::next(it);
    }
  }
  for (const auto& [uid, amount] : kb) {
    Shard& s = shardOf(uid);
    std::lock_guard lock(s.mu);
    Entry& e = s.map[uid];
    const bool was = e.spent();
    e.hasBudget = true;
    e.used = 0;
    // Saturated: no amount in KB that fits int64 wraps around as bytes.
    constexpr std::int64_t kMaxKb = INT64_MAX / 1024;
    e.budget = amount <= 0 ? 0 : (amount > kMaxKb ? INT64_MAX : amount * 1024);
    track(was, e);
  }
}

void UserLimits::charge(std::string_view uid, std::int64_t bytes) {
  if (!settings_.enforceAvailable || bytes <= 0) return;
  Shard& s = shardOf(uid);
  std::lock_guard lock(s.mu);
  auto it = s.map.find(uid);
  if (it == s.map.end() || !it->second.hasBudget) return;
  Entry& e = it->second;
  const bool was = e.spent();
  e.used = bytes > INT64_MAX - e.used ? INT64_MAX : e.used + bytes;
  track(was, e);
}

bool UserLimits::exhausted(std::string_view uid) const {
  const Shard& s = shardOf(uid);
  std::lock_guard lock(s.mu);
  auto it = s.map.find(uid);
  return it != s.map.end() && it->second.spent();
}

int UserLimits::sessions(std::string_view uid) const {
  const Shard& s = shardOf(uid);
  std::lock_guard lock(s.mu);
  auto it = s.map.find(uid);
  return it == s.map.end() ? 0 : it->second.sessions;
}

}  // namespace ferry
