#pragma once
// Beast's tcp_stream with a read buffer of its own, under a client WebSocket.
//
// Beast's WebSocket reads a frame header into a 1.5 KB buffer of its own, then the payload, so a
// node that sends its stream as 2 KB messages costs two receives (and their readiness waits) per
// message. Under it, this stream receives up to kSize bytes at a time and hands them out from
// memory. It also says when the bytes it holds have run out and a read must wait for the
// network (onWait): the point at which a reader has taken everything that had arrived.
//
// A pause while the node streams. A node that writes a stream as small messages, each as soon
// as it has it, sends each as a segment of its own while this side keeps up, and on the same
// machine each of those writes also pays for this side's receive of it (loopback TCP), so the
// node stays slow and this side keeps up. Once its sends are held up for a while (its congestion
// window full of unacknowledged segments), its writes pile up and leave merged, up to 64 KB a
// segment, and it can send several times as fast. So when two receives in a row have brought
// kStreamingRead bytes or more but not a full buffer, the next read waits before it receives:
// while the bytes queued on the socket keep growing, and then kStallTicks ticks more once they
// have stopped (the node's sends are held up), at most kPauseMax in all. A pause comes at most
// once per interval, which starts at kFirstInterval and doubles after each pause, up to
// kMaxInterval. Nothing is capped: the receive window stays as the kernel sizes it, and bytes
// that arrive during a pause wait in the socket. A stream of small messages never pauses, and
// the tail of a burst waits at most kPauseMax.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "platform/asio.hpp"

namespace ferry {

class BufferedTcp : public beast::tcp_stream {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kSize = 64 * 1024;
  static constexpr std::size_t kStreamingRead = 8 * 1024;
  static constexpr std::chrono::microseconds kPauseTick{100};
  static constexpr std::size_t kGrowth = 4 * 1024;  // less than this in a tick: not growing
  static constexpr int kStallTicks = 10;
  static constexpr std::chrono::microseconds kPauseMax{3000};
  static constexpr std::chrono::milliseconds kFirstInterval{20};
  static constexpr std::chrono::milliseconds kMaxInterval{1280};
  static constexpr int kInlineDepth = 16;

  explicit BufferedTcp(beast::tcp_stream&& s) : beast::tcp_stream(std::move(s)) {}

  // Called (on the stream's executor) each time a read finds nothing held and goes to the
  // socket. Empty: nothing is called.
  void onWait(std::function<void()> hook) { onWait_ = std::move(hook); }
  std::size_t held() const { return end_ - begin_; }
  // Pauses so far (for tests).
  int pauses() const { return pauses_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (held() > 0 || asio::buffer_size(buffers) == 0) {
      const std::size_t n = takeInto(buffers);
      return asio::async_initiate<Token, void(error_code, std::size_t)>(
          [](auto handler, asio::any_io_executor ex, std::size_t count) {
            // Bytes held complete the read at once, nested in the reader's own call, a few
            // levels deep at most: then once through the queue, which starts the stack anew
            // (a node's frames can be a few bytes each). Nothing of the stream is touched
            // after the handler has run: it may have ended the stream.
            static thread_local int depth = 0;
            auto hex = asio::get_associated_executor(handler, ex);
            if (depth >= kInlineDepth) {
              asio::post(hex, beast::bind_front_handler(std::move(handler), error_code{}, count));
              return;
            }
            ++depth;
            asio::dispatch(hex, beast::bind_front_handler(std::move(handler), error_code{}, count));
            --depth;
          },
          token, get_executor(), n);
    }
    if (onWait_) onWait_();
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, MutableBuffers into) {
          if (!store_) store_ = std::make_unique_for_overwrite<std::uint8_t[]>(kSize);
          if (pauseDue()) {
            startPause();
            tick(into, std::move(handler));
          } else {
            receive(into, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  template <class MutableBuffers, class Handler>
  void receive(MutableBuffers into, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto hex = asio::get_associated_executor(handler, get_executor());
    auto done = [this, into, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
      streaming_ = n >= kStreamingRead && n < kSize ? streaming_ + 1 : 0;
      begin_ = 0;
      end_ = n;
      const std::size_t copied = takeInto(into);
      std::move(handler)(copied > 0 ? error_code{} : ec, copied);
    };
    beast::tcp_stream::async_read_some(asio::buffer(store_.get(), kSize),
                                       asio::bind_cancellation_slot(slot, asio::bind_executor(hex, std::move(done))));
  }

  bool pauseDue() const { return streaming_ >= 2 && Clock::now() >= nextPause_; }

  void startPause() {
    const auto now = Clock::now();
    interval_ = interval_.count() == 0 ? kFirstInterval : std::min<std::chrono::milliseconds>(interval_ * 2, kMaxInterval);
    nextPause_ = now + interval_;
    pauseEnd_ = now + kPauseMax;
    streaming_ = 0;
    stalled_ = 0;
    ++pauses_;
    error_code ec;
    queued_ = socket().available(ec);
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(get_executor());
  }

  // One tick of a pause: it goes on while the queue grows, and for kStallTicks once it has
  // stopped; then the read receives.
  template <class MutableBuffers, class Handler>
  void tick(MutableBuffers into, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto hex = asio::get_associated_executor(handler, get_executor());
    timer_->expires_after(kPauseTick);
    // A stream destroyed during a pause cancels the timer: the handler then touches nothing of it.
    auto next = [this, into, handler = std::move(handler)](error_code ec) mutable {
      if (ec) {
        std::move(handler)(ec, 0);
        return;
      }
      error_code qec;
      const std::size_t queued = socket().available(qec);
      const bool grew = !qec && queued >= queued_ + kGrowth;
      queued_ = queued;
      stalled_ = grew ? 0 : stalled_ + 1;
      if (!qec && stalled_ <= kStallTicks && Clock::now() < pauseEnd_) {
        tick(into, std::move(handler));
      } else {
        receive(into, std::move(handler));
      }
    };
    timer_->async_wait(asio::bind_cancellation_slot(slot, asio::bind_executor(hex, std::move(next))));
  }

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
  int streaming_ = 0;  // receives in a row of kStreamingRead or more, short of a full buffer
  Clock::time_point nextPause_{};
  std::chrono::milliseconds interval_{0};
  Clock::time_point pauseEnd_{};
  std::size_t queued_ = 0;  // queued on the socket at the last tick
  int stalled_ = 0;         // ticks in a row without growth
  int pauses_ = 0;
  std::unique_ptr<asio::steady_timer> timer_;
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
