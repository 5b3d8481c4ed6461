#include "platform/flags.hpp"

#include <gtest/gtest.h>

namespace ferry {
namespace {

// Compared byte for byte, so a change to a name, default or description in EntryFlags has to be
// repeated here. Each description stands on its own line after four spaces and a tab.
const std::string kUsage =
    "Usage of ferry:\n"
    "  -action string\n"
    "    \t动作参数,可选值: run, install,uninstall,info,client (default \"run\")\n"
    "  -config string\n"
    "    \t配置文件路径 (default \"config.toml\")\n"
    "  -mode string\n"
    "    \t安装命令的模式参数 (default \"single\")\n";

// The flag set of the entry.
struct EntryFlags {
  // Has to stay the first member: members are initialised in declaration order, and the references
  // below are bound by calls on this set.
  FlagSet set{"ferry"};
  // A reference to the value behind the flag, not a copy: it reads "run" until a parse stores
  // something else. It must also stay valid while a test adds further flags to the set.
  const std::string& action = set.addString("action", "run", "动作参数,可选值: run, install,uninstall,info,client");
  const std::string& config = set.addString("config", "config.toml", "配置文件路径");
  const std::string& mode = set.addString("mode", "single", "安装命令的模式参数");
};

using Kind = FlagParseResult::Kind;

struct Case {
  std::vector<std::string> args;
  Kind kind;
  std::string action, config, mode;  // values after parsing (Ok only)
  std::vector<std::string> rest;
  std::string error;                 // Failed only
};

// A flag that needs a value takes the next argument whatever it looks like, so "-action -config"
// stores "-config". Only the first "=" splits, so "-config=a=b" gives "a=b". Parsing ends at the
// first non-flag, a lone "-" included, which stays in the rest; a "--" ends it too but is dropped,
// so "-- --" leaves one "--". Help stops at once, which is why the unknown "-x" after "-h" is not
// reported.
const std::vector<Case> kCases = {
    {{}, Kind::Ok, "run", "config.toml", "single", {}, ""},
    {{"-action", "client"}, Kind::Ok, "client", "config.toml", "single", {}, ""},
    {{"-action=client"}, Kind::Ok, "client", "config.toml", "single", {}, ""},
    {{"--action", "client", "--config=/etc/f.toml"}, Kind::Ok, "client", "/etc/f.toml", "single", {}, ""},
    {{"-config=a=b", "-mode="}, Kind::Ok, "run", "a=b", "", {}, ""},
    {{"-action", "a", "-action", "b"}, Kind::Ok, "b", "config.toml", "single", {}, ""},
    {{"-action", "-config"}, Kind::Ok, "-config", "config.toml", "single", {}, ""},
    {{"-config", ""}, Kind::Ok, "run", "", "single", {}, ""},
    {{"run", "-action", "client"}, Kind::Ok, "run", "config.toml", "single", {"run", "-action", "client"}, ""},
    {{"-mode", "x", "--", "-action", "client"}, Kind::Ok, "run", "config.toml", "x", {"-action", "client"}, ""},
    {{"-", "-action", "client"}, Kind::Ok, "run", "config.toml", "single", {"-", "-action", "client"}, ""},
    {{"--", "--"}, Kind::Ok, "run", "config.toml", "single", {"--"}, ""},
    {{"-h"}, Kind::Help, "", "", "", {}, ""},
    {{"-help"}, Kind::Help, "", "", "", {}, ""},
    {{"--help"}, Kind::Help, "", "", "", {}, ""},
    {{"-action", "client", "-h", "-x"}, Kind::Help, "", "", "", {}, ""},
    {{"-x"}, Kind::Failed, "", "", "", {}, "flag provided but not defined: -x"},
    {{"--verbose=1"}, Kind::Failed, "", "", "", {}, "flag provided but not defined: -verbose"},
    {{"-Action", "client"}, Kind::Failed, "", "", "", {}, "flag provided but not defined: -Action"},
    {{"-action"}, Kind::Failed, "", "", "", {}, "flag needs an argument: -action"},
    {{"-mode", "m", "--config"}, Kind::Failed, "", "", "", {}, "flag needs an argument: -config"},
    {{"---action", "x"}, Kind::Failed, "", "", "", {}, "bad flag syntax: ---action"},
    {{"-=x"}, Kind::Failed, "", "", "", {}, "bad flag syntax: -=x"},
};

TEST(Flags, ParseTable) {
  for (const auto& c : kCases) {
    std::string shown;
    // Brackets keep argument borders and empty arguments visible: "-config" with an empty value
    // shows as [-config][].
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    EntryFlags f;
    auto r = f.set.parse(c.args);
    // Ends the whole test on a mismatch, because the switch below goes by the expected kind and
    // would check the wrong fields.
    ASSERT_EQ(r.kind, c.kind);
    switch (c.kind) {
      case Kind::Ok:
        EXPECT_EQ(r.exitStatus(), 0);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(f.action, c.action);
        EXPECT_EQ(f.config, c.config);
        EXPECT_EQ(f.mode, c.mode);
        EXPECT_EQ(f.set.args(), c.rest);
        break;
      case Kind::Help:
        EXPECT_EQ(r.exitStatus(), 0);
        EXPECT_EQ(r.output, kUsage);
        break;
      case Kind::Failed:
        EXPECT_EQ(r.exitStatus(), 2);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.output, c.error + "\n" + kUsage);
        break;
    }
  }
}

TEST(Flags, LaterFlagsListSortedWithValueNames) {
  EntryFlags f;
  const std::string& wsUrl = f.set.addString("ws-url", "", "node `url` (ws:// or wss://)");
  const std::string& uuid = f.set.addString("uuid", "", "user ID");
  const std::string& socks5 = f.set.addString("socks5", "127.0.0.1:1088", "listen address\nfor SOCKS5");
  const char* argv[] = {"ferry", "-action", "client", "-ws-url=wss://node.example/wsv/u", "--uuid", "u-1", "extra"};
  auto r = f.set.parse(7, argv);
  ASSERT_EQ(r.kind, Kind::Ok);
  EXPECT_EQ(f.action, "client");
  EXPECT_EQ(wsUrl, "wss://node.example/wsv/u");
  EXPECT_EQ(uuid, "u-1");
  EXPECT_EQ(socks5, "127.0.0.1:1088");
  EXPECT_EQ(f.set.args(), std::vector<std::string>{"extra"});
  // The entry's flags first, then the added ones in name order.
  EXPECT_EQ(f.set.usage(),
            kUsage +
            "  -socks5 string\n"
            "    \tlisten address\n"
            "    \tfor SOCKS5 (default \"127.0.0.1:1088\")\n"
            "  -uuid string\n"
            "    \tuser ID\n"
            "  -ws-url url\n"
            "    \tnode url (ws:// or wss://)\n");
}

// Boolean flags as Go's: bare or "=value", never the next argument; listed without a value name.
TEST(Flags, BooleanFlags) {
  // When ok is false only the error is compared, and the fields between are placeholders.
  struct BoolCase {
    std::vector<std::string> args;
    bool ok;
    bool test;
    std::string config;
    std::vector<std::string> rest;
    std::string error;
  };
  const std::vector<BoolCase> cases = {
      {{}, true, false, "config.toml", {}, ""},
      {{"-test"}, true, true, "config.toml", {}, ""},
      {{"--test", "-config", "x.toml"}, true, true, "x.toml", {}, ""},
      {{"-test", "false"}, true, true, "config.toml", {"false"}, ""},  // the next argument is not its value
      {{"-test=false"}, true, false, "config.toml", {}, ""},
      {{"-test=T", "-test=0"}, true, false, "config.toml", {}, ""},
      {{"-test=1"}, true, true, "config.toml", {}, ""},
      {{"-test=yes"}, false, false, "", {}, "invalid boolean value \"yes\" for -test: parse error"},
      {{"-test="}, false, false, "", {}, "invalid boolean value \"\" for -test: parse error"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    EntryFlags f;
    const bool& test = f.set.addBool("test", "check and exit");
    auto r = f.set.parse(c.args);
    if (!c.ok) {
      EXPECT_EQ(r.kind, Kind::Failed);
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    ASSERT_EQ(r.kind, Kind::Ok) << r.error;
    EXPECT_EQ(test, c.test);
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.set.args(), c.rest);
  }
  EntryFlags f;
  f.set.addBool("version", "print the build");
  EXPECT_NE(f.set.usage().find("\n  -version\n    \tprint the build\n"), std::string::npos) << f.set.usage();
}

TEST(Flags, HelperPrintsAndExits) {
  // The exit codes 42 and 43 differ from the helper's own 0 and 2, so a status tells whether the
  // helper returned, and 43 would mean it returned without storing the action.
  auto run = [](std::vector<const char*> argv) {
    EntryFlags f;
    parseFlagsOrExit(f.set, static_cast<int>(argv.size()), argv.data());
    std::exit(f.action == "client" ? 42 : 43);  // reached only when parsing succeeded
  };
  // The patterns are matched against standard error, so the usage text goes there even for
  // "--help", which exits with 0; "^$" demands silence after a good parse.
  EXPECT_EXIT(run({"ferry", "-x"}), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of ferry:\n  -action string\n");
  EXPECT_EXIT(run({"ferry", "-config"}), ::testing::ExitedWithCode(2), "^flag needs an argument: -config\nUsage of ferry:");
  EXPECT_EXIT(run({"ferry", "--help"}), ::testing::ExitedWithCode(0), "^Usage of ferry:\n");
  EXPECT_EXIT(run({"ferry", "-action", "client"}), ::testing::ExitedWithCode(42), "^$");
}

// EntryFlags has already registered "config", so the second addString must end the process with
// this message instead of replacing the flag.
TEST(Flags, RedefinitionIsAProgrammingError) {
  EXPECT_DEATH(
      {
        EntryFlags f;
        f.set.addString("config", "x", "again");
      },
      "flag redefined: config");
}

}  // namespace
}  // namespace ferry
