// The user registry under session load: admission lookups (every session) beside writers that
// add traffic, create keys and rebuild the set, with one reader-writer map as the baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/registry.hpp"
#include "schema/vless.hpp"

namespace {

constexpr int kUsers = 10000;

std::vector<std::string> makeUsers() {
  std::vector<std::string> users;
  users.reserve(kUsers);
  for (int i = 0; i < kUsers; ++i) {
    boost::uuids::uuid id{};
    // The shift walks through the four bytes of one 32-bit product, so the pattern repeats every
    // four bytes and would not by itself promise distinct IDs; the next two lines do.
    for (int b = 0; b < 16; ++b) id.data[b] = static_cast<std::uint8_t>((i * 2654435761u) >> (b % 4 * 8));
    // The low 16 bits of i replace the first two bytes, which keeps the IDs unique while kUsers is
    // at most 65536: i = 300 gives 44 and 1.
    id.data[0] = static_cast<std::uint8_t>(i);
    id.data[1] = static_cast<std::uint8_t>(i >> 8);
    users.push_back(ferry::UUIDText(id));
  }
  return users;
}

// Built once, on first use. The set-up functions below call it before the readers start, which
// keeps the building out of the timed lookups; a local static is also initialised safely when
// threads race for it.
const std::vector<std::string>& users() {
  static const std::vector<std::string> u = makeUsers();
  return u;
}

// Baseline: one map behind one reader-writer lock.
class SingleLockRegistry {
 public:
  void put(const std::string& uid) {
    std::unique_lock lock(mu_);
    // An existing key keeps its counter, so putting a user again loses no traffic.
    map_.try_emplace(uid, std::make_unique<std::atomic<std::int64_t>>(0));
  }
  bool contains(const std::string& uid) const {
    std::shared_lock lock(mu_);
    return map_.find(uid) != map_.end();
  }
  void addKb(const std::string& uid, std::int64_t kb) {
    {
      // The shared lock is enough here: the map stays as it is and the counter is atomic, so
      // additions for known users run side by side.
      std::shared_lock lock(mu_);
      if (auto it = map_.find(uid); it != map_.end()) {
        it->second->fetch_add(kb, std::memory_order_relaxed);
        return;
      }
    }
    std::unique_lock lock(mu_);
    // Between the two locks another thread may have created the key. operator[] then returns that
    // thread's counter, and the null test keeps it; replacing it would lose the KB already added.
    auto& c = map_[uid];
    if (!c) c = std::make_unique<std::atomic<std::int64_t>>(0);
    c->fetch_add(kb, std::memory_order_relaxed);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<std::int64_t>>> map_;
};

// Writer threads beside the measured readers: session ends on existing users, plus (with
// `churn`) keys that come and go, which take the exclusive lock.
template <class Registry>
class Writers {
 public:
  Writers(Registry& reg, int n, bool churn) {
    for (int w = 0; w < n; ++w) {
      threads_.emplace_back([this, &reg, w, churn] {
        // Start positions 7919 apart keep the writers from walking the same users in step: writer
        // 2 begins at 15838 % 10000 = 5838.
        std::size_t i = static_cast<std::size_t>(w) * 7919;
        const std::string temp = "temp-" + std::to_string(w);
        while (!stop_.load(std::memory_order_relaxed)) {
          reg.addKb(users()[i++ % kUsers], 3);
          if (churn && i % 64 == 0) {
            // A registry without remove, such as SingleLockRegistry, gets put instead. From the
            // second time on the key is already there, but the exclusive lock is taken all the
            // same.
            if constexpr (requires { reg.remove(temp); }) {
              reg.addKb(temp, 1);
              reg.remove(temp);
            } else {
              reg.put(temp);
            }
          }
        }
      });
    }
  }
  // Joins before the members go, as the threads read stop_ through this. The registry has to
  // outlive this object, since the threads hold a reference to it.
  ~Writers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

std::unique_ptr<ferry::UserRegistry> gSharded;
std::unique_ptr<SingleLockRegistry> gSingle;
std::unique_ptr<Writers<ferry::UserRegistry>> gShardedWriters;
std::unique_ptr<Writers<SingleLockRegistry>> gSingleWriters;

// range(0): writer threads; range(1): 1 when writers also create and remove keys.
void setupSharded(const benchmark::State& state) {
  gSharded = std::make_unique<ferry::UserRegistry>();
  // Filled before the writers start, so the first lookup already meets the complete set.
  for (const auto& u : users()) gSharded->put(u);
  gShardedWriters = std::make_unique<Writers<ferry::UserRegistry>>(
      *gSharded, static_cast<int>(state.range(0)), state.range(1) != 0);
}
void teardownSharded(const benchmark::State&) {
  // Writers first: their threads use the registry until they are joined.
  gShardedWriters.reset();
  gSharded.reset();
}
void setupSingle(const benchmark::State& state) {
  gSingle = std::make_unique<SingleLockRegistry>();
  for (const auto& u : users()) gSingle->put(u);
  gSingleWriters = std::make_unique<Writers<SingleLockRegistry>>(
      *gSingle, static_cast<int>(state.range(0)), state.range(1) != 0);
}
void teardownSingle(const benchmark::State&) {
  gSingleWriters.reset();
  gSingle.reset();
}

template <class Registry>
void containsLoop(benchmark::State& state, const Registry& reg) {
  // Reader threads start apart as well: thread 1 at 104729 % 10000 = 4729. The looked-up users
  // were all put during set-up, so this times hits, not misses.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 104729;
  for (auto _ : state) {
    bool found = reg.contains(users()[i++ % kUsers]);
    benchmark::DoNotOptimize(found);
  }
}

void BM_Contains_Sharded(benchmark::State& state) { containsLoop(state, *gSharded); }
void BM_Contains_SingleLock(benchmark::State& state) { containsLoop(state, *gSingle); }

// Three writer counts, two churn flags and three thread counts make 18 runs; with 0 writers the
// flag changes nothing. Real time includes the time a reader sits blocked on a lock, which CPU
// time would leave out.
BENCHMARK(BM_Contains_Sharded)
    ->Setup(setupSharded)->Teardown(teardownSharded)
    ->ArgsProduct({{0, 2, 4}, {0, 1}})->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_Contains_SingleLock)
    ->Setup(setupSingle)->Teardown(teardownSingle)
    ->ArgsProduct({{0, 2, 4}, {0, 1}})->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Session ends of one hot user from many threads: the atomic add under a shared lock.
void BM_AddKb_OneUser(benchmark::State& state) {
  // Static, so the benchmark threads share one registry. It also lives on through the runs with 1,
  // 4 and 8 threads, its total still growing.
  static ferry::UserRegistry reg;
  const std::string& uid = users()[0];
  for (auto _ : state) reg.addKb(uid, 1);
}
BENCHMARK(BM_AddKb_OneUser)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_Snapshot10k(benchmark::State& state) {
  ferry::UserRegistry reg;
  for (const auto& u : users()) reg.addKb(u, 5);
  for (auto _ : state) {
    auto snap = reg.snapshot();
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_Snapshot10k)->Unit(benchmark::kMicrosecond);

void BM_ReportAndRebuild10k(benchmark::State& state) {
  ferry::UserRegistry reg;
  for (const auto& u : users()) reg.addKb(u, 5);
  for (auto _ : state) {
    // Both calls are timed together, the report feeding the new period with an unchanged user set.
    // Traffic is added before the loop and not inside it.
    auto r = reg.report();
    reg.startNewPeriod(r, users());
  }
}
BENCHMARK(BM_ReportAndRebuild10k)->Unit(benchmark::kMicrosecond);

}  // namespace
