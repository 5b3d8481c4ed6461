// The state file: what it keeps comes back whole, a file that cannot be trusted is set aside, and
// a node whose state file cannot be written runs on without one.
#include "server/state_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/capture.hpp"
#include "support/test_node.hpp"

namespace ferry {
namespace {

const std::string kA = "00000000-0000-4000-8000-00000000000a";

TEST(StateFile, WhatIsKeptComesBackWhole) {
  test::ScratchDir dir;
  NodeState s;
  s.users[kA] = {5000, 3000, 2000, false};
  s.users["odd \"name\""] = {10, 10, 0, false};
  s.pending = SentReport{"abc-7", {{kA, 4}}};
  s.answer = std::vector<std::string>{kA, "other"};
  s.reported[kA] = {70000, 90000};
  s.totals[kA] = 1 << 30;
  const std::string path = dir.path("state.json");
  ASSERT_FALSE(replaceFile(path, encodeState(s)));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  const NodeState back = loadStateFile(path);
  EXPECT_EQ(back.users, s.users);
  ASSERT_TRUE(back.pending);
  EXPECT_EQ(back.pending->id, "abc-7");
  EXPECT_EQ(back.pending->traffic, s.pending->traffic);
  EXPECT_EQ(back.answer, s.answer);
  EXPECT_EQ(back.reported, s.reported);
  EXPECT_EQ(back.totals, s.totals);
  // A file of version 1, as the build before wrote it, is read: it has no reported bytes and no
  // totals.
  const NodeState old = loadStateFile(dir.file("v1.json", "{\"ferry_state\":1,\"users\":{\"" + kA +
                                                              "\":[5000,3000,2000]},\"answer\":[\"" + kA + "\"]}\n"));
  EXPECT_EQ(old.users.at(kA), (UserRegistry::Usage{5000, 3000, 2000, false}));
  EXPECT_EQ(old.answer, std::vector<std::string>{kA});
  EXPECT_TRUE(old.reported.empty() && old.totals.empty());
  // No file yet: an empty state, nothing said.
  test::LogCapture logs;
  const NodeState none = loadStateFile(dir.path("missing.json"));
  EXPECT_TRUE(none.users.empty() && !none.pending && !none.answer);
  EXPECT_EQ(logs.text(), "");
}

TEST(StateFile, AFileThatCannotBeTrustedIsSetAside) {
  const std::string good = encodeState(NodeState{{{kA, {5000, 1, 2, false}}}, std::nullopt, std::nullopt, {}, {}});
  const std::pair<const char*, std::string> cases[] = {
      {"cut short", good.substr(0, good.size() / 2)},
      {"another version", "{\"ferry_state\":3,\"users\":{}}"},
      {"reported bytes that are not [up, down]", "{\"ferry_state\":2,\"users\":{},\"reported\":{\"a\":[1]}}"},
      {"a total that is not a byte count", "{\"ferry_state\":2,\"users\":{},\"totals\":{\"a\":-1}}"},
      {"not ferry's", "{\"users\":{}}"},
      {"a pending report beyond the unsent bytes",
       "{\"ferry_state\":1,\"users\":{\"" + kA + "\":[1000,0,0]},\"pending\":{\"id\":\"x\",\"traffic\":{\"" + kA +
           "\":1}}}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    test::ScratchDir dir;
    const std::string path = dir.file("state.json", text);
    test::LogCapture logs;
    const NodeState s = loadStateFile(path);
    EXPECT_TRUE(s.users.empty() && !s.pending && !s.answer);
    EXPECT_EQ(logs.count("WARN state file not used"), 1u) << logs.text();
    EXPECT_FALSE(std::filesystem::exists(path));
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.dir())) {
      if (e.path().filename().string().starts_with("state.json.bad-")) ++aside;
    }
    EXPECT_EQ(aside, 1);
  }
}

TEST(StateFile, ANodeWhoseStateFileCannotBeWrittenRunsWithoutOne) {
  test::LogCapture logs;
  Config cfg = test::makeConfig(kA);
  cfg.StateFile = "/nonexistent-ferry-dir/state.json";
  test::TestNode node(cfg);
  EXPECT_EQ(logs.count("WARN state file not written"), 1u) << logs.text();
  EXPECT_EQ(logs.count("WARN running without a state file"), 1u) << logs.text();
  EXPECT_FALSE(node.app().IsUserNotAllowed(kA));
  EXPECT_TRUE(node.app().saveState());  // nothing to write to: nothing fails
}

// The node's own round: the bytes one run kept are in the next run's counts, with what it adds,
// and the users of the last answer are admitted before any answer of this run.
TEST(StateFile, ANodeStartsFromWhatTheLastRunKept) {
  test::ScratchDir dir;
  Config cfg = test::makeConfig("");
  cfg.StateFile = dir.path("state.json");
  {
    NodeState s;
    s.users[kA] = {5000, 3000, 2000, false};
    s.answer = std::vector<std::string>{kA};
    ASSERT_FALSE(replaceFile(cfg.StateFile, encodeState(s)));
  }
  {
    test::TestNode node(cfg);
    EXPECT_FALSE(node.app().IsUserNotAllowed(kA));
    EXPECT_EQ(node.app().userUsage(kA).unsent, 5000);
    node.app().trafficInc(kA, 100, 0);
    EXPECT_TRUE(node.app().saveState());
  }
  EXPECT_EQ(loadStateFile(cfg.StateFile).users.at(kA).unsent, 5100);
}

}  // namespace
}  // namespace ferry
