#pragma once
// An in-process ferry node for tests: its own pool of io_contexts (one thread each, as the
// product runs), a Config made in the test, NewApp with shortened timings, and the HTTP front
// listening on a free loopback port.
#include <boost/asio/io_context.hpp>

#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "global/config.hpp"
#include "platform/io_pool.hpp"
#include "platform/stop_queue.hpp"
#include "server/app.hpp"

namespace ferry::test {

Config makeConfig(const std::string& users);
// makeConfig(users) with settings changed: makeConfig(kUser, {{&Config::EnableMux, "true"}}).
Config makeConfig(const std::string& users,
                  std::initializer_list<std::pair<std::string Config::*, std::string>> settings);

class TestNode {
 public:
  explicit TestNode(Config cfg, AppTimings timings = shortTimings(), int threads = 4);
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  static AppTimings shortTimings();

  App& app() { return *app_; }
  unsigned short port() const { return app_->svr->port(); }
  asio::io_context& ioc() { return pool_.main(); }

 private:
  Config cfg_;
  IoPool pool_;
  StopQueue stop_;
  std::unique_ptr<App> app_;
  std::thread server_;
};

}  // namespace ferry::test
