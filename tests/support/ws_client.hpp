#pragma once
// A Beast WebSocket client for the node's sessions: open a WebSocket (with early data in the
// protocol header), send binary messages, read one message, or read a download to its end.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/asio.hpp"
#include "support/bytes.hpp"

namespace ferry::test {

namespace websocket = beast::websocket;
using ClientWs = websocket::stream<beast::tcp_stream>;

// Opens a WebSocket to the node at 127.0.0.1:port on `path`; `protocol` (early data) goes into
// Sec-WebSocket-Protocol when not empty.
awaitable<std::unique_ptr<ClientWs>> openWs(unsigned short port, std::string path, std::string protocol = "");

awaitable<error_code> sendBinary(ClientWs& ws, Bytes data);

struct Message {
  error_code ec;
  Bytes data;
  bool binary = false;
};

// Reads one message, giving up after `limit`.
awaitable<Message> readMessage(ClientWs& ws, std::chrono::milliseconds limit = std::chrono::seconds(5));

// What a session sends down after its response header, as one byte stream however the
// messages cut it: the first message's two header bytes are checked against `version` and
// removed; every message's bytes are counted.
class Downstream {
 public:
  Downstream(ClientWs& ws, std::uint8_t version) : ws_(ws), version_(version) {}
  // Appends the next message to `stream`; false when the connection ends or nothing comes
  // within `limit` (`ended` says which).
  awaitable<bool> more(std::chrono::milliseconds limit);

  Bytes stream;  // what came and was not yet taken off the front
  bool headerOk = false;
  std::uint64_t received = 0;
  error_code ended;

 private:
  ClientWs& ws_;
  std::uint8_t version_;
  bool headerSeen_ = false;
};

// Collects the data of every message until `stopAt` bytes have come or the node ends the
// connection (or `limit` passes); the first message's 2-byte response header is checked and
// removed.
struct Download {
  Bytes data;  // only when keep
  std::uint64_t total = 0;
  std::size_t messages = 0;
  bool headerOk = false;
  bool patternOk = true;  // the data is the pattern from offset 0
  error_code end;
  std::chrono::steady_clock::time_point endedAt;
};

awaitable<Download> readUntilEnd(ClientWs& ws, std::uint8_t version, bool keep, std::uint64_t stopAt = UINT64_MAX,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace ferry::test
