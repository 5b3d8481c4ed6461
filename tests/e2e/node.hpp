#pragma once
// The built executable started as a node in a scratch directory of its own, and the loopback
// helpers the whole-process tests share.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"

namespace ferry::test {

inline unsigned short freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Connects to 127.0.0.1:port, retrying while the node starts; null when it never answers.
inline std::unique_ptr<boost::asio::ip::tcp::socket> connectTo(boost::asio::io_context& ioc, unsigned short port) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 200; ++i) {
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(ioc);
    boost::system::error_code ec;
    s->connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return s;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

inline constexpr const char* kE2eUser = "2b9e3c4a-6f1d-4e8b-9a7c-5d3e2f1a0b9c";

class NodeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ferry-e2e-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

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
  std::filesystem::path dir_;
};

}  // namespace ferry::test
