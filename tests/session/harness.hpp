#pragma once
// The session tests' shared pieces: the test support (loop, destinations, the WebSocket client,
// byte tables, the log capture) and a wait on a user's traffic counter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/asio.hpp"
#include "server/app.hpp"
#include "support/bytes.hpp"
#include "support/capture.hpp"
#include "support/loop.hpp"
#include "support/net.hpp"
#include "support/ws_client.hpp"

namespace ferry::test {

using namespace std::chrono_literals;

// Waits until the user's counter reaches `expected`, and returns what it holds then.
inline std::int64_t waitKb(App& app, const std::string& uid, std::int64_t expected,
                           std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::int64_t v = app.userUsedTrafficKb.get(uid).value_or(-1);
    if (v == expected || std::chrono::steady_clock::now() >= until) return v;
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace ferry::test
