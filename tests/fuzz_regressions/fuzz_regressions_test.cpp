// Every committed fuzz input (the seeds under fuzz/corpus/ and the crash inputs under
// fuzz/regressions/, one folder per target) through its target's entry function, in the
// ordinary builds. A target's check that breaks aborts this test with the input's file name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "entries.hpp"

namespace ferry::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsOf(const std::string& target) {
  std::vector<fs::path> out;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(FERRY_SOURCE_DIR) / "fuzz" / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint8_t> bytesOf(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class FuzzInputs : public ::testing::TestWithParam<const Target*> {};

TEST_P(FuzzInputs, EveryCommittedInputPasses) {
  const Target& t = *GetParam();
  if (!t.one) GTEST_SKIP() << t.name << " is not built in this tree (see its source file)";
  const auto inputs = inputsOf(t.name);
  // A target without committed inputs would pass here without running.
  ASSERT_FALSE(inputs.empty()) << "no inputs under fuzz/corpus/" << t.name;
  if (t.init) t.init();
  for (const auto& p : inputs) {
    setCurrentInput(p.string());
    const auto bytes = bytesOf(p);
    t.one(Input(bytes.data(), bytes.size()));
  }
  setCurrentInput("");
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(allTargets()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace ferry::fuzz
