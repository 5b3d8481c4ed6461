#pragma once
// A tunnel: one WebSocket connection to a node whose VLESS request header has been sent, used
// as a byte stream.
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>

#include "platform/asio.hpp"
#include "platform/error.hpp"
#include "platform/ws_dial.hpp"
#include "server/socks5/socks5.hpp"

namespace ferry {

class targetWs {
 public:
  explicit targetWs(WsClientConn conn) : conn_(std::move(conn)) {}

  // Places the next bytes of the node's data stream into `p`. The 2-byte response header at
  // the front of the node's first message is dropped; a message longer than `p` is handed out
  // over several reads. An empty message gives 0 bytes and no error. The error is the
  // WebSocket read error, unchanged.
  awaitable<std::tuple<error_code, std::size_t>> read(std::span<std::uint8_t> p);
  // Read without the copy: the next at most `max` bytes of the stream, valid until the next
  // read.
  awaitable<std::tuple<error_code, std::span<const std::uint8_t>>> readView(std::size_t max);
  // Sends `p` as one binary message; gives p.size() on success.
  awaitable<std::tuple<error_code, std::size_t>> write(std::span<const std::uint8_t> p);
  // See WsClientConn::onReadWait.
  bool onReadWait(std::function<void()> hook) { return conn_.onReadWait(std::move(hook)); }
  // Closes the connection at once, without a close message; pending reads and writes fail.
  error_code close() { return conn_.closeNow(); }

  const WsClientConn& conn() const { return conn_; }

 private:
  WsClientConn conn_;
  bool isFirstRead_ = true;
  beast::flat_buffer message_;  // the last message read; what is left in it is the unread rest
};

// Opens a tunnel to `addr` (the tunnel URL) for `req`: dials within settings.dialTimeout and
// sends the VLESS request header (user ID `uid`, "udp" for command 3, else "tcp") with
// `payload` behind it as one binary message. The node's response header is not awaited.
awaitable<Result<targetWs>> makeTargetWs(std::string addr, std::string uid, socks5Request req,
                                         std::vector<std::uint8_t> payload,
                                         ClientSettingsPtr settings);

// True for the error a tunnel read gives when the node ended the stream with a close message.
bool isTunnelEndOfStream(const error_code& ec);

}  // namespace ferry
