#pragma once
// Beast's tcp_stream with a read buffer of its own, under a client WebSocket.
//
// Beast's WebSocket reads a frame header into a 1.5 KB buffer of its own, then the payload, so a
// node that sends its stream as 2 KB messages costs two receives (and their readiness waits) per
// message. Under it, this stream receives up to kSize bytes at a time and hands them out from
// memory. It also says when the bytes it holds have run out and a read must wait for the
// network (onWait): the point at which a reader has taken everything that had arrived.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "platform/asio.hpp"

namespace ferry {

class BufferedTcp : public beast::tcp_stream {
 public:
  static constexpr std::size_t kSize = 64 * 1024;

  explicit BufferedTcp(beast::tcp_stream&& s) : beast::tcp_stream(std::move(s)) {}

  // Called (on the stream's executor) each time a read finds nothing held and goes to the
  // socket. Empty: nothing is called.
  void onWait(std::function<void()> hook) { onWait_ = std::move(hook); }
  std::size_t held() const { return end_ - begin_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (held() > 0 || asio::buffer_size(buffers) == 0) {
      const std::size_t n = takeInto(buffers);
      return asio::async_initiate<Token, void(error_code, std::size_t)>(
          [](auto handler, asio::any_io_executor ex, std::size_t count) {
            auto hex = asio::get_associated_executor(handler, ex);
            asio::post(hex, beast::bind_front_handler(std::move(handler), error_code{}, count));
          },
          token, get_executor(), n);
    }
    if (onWait_) onWait_();
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, MutableBuffers into) {
          if (!store_) store_ = std::make_unique_for_overwrite<std::uint8_t[]>(kSize);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto hex = asio::get_associated_executor(handler, get_executor());
          auto done = [this, into, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
            begin_ = 0;
            end_ = n;
            const std::size_t copied = takeInto(into);
            std::move(handler)(copied > 0 ? error_code{} : ec, copied);
          };
          beast::tcp_stream::async_read_some(
              asio::buffer(store_.get(), kSize),
              asio::bind_cancellation_slot(slot, asio::bind_executor(hex, std::move(done))));
        },
        token, buffers);
  }

 private:
  template <class MutableBuffers>
  std::size_t takeInto(const MutableBuffers& buffers) {
    if (held() == 0) return 0;
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(store_.get() + begin_, held()));
    begin_ += n;
    return n;
  }

  std::unique_ptr<std::uint8_t[]> store_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::function<void()> onWait_;
};

// Beast's closing handshake finds these by argument-dependent lookup: the socket's own, as
// for a tcp_stream.
inline void teardown(beast::role_type role, BufferedTcp& s, error_code& ec) {
  beast::websocket::teardown(role, s.socket(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, BufferedTcp& s, Handler&& handler) {
  beast::websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

}  // namespace ferry
