#pragma once
// WebSocket client connections to ws:// and wss:// URLs.
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include "platform/asio.hpp"
#include "platform/error.hpp"
#include "platform/proxy_env.hpp"

namespace ferry {
namespace websocket = beast::websocket;

struct WsDialOptions {
  // The whole opening: resolve, connect, proxy CONNECT, TLS and the upgrade.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(45);
  ProxyConfig proxy = ProxyConfig::fromEnvironment();  // ws looked up as http, wss as https
};

// An open client WebSocket, plain or TLS. Copies are handles to the same connection, which is
// closed when the last one goes. The connection lives on the executor of the coroutine that
// dialled it (executor()), which must not run two of its handlers at once (a context run by one
// thread, as each of ferry's is, or a strand): spawn every coroutine that uses the connection
// there, and call closeNow() there. One reader and one writer may run at the same time. Writes send binary messages, never fragmented; reads take
// whole messages of any size; there are no time-outs after the opening.
class WsClientConn {
 public:
  // The plain or TLS Beast stream. Only the dialer's own files see its definition
  // (ws_dial_stream.hpp), so the Beast stream types are compiled there once and not in every
  // file that uses a connection.
  struct Stream;

  WsClientConn() = default;  // no connection
  WsClientConn(std::shared_ptr<Stream> stream, asio::any_io_executor executor)
      : stream_(std::move(stream)), executor_(std::move(executor)) {}

  explicit operator bool() const { return stream_ != nullptr; }
  const asio::any_io_executor& executor() const { return executor_; }
  bool overTls() const;

  // Reads one whole message, appending it to `buffer` (the caller empties it between
  // messages). Gives the error, the message's size and whether it was binary.
  awaitable<std::tuple<error_code, std::size_t, bool>> readMessage(beast::flat_buffer& buffer);

  // Sends `buffers` (a gather list the caller keeps until the write completes) as one binary
  // message.
  awaitable<std::tuple<error_code, std::size_t>> writeBinary(std::span<const asio::const_buffer> buffers);
  // Sends `buffer` as one binary message.
  awaitable<std::tuple<error_code, std::size_t>> writeBinary(asio::const_buffer buffer);

  // Plain connections: `hook` runs (on the connection's strand) whenever a read has taken every
  // byte that had arrived and waits for the network; empty removes it. False for TLS, where
  // nothing is called.
  bool onReadWait(std::function<void()> hook);

  // Closes the TCP connection at once, without a close message; pending reads and writes
  // fail. Returns the close's error.
  error_code closeNow();

 private:
  std::shared_ptr<Stream> stream_;
  asio::any_io_executor executor_;
};

// Opens a WebSocket to `url` (ws:// or wss://) within options.timeout. The upgrade request
// carries only Host, Upgrade, Connection, Sec-WebSocket-Key and Sec-WebSocket-Version: no
// User-Agent, Origin, subprotocol or compression offer. wss checks the server's certificate
// against the system trust store and the URL's host. Errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused"; a URL that is not ws or wss gives
// "malformed ws or wss URL".
awaitable<Result<WsClientConn>> dialWebSocket(std::string url, WsDialOptions options = {});

}  // namespace ferry
