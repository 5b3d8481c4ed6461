#pragma once
// The two ways a session reaches its destination: VLESS over WebSocket through the node, or a
// plain TCP connection through a relay (the floor). Both read and write as a byte stream.
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>

#include "platform/asio.hpp"
#include "wire.hpp"

namespace ferry::loadgen {

using Clock = std::chrono::steady_clock;

struct Dial {
  tcp::endpoint server;
  std::string hostHeader;  // "127.0.0.1:port"
  std::string path;        // WebSocket path
  bool earlyData = false;  // request header in Sec-WebSocket-Protocol instead of the first message
  std::size_t writeBuffer = 64 * 1024;
  tcp::endpoint socksTarget;  // --socks5: what the CONNECT asks for
  bool socksNudge = false;    // --socks5: send one byte when the session has nothing to send first
};

class WsClient {
 public:
  explicit WsClient(asio::any_io_executor ex);
  // Connects, upgrades and sends `request` (a VLESS header and its first data). Every step
  // until the caller's clearDeadline() must finish within `timeout` of this call.
  // `dial` and `request` are the caller's and must stay put until this returns.
  awaitable<error_code> open(const Dial& dial, const Bytes& request, Clock::duration timeout);
  void clearDeadline() { beast::get_lowest_layer(ws_).expires_never(); }
  // One binary message.
  awaitable<std::tuple<error_code, std::size_t>> write(asio::const_buffer data);
  // One binary message with the same bytes as the last call's (`data` must not change between
  // calls): it is framed and masked once, and each call sends the frame again in one write, header
  // and payload together, instead of masking a copy of it every time.
  awaitable<std::tuple<error_code, std::size_t>> writeAgain(asio::const_buffer data);
  // One binary message's frame (masked with a fresh key), as writeAgain sends it.
  Bytes maskedFrame(asio::const_buffer data);
  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }
  // Destination bytes, with the response header taken off the front of the stream. A header
  // with a version other than the one sent fails with errc::protocol_error.
  awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer into);
  void close();
  // Ends the session as v2ray's and most other clients do: a close frame with code 1000 (normal),
  // without waiting for the node's answer, then the socket closes.
  void finish();
  bool responseHeaderSeen() const { return headerGot_ >= 2 && addonsLeft_ == 0; }

 private:
  beast::websocket::stream<beast::tcp_stream> ws_;
  Bytes frame_;             // writeAgain: the frame, header and masked payload
  std::size_t framedSize_ = 0;  // its payload's size
  std::uint8_t header_[2] = {0, 0};
  std::size_t headerGot_ = 0;
  std::size_t addonsLeft_ = 0;
};

class RawClient {
 public:
  explicit RawClient(asio::any_io_executor ex) : stream_(ex) {}
  // Connects and writes `request` (if any) as plain bytes.
  awaitable<error_code> open(const Dial& dial, const Bytes& request, Clock::duration timeout);
  void clearDeadline() { stream_.expires_never(); }
  awaitable<std::tuple<error_code, std::size_t>> write(asio::const_buffer data);
  awaitable<std::tuple<error_code, std::size_t>> writeAgain(asio::const_buffer data) { return write(data); }
  awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer into);
  void close();
  void finish() { close(); }
  beast::tcp_stream& stream() { return stream_; }

 private:
  beast::tcp_stream stream_;
};

// Through a SOCKS5 proxy: no authentication, one CONNECT to dial.socksTarget, then a byte stream.
class Socks5Client {
 public:
  explicit Socks5Client(asio::any_io_executor ex) : raw_(ex) {}
  // Connects, negotiates, asks for the target and waits for the success reply, then writes
  // `request` (if any); a refusal fails with errc::connection_refused.
  awaitable<error_code> open(const Dial& dial, const Bytes& request, Clock::duration timeout);
  void clearDeadline() { raw_.clearDeadline(); }
  awaitable<std::tuple<error_code, std::size_t>> write(asio::const_buffer data) { return raw_.write(data); }
  awaitable<std::tuple<error_code, std::size_t>> writeAgain(asio::const_buffer data) { return raw_.write(data); }
  awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer into) { return raw_.readSome(into); }
  void close() { raw_.close(); }
  void finish() { raw_.close(); }

 private:
  RawClient raw_;
};

// Reads exactly into.size() bytes from any of the clients above; the error of the read that
// failed, if one did.
template <class C>
awaitable<error_code> readExactly(C& c, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    auto [ec, n] = co_await c.readSome(asio::buffer(into.data() + got, into.size() - got));
    if (ec) co_return ec;
    got += n;
  }
  co_return error_code{};
}

}  // namespace ferry::loadgen
