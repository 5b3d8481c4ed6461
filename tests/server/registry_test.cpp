#include "server/registry.hpp"
#include "server/app_stat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/task_counter.hpp"
#include "support/capture.hpp"

namespace ferry {
namespace {

const std::string kA = "00000000-0000-4000-8000-00000000000a";
const std::string kB = "00000000-0000-4000-8000-00000000000b";

TEST(UserRegistry, ManySessionsOfOneUserEndingAtOnceAddUpExactly) {
  UserRegistry reg;
  reg.put(kA);
  constexpr int kThreads = 64;
  constexpr int kSessions = 10000;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = t; i < kSessions; i += kThreads) reg.addBytes(kA, 3 * 1024 + 1023);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(reg.get(kA), (std::int64_t{kSessions} * (3 * 1024 + 1023)) >> 10);
}

// A user's bytes are summed exactly; only the report turns them into whole KB.
TEST(UserRegistry, BytesAreSummedAndRoundedDownOnce) {
  struct Case {
    std::vector<std::int64_t> sessions;
    std::int64_t kb;
  };
  const Case cases[] = {
      {{1023}, 0}, {{1024}, 1}, {{2047}, 1}, {{1023, 1023}, 1}, {{1023, 1024, 2047}, 3}, {{0}, 0},
      {{1LL << 40}, 1LL << 30}, {std::vector<std::int64_t>(20, 205), 4},
  };
  for (const auto& c : cases) {
    UserRegistry reg;
    reg.put(kA);
    for (auto bytes : c.sessions) reg.addBytes(kA, bytes);
    EXPECT_EQ(reg.get(kA), c.kb) << c.sessions.size() << " sessions, first " << c.sessions[0];
  }
}

TEST(UserRegistry, KeysAreExactTextAndAddCreatesMissingOnes) {
  UserRegistry reg;
  EXPECT_FALSE(reg.contains(kA));
  EXPECT_TRUE(reg.snapshot().empty());

  reg.addBytes(kA, 1000);  // under 1 KB, yet the key appears, to be reported...
  EXPECT_FALSE(reg.contains(kA));  // ...but an add never admits anyone
  EXPECT_EQ(reg.get(kA), 0);

  reg.put("ABC");
  EXPECT_TRUE(reg.contains("ABC"));
  EXPECT_FALSE(reg.contains("abc"));
  EXPECT_FALSE(reg.contains("ABC "));
  EXPECT_FALSE(reg.contains(""));

  reg.addKb(kB, 5);
  reg.addKb(kB, 2);
  reg.put(kA);
  EXPECT_TRUE(reg.contains(kA));
  reg.addKb(kA, 4);
  reg.put(kB);  // replaces: back to 0, admitted
  EXPECT_EQ(reg.snapshot(), (std::map<std::string, std::int64_t>{{"ABC", 0}, {kA, 4}, {kB, 0}}));
  EXPECT_EQ(reg.sum(), 4);
  EXPECT_EQ(reg.size(), 3u);

  reg.remove(kA);
  reg.remove("nobody");
  EXPECT_FALSE(reg.contains(kA));
  EXPECT_EQ(reg.get(kA), std::nullopt);
  std::vector<std::string> seen;
  reg.forEach([&](const std::string& uid, std::int64_t) { seen.push_back(uid); });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{kB, "ABC"}));
}

TEST(UserRegistry, SnapshotIsSortedAcrossShards) {
  UserRegistry reg;
  for (int i = 999; i >= 0; --i) reg.addKb("user-" + std::to_string(i), i);
  const auto snap = reg.snapshot();
  ASSERT_EQ(snap.size(), 1000u);
  EXPECT_EQ(snap.at("user-0"), 0);
  EXPECT_EQ(snap.at("user-999"), 999);
  EXPECT_EQ(reg.sum(), 999 * 1000 / 2);
}

TEST(UserRegistry, RebuildSetsTheKeySetAndKeepsTrafficAfterTheReport) {
  UserRegistry reg;
  reg.addKb(kA, 10);
  reg.addKb(kB, 20);
  reg.addKb("gone", 30);
  const TrafficReport r = reg.report();
  EXPECT_EQ(r.traffic(), (std::map<std::string, std::int64_t>{{kA, 10}, {kB, 20}, {"gone", 30}}));

  reg.addKb(kA, 3);       // a session ends while the push waits for its answer
  reg.addKb("late", 1);   // a key the answer does not name
  reg.startNewPeriod(r, {kA, kB, "new", "new"});

  // "gone" was fully reported and goes; "late" keeps its unreported KB for the next report,
  // without being admitted.
  EXPECT_EQ(reg.snapshot(),
            (std::map<std::string, std::int64_t>{{kA, 3}, {kB, 0}, {"late", 1}, {"new", 0}}));
  EXPECT_TRUE(reg.contains(kA));
  EXPECT_TRUE(reg.contains("new"));
  EXPECT_FALSE(reg.contains("late"));
  std::vector<std::string> admitted = reg.admitted();
  std::sort(admitted.begin(), admitted.end());
  EXPECT_EQ(admitted, (std::vector<std::string>{kA, kB, "new"}));
}

// A push drops a user while one of their sessions runs. The session's end is charged and reaches
// the next report, but does not let the user back in; after that report the key keeps only the
// remainder under 1 KB, and is reported no more while that is all it holds. Only an answer (or
// the configuration) that names the user admits them again.
TEST(UserRegistry, ADroppedUserStaysDroppedWhileTheirTrafficIsStillReported) {
  for (bool namedAgain : {false, true}) {
    SCOPED_TRACE(namedAgain ? "the next answer names the user" : "the next answer does not");
    UserRegistry reg;
    reg.put(kA);
    reg.put(kB);
    reg.addKb(kA, 2);
    const TrafficReport first = reg.report();
    reg.startNewPeriod(first, {kB});  // the answer drops kA
    EXPECT_FALSE(reg.contains(kA));
    EXPECT_EQ(reg.get(kA), std::nullopt);

    reg.addBytes(kA, 5 * 1024 + 100);  // kA's last session ends
    EXPECT_FALSE(reg.contains(kA));
    EXPECT_EQ(reg.get(kA), 5);

    const TrafficReport second = reg.report();
    EXPECT_EQ(second.traffic(), (std::map<std::string, std::int64_t>{{kA, 5}, {kB, 0}}));
    std::vector<std::string> keep = {kB};
    if (namedAgain) keep.push_back(kA);
    reg.startNewPeriod(second, keep);
    EXPECT_EQ(reg.contains(kA), namedAgain);
    EXPECT_EQ(reg.get(kA), 0);
    EXPECT_EQ(reg.usage(kA).unsent, 100);
    EXPECT_EQ(reg.sum(), 0);
    EXPECT_EQ(reg.report().traffic().count(kA), namedAgain ? 1u : 0u);
  }
}

TEST(UserRegistry, OverlappingPushesCloseSharedTrafficOnce) {
  for (bool firstFinishesFirst : {true, false}) {
    SCOPED_TRACE(firstFinishesFirst ? "in order" : "out of order");
    UserRegistry reg;
    reg.addKb(kA, 10);
    const TrafficReport first = reg.report();
    reg.addKb(kA, 5);
    const TrafficReport second = reg.report();  // carries the first one's 10 as well
    reg.addKb(kA, 7);
    EXPECT_EQ(first.traffic().at(kA), 10);
    EXPECT_EQ(second.traffic().at(kA), 15);
    if (firstFinishesFirst) {
      reg.startNewPeriod(first, {kA});
      EXPECT_EQ(reg.get(kA), 12);
      reg.startNewPeriod(second, {kA});
    } else {
      reg.startNewPeriod(second, {kA});
      reg.startNewPeriod(first, {kA});
    }
    EXPECT_EQ(reg.get(kA), 7);
    // The same report applied again closes nothing more.
    reg.startNewPeriod(second, {kA});
    EXPECT_EQ(reg.get(kA), 7);
  }
}

TEST(UserRegistry, RebuildLeavesAKeyCreatedAgainAfterTheReportAlone) {
  UserRegistry reg;
  reg.addKb(kA, 10);
  reg.addKb(kB, 10);
  const TrafficReport r = reg.report();
  reg.remove(kA);   // e.g. dropped by another push...
  reg.addKb(kA, 4);  // ...and re-created by a session that was still running
  reg.put(kB);
  reg.addKb(kB, 6);
  reg.startNewPeriod(r, {kA, kB});
  EXPECT_EQ(reg.get(kA), 4);
  EXPECT_EQ(reg.get(kB), 6);
}

// Over a run, what the reports carry is floor(all bytes / 1024), never more at any point: each
// report takes whole KB and leaves the rest for the next one.
TEST(UserRegistry, KilobytesReportedOverARunAreTheFloorOfAllBytes) {
  UserRegistry reg;
  reg.put(kA);
  std::int64_t total = 0;
  std::int64_t reported = 0;
  auto push = [&] {
    const TrafficReport r = reg.report();
    reported += r.traffic().at(kA);
    reg.startNewPeriod(r, {kA});
    EXPECT_LE(reported, total >> 10);
  };
  for (int i = 0; i < 2000; ++i) {
    const std::int64_t n = 1 + (i * 7919) % 3000;
    reg.addBytes(kA, n / 3, n - n / 3);
    total += n;
    if (i % 7 == 0) push();
  }
  push();
  EXPECT_EQ(reported, total >> 10);
  EXPECT_EQ(reg.usage(kA).unsent, total % 1024);
}

// What a state file kept: the unsent bytes come back, and the report that had not succeeded
// closes exactly its KB when it does now.
TEST(UserRegistry, ARestoredReportClosesItsKilobytes) {
  UserRegistry reg;
  reg.restore(kA, {5000, 3000, 2000, false});
  reg.restore(kB, {300, 300, 0, false});
  EXPECT_FALSE(reg.contains(kA));
  const TrafficReport r = reg.reportOf({{kA, 4}});
  reg.addBytes(kA, 100);  // a session of this run
  reg.startNewPeriod(r, {kA});
  EXPECT_TRUE(reg.contains(kA));
  EXPECT_EQ(reg.usage(kA).unsent, 5000 - 4096 + 100);
  EXPECT_EQ(reg.usage(kB).unsent, 300);  // not named, but still holding bytes
  EXPECT_FALSE(reg.contains(kB));
}

// Sessions keep ending while pushes report and rebuild: every KB added is either in exactly one
// report or still in the registry afterwards.
TEST(UserRegistry, PushesBesideWritersLoseNothingAndCountNothingTwice) {
  UserRegistry reg;
  const std::vector<std::string> users = {kA, kB, "c", "d"};
  for (const auto& u : users) reg.put(u);
  constexpr int kWriters = 8;
  constexpr int kAddsPerWriter = 20000;
  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kAddsPerWriter; ++i) reg.addKb(users[(w + i) % users.size()], 1 + i % 3);
      writersLeft.fetch_sub(1);
    });
  }
  std::int64_t reported = 0;
  int pushes = 0;
  while (writersLeft.load() > 0 || pushes < 5) {
    const TrafficReport r = reg.report();
    for (const auto& [uid, kb] : r.traffic()) {
      ASSERT_GE(kb, 0);
      reported += kb;
    }
    reg.startNewPeriod(r, users);
    ++pushes;
  }
  for (auto& t : writers) t.join();

  std::int64_t added = 0;
  for (int i = 0; i < kAddsPerWriter; ++i) added += 1 + i % 3;
  added *= kWriters;
  EXPECT_EQ(reported + reg.sum(), added) << pushes << " pushes";
}

TEST(AppStat, BuiltFromRegistryAndConfig) {
  UserRegistry reg;
  Config cfg;
  cfg.SubAddresses = "a.example.com:8443,b.example.com";
  cfg.GitHash = "abc123";
  cfg.BuildTime = "2024-05-01 10:00:00";
  const TaskGuard task;

  AppStat empty = buildAppStat(reg, makeSettings(cfg));
  EXPECT_TRUE(empty.Traffic.empty());
  EXPECT_EQ(empty.VersionInfo, "abc123 -> 2024-05-01 10:00:00");
  EXPECT_EQ(empty.SubAddresses, makeSettings(cfg).subHostWithPort);
  EXPECT_GE(empty.Goroutine, 1);
  EXPECT_EQ(empty.Hostname, osHostname().value());
  EXPECT_FALSE(empty.Hostname.empty());

  reg.addKb(kA, 9);
  AppStat st = buildAppStat(reg, makeSettings(Config{}));
  EXPECT_EQ(st.Traffic, (std::map<std::string, std::int64_t>{{kA, 9}}));
  EXPECT_EQ(st.VersionInfo, " -> ");
  EXPECT_TRUE(st.SubAddresses.empty());
}

TEST(AppStat, HostnameFailureIsLoggedAndReportedAsUnknown) {
  test::LogCapture logs;
  AppStat st = buildAppStat({{kA, 1}}, makeSettings(Config{}), [] { return Result<std::string>(Error("no host name here")); });
  const std::string out = logs.text();

  EXPECT_EQ(st.Hostname, "unknown");
  EXPECT_EQ(st.Traffic.at(kA), 1);
  const std::string want = "ERROR no host name here\n";
  ASSERT_GE(out.size(), want.size()) << out;
  EXPECT_EQ(out.substr(out.size() - want.size()), want) << "one record, no attributes";
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

}  // namespace
}  // namespace ferry
