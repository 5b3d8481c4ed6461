#pragma once
// The server side of one of the node's WebSocket connections after its 101: the node's own reads
// and writes of RFC 6455 frames on the client's socket.
//
// Reading: async_read() reads one whole message into a buffer: its fragments joined, text checked
// as UTF-8, at most read_message_max() bytes (a longer one is refused at the header that would
// pass the limit). Between the messages' frames it answers a ping with a pong of the same payload,
// ignores a pong, and meets a close with the closing handshake: the client's code is echoed (a
// close without a code with one without a code), the FIN follows (the client's EOF is not waited
// for: the session drains for a bounded time and closes, which keeps the close a FIN and never a
// reset), and the read ends with websocket::error::closed, the client's code and reason in
// reason(). A faulty frame ends the read with its error, after a close frame with 1002 (1007 for
// text that is not UTF-8, 1009 for a message over the limit) and the FIN. The relays also take
// whole frames out of the read-ahead store themselves (server/client_frames.hpp); between
// messages the reader holds no state, so both read from the same bytes in their order.
//
// Writing: one writer at a time. async_write() sends one message (FIN set, binary or text as
// binary() says, unmasked) from a list of buffers; async_ping() a ping; the reader's pongs and
// close replies wait for a message in progress, as does a spliced frame (transport()). A write
// that fails leaves the connection failed: every later write and read ends with
// operation_aborted. While muted, nothing at all goes out, the reader's answers included, though
// every write reports success: a client that has not been admitted learns nothing from the node.
//
// Every operation runs on the socket's executor, one at a time (one thread runs a session).
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include "platform/asio.hpp"
#include "platform/ws_frame.hpp"
#include "platform/ws_message.hpp"
#include "platform/ws_transport.hpp"

namespace ferry {

class WsConn {
 public:
  // `socket` is the client's connection right after the 101 went out.
  WsConn(tcp::socket socket, std::size_t maxMessage) : transport_(std::move(socket)), reader_(maxMessage) {}
  // Movable until its first operation starts.
  WsConn(WsConn&&) = default;
  WsConn& operator=(WsConn&&) = delete;

  asio::any_io_executor get_executor() { return transport_.get_executor(); }
  tcp::socket& socket() { return transport_.socket(); }
  WsTransport& transport() { return transport_; }
  // Ends every operation waiting on the socket.
  void cancel() { transport_.cancel(); }

  // Messages the node writes are binary (else text).
  void binary(bool on) { binary_ = on; }
  // Whether the last message read was binary.
  bool got_binary() const { return gotBinary_; }
  void read_message_max(std::size_t n) { reader_.limit(n); }
  std::size_t read_message_max() const { return reader_.limit(); }
  // Neither closed (by a close either way, or a fault) nor failed.
  bool is_open() const { return status_ == Status::Open; }
  // The close the client sent, once a read has ended with websocket::error::closed.
  const ws::CloseReason& reason() const { return reason_; }
  void mute(bool on) { muted_ = on; }
  // What the closing handshake did to the TCP connection: nothing yet, sent our FIN, or found the
  // connection already gone (the peer reset or fully closed it: nothing can arrive any more).
  enum class Fin : std::uint8_t { None, Sent, PeerGone };
  Fin fin() const { return fin_; }

  using Done = std::tuple<error_code, std::size_t>;
  // One message appended to `buffer`; the count is its size (on failure, what was read of it).
  // Results come as `nothrow` gives them.
  awaitable<Done> async_read(beast::flat_buffer& buffer, decltype(nothrow)) { return readMessage(buffer); }
  // One message of the buffers' bytes; the count is its size.
  awaitable<Done> async_write(std::span<const asio::const_buffer> parts, decltype(nothrow)) {
    return writeMessage(parts, {});
  }
  awaitable<Done> async_write(asio::const_buffer one, decltype(nothrow)) { return writeMessage({}, one); }
  // A ping with an empty payload.
  awaitable<std::tuple<error_code>> async_ping(decltype(nothrow)) { return ping(); }

  // The write lock, for a frame sent past async_write (a spliced one): lockWrite() returns once it
  // is held, false when the connection is no longer open (nothing is to be sent; the lock is then
  // not held). unlockWrite() after the frame, with its error.
  bool writing() const { return writing_; }
  awaitable<bool> lockWrite();
  void unlockWrite(const error_code& ec);

 private:
  enum class Status : std::uint8_t { Open, Closed, Failed };
  // A coroutine waiting for the write lock; the lock is handed to the first.
  struct Waiter {
    asio::steady_timer* wake;
    Waiter* next;
  };

  // Takes the write lock if it is free.
  bool lockNow();
  // Waits until unlockWrite() hands this writer the lock.
  awaitable<void> waitTurn();
  // With the lock held: whether the connection is open; if not, the lock is given back.
  bool stillOpen();
  awaitable<Done> readMessage(beast::flat_buffer& buffer);
  awaitable<Done> writeMessage(std::span<const asio::const_buffer> parts, asio::const_buffer one);
  awaitable<std::tuple<error_code>> ping();
  // Sends one control frame as the holder of the lock (nothing while muted).
  awaitable<error_code> sendControl(std::uint8_t opcode, std::span<const std::uint8_t> payload);
  // The end of the connection from the reader's side: a close frame with `code` (none: empty)
  // unless one went out already, then the FIN. Returns `result`, or the error of the close's write.
  awaitable<error_code> closeWith(std::uint16_t code, bool withCode, error_code result);
  // Sends all of the buffers (header first), waiting for the socket as it needs.
  awaitable<error_code> sendAll(std::span<const std::uint8_t> head, std::span<const asio::const_buffer> parts);
  void teardown();

  WsTransport transport_;
  ws::MessageReader reader_;
  ws::CloseReason reason_;
  Waiter* waiters_ = nullptr;
  Waiter* lastWaiter_ = nullptr;
  Status status_ = Status::Open;
  Fin fin_ = Fin::None;
  bool binary_ = false;
  bool gotBinary_ = false;
  bool muted_ = false;
  bool writing_ = false;
  bool closeSent_ = false;
  std::uint8_t inARow_ = 0;  // writes done without a wait, since the last trip through the executor
};

}  // namespace ferry
