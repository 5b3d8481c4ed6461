#pragma once
// The TCP transport under the node's WebSocket connections: Beast's tcp_stream with four
// changes to what Beast does on its own.
//
// - The teardown after a close does not wait for the client. Beast's server teardown sends FIN
//   and then reads until the client's EOF, with no bound, so a client that waits for the server
//   to drop the TCP connection (as RFC 6455 7.1.1 asks of clients) would hold the session, its
//   destination connection and its uncharged traffic for as long as it waits. Here the teardown
//   only sends FIN; the session then drains what still arrives for a bounded time and closes,
//   which keeps the close a FIN and never a reset.
// - A close frame without a status code is answered with one without a status code (Beast
//   answers it with 1000): after echoEmptyClose(), the 4-byte "close 1000" control frame Beast
//   writes as its reply goes out as the 2-byte empty close frame instead.
// - The 101 answer names no server software: after dropServerHeader(), the "Server" line Beast
//   always adds is taken out of the answer as it is written.
// - While muted, nothing is sent at all (Beast's answers to pings and closes included): a client
//   that has not been admitted learns nothing from the node.
//
// A rewritten write is small and goes out with one non-blocking send; a connection whose send
// buffer cannot take a few hundred bytes at that moment fails the write.
//
// The relay may also read ahead of Beast (readAhead() and the calls after it): it receives into
// a store of its own, takes the frames it can relay itself straight out of it, and leaves the
// rest, which Beast's reads are then served from first, and after it any error the relay's
// receive met. Beast thus reads the same bytes in the same order as from the socket.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "platform/asio.hpp"

namespace ferry {

class WsTransport : public beast::tcp_stream {
 public:
  using beast::tcp_stream::tcp_stream;
  explicit WsTransport(beast::tcp_stream&& s) : beast::tcp_stream(std::move(s)) {}

  void echoEmptyClose() { rewrite_ = Rewrite::EmptyClose; }
  // What the closing handshake's teardown did: nothing yet, sent our FIN, or found the
  // connection already gone (the peer reset or fully closed it: nothing can arrive any more).
  enum class Fin : std::uint8_t { None, Sent, PeerGone };
  Fin fin() const { return fin_; }
  void finished(Fin f) { fin_ = f; }
  void dropServerHeader() { rewrite_ = Rewrite::UpgradeAnswer; }
  void mute(bool on) { muted_ = on; }

  // Bytes received ahead and not yet taken (by the relay or Beast).
  std::span<std::uint8_t> aheadHeld() { return {store_.get() + begin_, end_ - begin_}; }
  // The front n of aheadHeld() are taken.
  void aheadConsume(std::size_t n) { begin_ += n; }
  // The most the store can hold: a frame longer than this is left to Beast.
  std::size_t aheadCapacity() const { return kAheadSize; }
  // Receives what the socket has now, without waiting, after what is held (moved to the front).
  // Returns the count; 0 with would_block when nothing was there, no_buffer_space when the store
  // is full, or 0 with the error (eof at the end of the stream) when the receive failed: that
  // error is then also kept for Beast, after the bytes held. The store starts small and grows to
  // its full size once a receive fills it (or a frame needs the room), so a session that gets a
  // few small messages now and then never holds the full size.
  // Without a store, and unless the socket is `knownReadable`, a look without taking decides
  // first whether there is anything to make one for (a quiet session takes no store).
  std::size_t aheadFill(error_code& ec, bool knownReadable = false) {
    ec = {};
    if (!store_) {
      char c;
      if (!knownReadable && ::recv(socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
          (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ec = asio::error::would_block;
        return 0;
      }
      store_ = std::make_unique_for_overwrite<std::uint8_t[]>(kAheadFirst);
      cap_ = kAheadFirst;
    }
    if (begin_ > 0) {
      std::copy(store_.get() + begin_, store_.get() + end_, store_.get());
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == cap_) {
      if (cap_ == kAheadSize) {
        ec = asio::error::no_buffer_space;  // held is all it can hold: not an error of the socket
        return 0;
      }
      grow();
    }
    for (;;) {
      const ssize_t n = ::recv(socket().native_handle(), store_.get() + end_, cap_ - end_, MSG_DONTWAIT);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        if (end_ == cap_ && cap_ < kAheadSize) grow();  // more is likely waiting
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ec = asio::error::would_block;
        return 0;
      }
      ec = n == 0 ? error_code(asio::error::eof) : error_code(errno, asio::error::get_system_category());
      aheadError_ = ec;
      return 0;
    }
  }
  // Frees the store when nothing is held in it (a quiet session keeps no read buffer).
  void aheadRelease() {
    if (begin_ == end_) {
      store_.reset();
      begin_ = end_ = cap_ = 0;
    }
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (begin_ == end_ && !aheadError_) return beast::tcp_stream::async_read_some(buffers, std::forward<Token>(token));
    error_code ec;
    std::size_t n = 0;
    if (begin_ < end_) {
      n = asio::buffer_copy(buffers, asio::buffer(store_.get() + begin_, end_ - begin_));
      begin_ += n;
    } else if (asio::buffer_size(buffers) > 0) {
      ec = std::exchange(aheadError_, {});
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, asio::any_io_executor ex, error_code e, std::size_t count) {
          auto hex = asio::get_associated_executor(handler, ex);
          asio::post(hex, beast::bind_front_handler(std::move(handler), e, count));
        },
        token, get_executor(), ec, n);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (muted_ || rewrite_ != Rewrite::None) {
      std::string out;
      error_code ec;
      bool instead = muted_;
      if (!instead && rewritten(buffers, out)) {
        instead = true;
        ec = sendAll(out);
      }
      if (instead) {
        const std::size_t n = ec ? 0 : asio::buffer_size(buffers);
        auto done = [](auto handler, asio::any_io_executor ex, error_code e, std::size_t written) {
          asio::post(ex, beast::bind_front_handler(std::move(handler), e, written));
        };
        return asio::async_initiate<Token, void(error_code, std::size_t)>(done, token, get_executor(), ec, n);
      }
    }
    return beast::tcp_stream::async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  enum class Rewrite { None, EmptyClose, UpgradeAnswer };

  // Whether this write is the one to rewrite; if so, `out` gets what goes out instead.
  template <class ConstBuffers>
  bool rewritten(const ConstBuffers& buffers, std::string& out) {
    const std::size_t size = asio::buffer_size(buffers);
    if (rewrite_ == Rewrite::EmptyClose) {
      // Beast writes its close reply as one buffer: FIN and close opcode, length 2, code 1000.
      static constexpr std::string_view kNormalClose("\x88\x02\x03\xe8", 4);
      if (size != kNormalClose.size()) return false;
      out.resize(size);
      asio::buffer_copy(asio::buffer(out), buffers);
      if (out != kNormalClose) return false;
      rewrite_ = Rewrite::None;
      out.assign("\x88\x00", 2);
      return true;
    }
    // The answer's head comes as one write; nothing else is written before it.
    rewrite_ = Rewrite::None;
    out.resize(size);
    asio::buffer_copy(asio::buffer(out), buffers);
    if (!out.starts_with("HTTP/1.1 101 ")) return false;
    const std::size_t at = out.find("\r\nServer: ");
    if (at == std::string::npos) return false;
    const std::size_t end = out.find("\r\n", at + 2);
    if (end == std::string::npos) return false;
    out.erase(at, end - at);
    return true;
  }

  error_code sendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(socket().native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return error_code(errno, asio::error::get_system_category());
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Rewrite rewrite_ = Rewrite::None;
  Fin fin_ = Fin::None;
  bool muted_ = false;
  // The read-ahead store, of cap_ bytes: [begin_, end_) is held.
  void grow() {
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(kAheadSize);
    std::copy(store_.get() + begin_, store_.get() + end_, bigger.get());
    end_ -= begin_;
    begin_ = 0;
    store_ = std::move(bigger);
    cap_ = kAheadSize;
  }
  static constexpr std::size_t kAheadFirst = 16 * 1024;
  static constexpr std::size_t kAheadSize = 128 * 1024;
  std::unique_ptr<std::uint8_t[]> store_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  error_code aheadError_;
};

// Beast's closing handshake calls these (found by argument-dependent lookup) in place of its
// tcp_stream teardown: FIN only, see above.
inline void teardown(beast::role_type, WsTransport& s, error_code& ec) {
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  s.finished(ec == asio::error::not_connected ? WsTransport::Fin::PeerGone : WsTransport::Fin::Sent);
  if (ec == asio::error::not_connected) ec = {};
}

template <class Handler>
void async_teardown(beast::role_type role, WsTransport& s, Handler&& handler) {
  error_code ec;
  teardown(role, s, ec);
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

}  // namespace ferry
