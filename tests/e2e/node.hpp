#pragma once
// The built executable started as a node in a scratch directory of its own (one per test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace ferry::test {

inline constexpr const char* kE2eUser = "2b9e3c4a-6f1d-4e8b-9a7c-5d3e2f1a0b9c";

class NodeProcessTest : public ::testing::Test {
 protected:
  std::string writeConfig(unsigned short port, const std::string& extra = "", const std::string& registerUrl = "") {
    std::ofstream f(dir_ / "node.toml");
    f << "AppPort = \"" << port << "\"\nAllowUsers = \"" << kE2eUser << "\"\n"
      << "RegisterUrl = \"" << registerUrl << "\"\nDebugLevel = \"INFO\"\nEnableDataUsageMetering = \"true\"\n"
      << extra;
    return (dir_ / "node.toml").string();
  }
  std::unique_ptr<Process> start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), FERRY_BIN);
    env.push_back("PATH=/usr/bin:/bin");
    return std::make_unique<Process>(args, env, dir_.string());
  }
  ScratchDir scratch_;
  const std::filesystem::path dir_ = scratch_.dir();
};

}  // namespace ferry::test
