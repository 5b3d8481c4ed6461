// The soak at a reduced size: ferry-soak puts the built node through 500 held sessions, 5000
// churned ones and 50 byte-exact streams of 256 KB, then checks what the node gave back and
// what it counted. Every one of its checks must be there and pass.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace ferry {
namespace {

// Resident memory after the burst must be back within 10% (or 2 MiB) of its level before it. Under
// a sanitizer, whose allocator holds freed memory on purpose (AddressSanitizer's quarantine), the
// figure says nothing about the node, and the check is left out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeaningful = false;
#else
constexpr bool kMemoryMeaningful = true;
#endif

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

TEST(Soak, ReducedRunPassesEveryCheck) {
  const auto dir = std::filesystem::temp_directory_path() / ("ferry-soak-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string out = (dir / "result.json").string();
  std::vector<std::string> args = {FERRY_SOAK_BIN, "--ferry", FERRY_BIN, "--held", "500", "--holders", "2",
                                   "--churn", "5000", "--churn-parallel", "64", "--streams", "50",
                                   "--stream-bytes", "262144", "--settle", "10", "--max-seconds", "240",
                                   "--out", out};
  if (!kMemoryMeaningful) args.emplace_back("--no-rss-check");
  test::Process soak(args, currentEnvironment(), dir.string());
  const int status = soak.wait(std::chrono::seconds(280));
  ASSERT_NE(status, -1) << "ferry-soak did not end in time\n" << soak.err();

  boost::system::error_code ec;
  const boost::json::value result = boost::json::parse(soak.out(), ec);
  ASSERT_FALSE(ec) << "no result line; exit status " << status << "\n" << soak.err();
  const boost::json::array& checks = result.at("checks").as_array();

  std::set<std::string> wanted = {"node started",        "warm-up",
                                  "held sessions opened", "held sessions all open together",
                                  "churn without a failure", "streams byte-exact",
                                  "descriptors back",    "tasks back",
                                  "traffic per user",    "node stopped"};
  if (kMemoryMeaningful) wanted.insert("memory back");
  bool allOk = true;
  for (const auto& c : checks) {
    const std::string name(c.at("name").as_string());
    const bool ok = c.at("ok").as_bool();
    allOk = allOk && ok;
    EXPECT_TRUE(ok) << name << ": " << std::string(c.at("detail").as_string());
    wanted.erase(name);
  }
  for (const auto& name : wanted) ADD_FAILURE() << "check missing from the result: " << name;
  EXPECT_EQ(status, allOk ? 0 : 1) << "exit status disagrees with the checks";
  if (HasFailure()) {
    std::cerr << soak.err();
  } else {
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace ferry
