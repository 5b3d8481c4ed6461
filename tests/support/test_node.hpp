#pragma once
// An in-process ferry node for tests: its own io_context on a few threads, a Config made in the
// test, NewApp with shortened timings, and the HTTP front listening on a free loopback port.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "global/config.hpp"
#include "platform/stop_queue.hpp"
#include "server/app.hpp"

namespace ferry::test {

inline Config makeConfig(const std::string& users) {
  Config c;
  c.AppPort = "0";
  c.AllowUsers = users;
  c.RegisterUrl = "";
  c.DebugLevel = "DEBUG";
  c.IntervalSecond = "3600";
  c.EnableDataUsageMetering = "true";
  c.BufferSize = "8192";
  return c;
}

class TestNode {
 public:
  explicit TestNode(Config cfg, AppTimings timings = shortTimings(), int threads = 4)
      : cfg_(std::move(cfg)), work_(asio::make_work_guard(ioc_)), stop_(ioc_.get_executor()) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        ioc_.run();
        ++finished_;
      });
    }
    app_ = NewApp(cfg_, stop_, ioc_, timings);
    Error e = app_->svr->listen("127.0.0.1:0");
    if (e) throw std::runtime_error(e.message());
    server_ = std::thread([this] { app_->svr->serve(); });
  }
  ~TestNode() {
    app_->svr->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    server_.join();
    // Let every task end by itself (the push loop ends when the stop queue closes), so no
    // coroutine frame outlives the App; a test that left a session open is cut off after 3 s.
    stop_.close();
    work_.reset();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (finished_ < static_cast<int>(threads_.size()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  static AppTimings shortTimings() {
    AppTimings t;
    t.dialTimeout = std::chrono::milliseconds(1000);
    t.udpReplyTimeout = std::chrono::milliseconds(500);
    t.closeGrace = std::chrono::milliseconds(200);
    t.pushTimeout = std::chrono::milliseconds(1000);
    return t;
  }

  App& app() { return *app_; }
  unsigned short port() const { return app_->svr->port(); }
  asio::io_context& ioc() { return ioc_; }

 private:
  Config cfg_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  StopQueue stop_;
  std::vector<std::thread> threads_;
  std::atomic<int> finished_{0};
  std::unique_ptr<App> app_;
  std::thread server_;
};

}  // namespace ferry::test
