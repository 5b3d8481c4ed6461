#pragma once
// The server side of the node's WebSockets: the upgrade of an HTTP exchange (with the checks and
// refusal texts of a standard upgrader, and the node's own 101), and the texts of a failed read.
// After the 101 the connection is the node's own (platform/ws_conn.hpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/asio.hpp"
#include "platform/error.hpp"
#include "platform/http_server.hpp"
#include "platform/ws_conn.hpp"

namespace ferry {

// Settings every upgraded connection gets.
struct UpgradeSettings {
  // A client message larger than this ends its session: no client can make the node allocate
  // without bound.
  std::size_t maxMessageSize = 1024 * 1024;
  // Until the header has admitted a user: the largest message, and how long after the upgrade
  // the header may take (zero: no limit). A client that has proven nothing holds little, briefly.
  std::size_t firstMessageMax = 64 * 1024;
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
  // Both connections of a session: see setPeerTimeout (zero: none).
  std::chrono::seconds peerTimeout{std::chrono::seconds(300)};
  // A session with no byte either way for this long ends (zero: never).
  std::chrono::milliseconds idleTimeout{0};
  // A session quiet this long gets a WebSocket ping (zero: never).
  std::chrono::milliseconds pingInterval{0};
};

// Takes the exchange's connection and completes the WebSocket handshake on it: no extension, no
// subprotocol, messages up to settings.maxMessageSize, and a 101 answer that names no server
// software. A request a standard upgrader refuses gets the refusal in the exchange's response
// (400, or 405 for a method other than GET, with "Sec-Websocket-Version: 13"; when the client sent
// bytes before the answer, the connection is not kept) and the error is the upgrader's reason,
// e.g. "websocket: the client is not using the websocket protocol: 'upgrade' token not found in
// 'Connection' header". A handshake that fails on the wire gives its error's text.
awaitable<Result<WsConn>> acceptWebSocket(http::Exchange& ex, const UpgradeSettings& settings);

// The close code the client sent with the close message that ended a read, 0 when it sent none.
// An empty close message counts as 1005 (no status), as RFC 6455 has it.
std::uint16_t receivedCloseCode(const WsConn& ws, const error_code& ec);

// A failed read's text: "websocket: close 1001 (going away): bye" for a close message from the
// client, else the error's text (errorText).
std::string wsReadErrorText(const WsConn& ws, const error_code& ec);

}  // namespace ferry
