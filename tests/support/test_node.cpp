#include "support/test_node.hpp"

#include <chrono>
#include <stdexcept>

namespace ferry::test {

Config makeConfig(const std::string& users) {
  // Copied from strings, not assigned from literals, which GCC 12 misreads (GCC bug 105329).
  const std::pair<std::string Config::*, std::string> settings[] = {
      {&Config::AppPort, "0"},        {&Config::AllowUsers, users},      {&Config::RegisterUrl, ""},
      {&Config::DebugLevel, "DEBUG"}, {&Config::IntervalSecond, "3600"}, {&Config::EnableDataUsageMetering, "true"},
      {&Config::BufferSize, "8192"}};
  Config c;
  for (const auto& [field, value] : settings) c.*field = value;
  return c;
}

Config makeConfig(const std::string& users,
                  std::initializer_list<std::pair<std::string Config::*, std::string>> settings) {
  Config c = makeConfig(users);
  for (const auto& [field, value] : settings) c.*field = value;
  return c;
}

TestNode::TestNode(Config cfg, AppTimings timings, int threads)
    : cfg_(std::move(cfg)), pool_(static_cast<unsigned>(threads)), stop_(pool_.main().get_executor()) {
  pool_.start();
  const Settings settings = makeSettings(cfg_);
  logSettingLines(settings);
  app_ = NewApp(settings, stop_, pool_, timings);
  Error e = app_->svr->listen("127.0.0.1:0");
  if (e) throw std::runtime_error(e.message());
  server_ = std::thread([this] { app_->svr->serve(); });
}

TestNode::~TestNode() {
  app_->svr->stop(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  server_.join();
  // Sessions a test left open end as at the node's stop.
  app_->live.stopAll();
  // Let every task end by itself (the push loop ends when the stop queue closes), so no
  // coroutine frame outlives the App; a session still running is cut off after 3 s.
  stop_.close();
  pool_.finish(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  pool_.stop();
}

AppTimings TestNode::shortTimings() {
  AppTimings t;
  t.dialTimeout = std::chrono::milliseconds(1000);
  t.udpReplyTimeout = std::chrono::milliseconds(500);
  t.closeGrace = std::chrono::milliseconds(200);
  t.pushTimeout = std::chrono::milliseconds(1000);
  return t;
}

}  // namespace ferry::test
