#pragma once
// The WebSocket server the dialer's tests dial. It lives in a file of its own so the Beast
// server side compiles apart from the test cases.
#include <memory>
#include <set>
#include <string>

#include "platform/net_test_support.hpp"

namespace ferry::nettest {

// Echoes every message with its type (Echo), goes silent after the upgrade (Mute), or refuses
// the upgrade with 404 (Refuse). It records the upgrade request.
enum class Mode { Echo, Mute, Refuse };
struct Peer {
  Mode mode = Mode::Echo;
  std::set<std::string> headerNames{};
  std::string host{}, target{};
};

// Serves `peer` on each connection, over TLS with `tls` when given.
TestServer::Handler wsHandler(std::shared_ptr<Peer> peer, std::shared_ptr<ssl::context> tls = nullptr);

// Accepts and then says nothing for a minute.
TestServer::Handler silent();

}  // namespace ferry::nettest
