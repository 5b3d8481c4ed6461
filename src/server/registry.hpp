#pragma once
// The user registry: user ID text -> bytes not yet reported by a successful report. The bytes are
// summed exactly and turned into whole KB only when a report is read; what is under 1 KB stays
// for the next report. A key admits its user, except a key that only carries the traffic of a
// user a push dropped while one of their sessions still ran: that traffic is reported, but the
// user stays out. Lookups run on every session's path, so they take one hash
// computation and a shared lock on one shard only; writers hold a shard's lock only for the
// few steps of one key (or one pass over that shard during a rebuild).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>


namespace ferry {

// The counters as one report carried them: the amounts, and for each key where its running
// total stood when the amount was read (see UserRegistry::startNewPeriod).
class TrafficReport {
 public:
  const std::map<std::string, std::int64_t>& traffic() const { return traffic_; }

 private:
  friend class UserRegistry;
  struct Mark {
    std::uint64_t serial;  // which incarnation of the key was read
    std::int64_t closeTo;  // the bytes closed once this report succeeded: those closed at the
                           // read and the whole KB the report carries
    std::int64_t up;       // all bytes ever counted up and down, at the read
    std::int64_t down;
  };
  std::map<std::string, std::int64_t> traffic_;
  std::vector<Mark> marks_;  // one per key of traffic_, in its order
};

class UserRegistry {
 public:
  UserRegistry() = default;
  UserRegistry(const UserRegistry&) = delete;
  UserRegistry& operator=(const UserRegistry&) = delete;

  // Puts `uid` with counter 0, admitted, replacing any counter it had.
  void put(std::string_view uid);
  void remove(std::string_view uid);
  // Admits `uid`, keeping its counter (creating it at 0).
  void admit(std::string_view uid);
  // Whether `uid` is admitted.
  bool contains(std::string_view uid) const;
  // One add-or-create of exact bytes. A missing key is created (also for 0 bytes) so that the
  // traffic is reported, but not admitted: only put() and a rebuild that keeps the key admit.
  void addBytes(std::string_view uid, std::int64_t bytes);
  // The same, with the bytes also counted by direction (client to node, node to client).
  void addBytes(std::string_view uid, std::int64_t upBytes, std::int64_t downBytes);
  // Whole KB, as bytes (for tests and callers that count in KB).
  void addKb(std::string_view uid, std::int64_t kb) { addBytes(uid, kb * 1024); }
  // Bytes by direction since the last successful report; {0, 0} when absent.
  struct Directions {
    std::int64_t up = 0;
    std::int64_t down = 0;
    bool operator==(const Directions&) const = default;
  };
  Directions directions(std::string_view uid) const;
  // A key's bytes not yet closed by a successful report (the remainder under 1 KB included), and
  // its bytes by direction since the last successful report.
  struct Usage {
    std::int64_t unsent = 0;
    std::int64_t up = 0;
    std::int64_t down = 0;
    bool admitted = false;
    bool operator==(const Usage&) const = default;
  };
  // One key's usage; zeros when absent.
  Usage usage(std::string_view uid) const;
  // Every key's usage, sorted.
  std::map<std::string, Usage> usage() const;
  // Adds what a state file kept for a key (creating it, not admitted).
  void restore(std::string_view uid, const Usage& u);
  // The marks of a report read in an earlier run (its traffic kept in the state file), taken
  // against the counters as they stand now; the report closes that many KB when it succeeds.
  TrafficReport reportOf(std::map<std::string, std::int64_t> traffic);

  // Whole KB of one key not yet reported; empty when absent.
  std::optional<std::int64_t> get(std::string_view uid) const;
  std::size_t size() const;
  // The admitted user IDs, in no order.
  std::vector<std::string> admitted() const;
  std::int64_t sum() const;
  // A sorted copy of every key and counter. Runs beside writers: each key is read once, and a
  // counter that changes meanwhile is read before or after the change.
  std::map<std::string, std::int64_t> snapshot() const;
  // The snapshot a push sends, with the marks its rebuild needs: every admitted key, and every
  // other key that holds at least 1 KB.
  TrafficReport report() const;
  // Calls fn(uid, kb) for every key, in no order. fn runs under a shard's shared lock: it must
  // not write to the registry.
  void forEach(const std::function<void(const std::string&, std::int64_t)>& fn) const;

  // The rebuild after a successful push of `reported`: the admitted set becomes `keep` (missing
  // keys put at 0) and each key loses what the report carried for it, so it holds exactly what
  // was added after the report was read. A key outside `keep` is removed, unless traffic was
  // added to it after the report was read: then it stays, not admitted, until a report carries
  // that traffic. `closedOut`, when given, gets for each key the bytes by direction this rebuild
  // took off (what `directions` no longer shows).
  void startNewPeriod(const TrafficReport& reported, const std::vector<std::string>& keep,
                      std::map<std::string, Directions>* closedOut = nullptr);

 private:
  // Each counter is two monotone totals: `added` (all bytes ever added) and `closed` (the part of
  // it already reported by a push that succeeded, a whole number of KB above what a state file
  // restored). The value is added - closed. A rebuild raises
  // `closed` to the mark its report took (never lowers it), so two pushes whose reports overlap
  // close the shared traffic once, whichever finishes first; traffic added after a report was
  // read stays open for the next one. `serial` tells incarnations apart: a key removed and
  // created again since the report was read is not touched by that report's rebuild.
  struct Counter {
    Counter(std::uint64_t s, bool admit) : serial(s), admitted(admit) {}
    std::atomic<std::int64_t> added{0};
    std::atomic<std::int64_t> closed{0};
    const std::uint64_t serial;
    std::atomic<bool> admitted;
    // Bytes by direction, each as a pair of monotone totals like added/closed.
    std::atomic<std::int64_t> up{0}, upClosed{0}, down{0}, downClosed{0};
    // added - closed (bytes) as of one instant; `closedOut` gets the `closed` it was read with.
    std::int64_t load(std::int64_t* closedOut = nullptr) const;
  };
  static Usage usageOf(const Counter& c);

  // A key with its hash computed once, for both the shard choice and the map lookup.
  struct Key {
    std::string_view text;
    std::size_t hash;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const std::string& s) const { return std::hash<std::string_view>{}(s); }
    std::size_t operator()(const Key& k) const { return k.hash; }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const Key& a, const std::string& b) const { return a.text == b; }
    bool operator()(const std::string& a, const Key& b) const { return a == b.text; }
  };
  using Map = std::unordered_map<std::string, Counter, Hash, Eq>;

  static constexpr std::size_t kShards = 64;
  static_assert(sizeof(std::size_t) == 8, "shard choice takes the top 6 bits of a 64-bit hash");
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map map;
  };

  static Key key(std::string_view uid) { return {uid, std::hash<std::string_view>{}(uid)}; }
  // Top bits pick the shard; the maps use the hash modulo their bucket count.
  Shard& shardOf(const Key& k) { return shards_[k.hash >> 58]; }
  const Shard& shardOf(const Key& k) const { return shards_[k.hash >> 58]; }
  Counter& findOrCreate(Shard& s, const Key& k, std::unique_lock<std::shared_mutex>& exclusive,
                        std::shared_lock<std::shared_mutex>& shared);
  std::uint64_t nextSerial() { return serials_.fetch_add(1, std::memory_order_relaxed) + 1; }

  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> serials_{0};
};

}  // namespace ferry
