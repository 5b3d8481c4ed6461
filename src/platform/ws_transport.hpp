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
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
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
