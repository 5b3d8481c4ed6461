#include "server/registry.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace ferry {
namespace {

// Raises `a` to at least `v`.
// Raises `a` to `v` if it is lower; returns by how much it rose.
std::int64_t raiseTo(std::atomic<std::int64_t>& a, std::int64_t v) {
  std::int64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
  return cur < v ? v - cur : 0;
}

}  // namespace

std::int64_t UserRegistry::Counter::load(std::int64_t* closedOut) const {
  // `closed` only grows and never passes `added`; reading it on both sides of `added` and
  // retrying on a change gives a pair that held together at the read of `added`.
  std::int64_t c = closed.load();
  for (;;) {
    const std::int64_t a = added.load();
    const std::int64_t c2 = closed.load();
    if (c2 == c) {
      if (closedOut) *closedOut = c;
      return a - c;
    }
    c = c2;
  }
}

void UserRegistry::put(std::string_view uid) {
  const Key k = key(uid);
  Shard& s = shardOf(k);
  std::unique_lock lock(s.mu);
  if (auto it = s.map.find(k); it != s.map.end()) s.map.erase(it);
  s.map.try_emplace(std::string(uid), nextSerial(), true);
}

void UserRegistry::admit(std::string_view uid) {
  const Key k = key(uid);
  std::unique_lock<std::shared_mutex> exclusive;
  std::shared_lock<std::shared_mutex> shared;
  findOrCreate(shardOf(k), k, exclusive, shared).admitted.store(true, std::memory_order_relaxed);
}

void UserRegistry::remove(std::string_view uid) {
  const Key k = key(uid);
  Shard& s = shardOf(k);
  std::unique_lock lock(s.mu);
  if (auto it = s.map.find(k); it != s.map.end()) s.map.erase(it);
}

bool UserRegistry::contains(std::string_view uid) const {
  const Key k = key(uid);
  const Shard& s = shardOf(k);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(k);
  return it != s.map.end() && it->second.admitted.load(std::memory_order_relaxed);
}

void UserRegistry::addBytes(std::string_view uid, std::int64_t bytes) {
  const Key k = key(uid);
  Shard& s = shardOf(k);
  {
    std::shared_lock lock(s.mu);
    if (auto it = s.map.find(k); it != s.map.end()) {
      it->second.added.fetch_add(bytes, std::memory_order_relaxed);
      return;
    }
  }
  // Missing: create it under the exclusive lock (another add may have created it meanwhile).
  std::unique_lock lock(s.mu);
  auto it = s.map.find(k);
  if (it == s.map.end()) it = s.map.try_emplace(std::string(uid), nextSerial(), false).first;
  it->second.added.fetch_add(bytes, std::memory_order_relaxed);
}

UserRegistry::Counter& UserRegistry::findOrCreate(Shard& s, const Key& k, std::unique_lock<std::shared_mutex>& exclusive,
                                                  std::shared_lock<std::shared_mutex>& shared) {
  shared = std::shared_lock(s.mu);
  auto it = s.map.find(k);
  if (it == s.map.end()) {
    shared.unlock();
    exclusive = std::unique_lock(s.mu);
    it = s.map.find(k);
    if (it == s.map.end()) it = s.map.try_emplace(std::string(k.text), nextSerial(), false).first;
  }
  return it->second;
}

void UserRegistry::addBytes(std::string_view uid, std::int64_t upBytes, std::int64_t downBytes) {
  const Key k = key(uid);
  std::unique_lock<std::shared_mutex> exclusive;
  std::shared_lock<std::shared_mutex> shared;
  Counter& c = findOrCreate(shardOf(k), k, exclusive, shared);
  c.up.fetch_add(upBytes, std::memory_order_relaxed);
  c.down.fetch_add(downBytes, std::memory_order_relaxed);
  c.added.fetch_add(upBytes + downBytes, std::memory_order_relaxed);
}

void UserRegistry::restore(std::string_view uid, const Usage& u) {
  const Key k = key(uid);
  std::unique_lock<std::shared_mutex> exclusive;
  std::shared_lock<std::shared_mutex> shared;
  Counter& c = findOrCreate(shardOf(k), k, exclusive, shared);
  c.up.fetch_add(u.up, std::memory_order_relaxed);
  c.down.fetch_add(u.down, std::memory_order_relaxed);
  c.added.fetch_add(u.unsent, std::memory_order_relaxed);
}

TrafficReport UserRegistry::reportOf(std::map<std::string, std::int64_t> traffic) {
  TrafficReport r;
  r.marks_.reserve(traffic.size());
  for (const auto& [uid, kb] : traffic) {
    const Key k = key(uid);
    std::unique_lock<std::shared_mutex> exclusive;
    std::shared_lock<std::shared_mutex> shared;
    Counter& c = findOrCreate(shardOf(k), k, exclusive, shared);
    r.marks_.push_back({c.serial, c.closed.load() + kb * 1024, c.up.load(), c.down.load()});
  }
  r.traffic_ = std::move(traffic);
  return r;
}

UserRegistry::Usage UserRegistry::usageOf(const Counter& c) {
  return {c.load(), c.up.load() - c.upClosed.load(), c.down.load() - c.downClosed.load(),
          c.admitted.load(std::memory_order_relaxed)};
}

UserRegistry::Usage UserRegistry::usage(std::string_view uid) const {
  const Key k = key(uid);
  const Shard& s = shardOf(k);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(k);
  if (it == s.map.end()) return {};
  return usageOf(it->second);
}

std::map<std::string, UserRegistry::Usage> UserRegistry::usage() const {
  std::map<std::string, Usage> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [uid, c] : s.map) {
      out.emplace(uid, usageOf(c));
    }
  }
  return out;
}

UserRegistry::Directions UserRegistry::directions(std::string_view uid) const {
  const Key k = key(uid);
  const Shard& s = shardOf(k);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(k);
  if (it == s.map.end()) return {};
  const Counter& c = it->second;
  return {c.up.load() - c.upClosed.load(), c.down.load() - c.downClosed.load()};
}

std::optional<std::int64_t> UserRegistry::get(std::string_view uid) const {
  const Key k = key(uid);
  const Shard& s = shardOf(k);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(k);
  if (it == s.map.end()) return std::nullopt;
  return it->second.load() >> 10;
}

std::size_t UserRegistry::size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

std::vector<std::string> UserRegistry::admitted() const {
  std::vector<std::string> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [uid, counter] : s.map) {
      if (counter.admitted.load(std::memory_order_relaxed)) out.push_back(uid);
    }
  }
  return out;
}

std::int64_t UserRegistry::sum() const {
  std::int64_t total = 0;
  forEach([&](const std::string&, std::int64_t kb) { total += kb; });
  return total;
}

void UserRegistry::forEach(const std::function<void(const std::string&, std::int64_t)>& fn) const {
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [uid, counter] : s.map) fn(uid, counter.load() >> 10);
  }
}

namespace {

// Builds a sorted map from entries gathered in no order: sorting the flat list first and then
// appending at the end of the map costs far less than inserting each key into the tree, and
// the key strings are moved, not copied again.
template <class Entry, class Emit>
void sortedInto(std::vector<Entry>& entries, Emit&& emit) {
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.uid < b.uid; });
  for (Entry& e : entries) emit(e);
}

}  // namespace

std::map<std::string, std::int64_t> UserRegistry::snapshot() const {
  struct Entry {
    std::string uid;
    std::int64_t kb;
  };
  std::vector<Entry> entries;
  entries.reserve(size());
  forEach([&](const std::string& uid, std::int64_t kb) { entries.push_back({uid, kb}); });
  std::map<std::string, std::int64_t> out;
  sortedInto(entries, [&](Entry& e) { out.emplace_hint(out.end(), std::move(e.uid), e.kb); });
  return out;
}

TrafficReport UserRegistry::report() const {
  struct Entry {
    std::string uid;
    std::int64_t kb;
    TrafficReport::Mark mark;
  };
  std::vector<Entry> entries;
  entries.reserve(size());
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [uid, counter] : s.map) {
      std::int64_t closed = 0;
      const std::int64_t kb = counter.load(&closed) >> 10;
      if (kb == 0 && !counter.admitted.load(std::memory_order_relaxed)) continue;
      entries.push_back({uid, kb, {counter.serial, closed + kb * 1024, counter.up.load(), counter.down.load()}});
    }
  }
  TrafficReport r;
  r.marks_.reserve(entries.size());
  sortedInto(entries, [&](Entry& e) {
    r.traffic_.emplace_hint(r.traffic_.end(), std::move(e.uid), e.kb);
    r.marks_.push_back(e.mark);
  });
  return r;
}

void UserRegistry::startNewPeriod(const TrafficReport& reported, const std::vector<std::string>& keep,
                                  std::map<std::string, Directions>* closedOut) {
  std::unordered_map<std::string_view, const TrafficReport::Mark*> marks;
  marks.reserve(reported.marks_.size());
  auto mark = reported.marks_.begin();
  for (const auto& entry : reported.traffic_) marks.emplace(entry.first, &*mark++);

  // Closes what the report carried for the incarnation it read.
  auto closeReported = [&](const std::string& uid, Counter& c) {
    auto m = marks.find(uid);
    if (m != marks.end() && m->second->serial == c.serial) {
      raiseTo(c.closed, m->second->closeTo);
      const std::int64_t up = raiseTo(c.upClosed, m->second->up);
      const std::int64_t down = raiseTo(c.downClosed, m->second->down);
      if (closedOut && (up != 0 || down != 0)) {
        Directions& d = (*closedOut)[uid];
        d.up += up;
        d.down += down;
      }
    }
  };
  const std::unordered_set<std::string_view> keepSet(keep.begin(), keep.end());
  // One pass per shard takes every key outside the new set out of admission, and drops it unless
  // it holds traffic no report has carried yet; each shard is locked for its own pass only, so
  // lookups elsewhere go on.
  for (Shard& s : shards_) {
    std::unique_lock lock(s.mu);
    for (auto it = s.map.begin(); it != s.map.end();) {
      Counter& c = it->second;
      if (keepSet.contains(it->first)) {
        ++it;
        continue;
      }
      c.admitted.store(false, std::memory_order_relaxed);
      closeReported(it->first, c);
      it = c.load() == 0 ? s.map.erase(it) : std::next(it);
    }
  }
  for (const std::string& uid : keep) {
    const Key k = key(uid);
    Shard& s = shardOf(k);
    {
      std::shared_lock lock(s.mu);
      if (auto it = s.map.find(k); it != s.map.end()) {
        closeReported(uid, it->second);
        it->second.admitted.store(true, std::memory_order_relaxed);
        continue;
      }
    }
    std::unique_lock lock(s.mu);
    if (s.map.find(k) == s.map.end()) s.map.try_emplace(uid, nextSerial(), true);
  }
}

}  // namespace ferry
