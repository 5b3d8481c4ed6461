#pragma once
// The TCP transport under the node's WebSocket connections: Beast's tcp_stream with three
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
//
// The relay may also write whole binary frames past Beast, their payloads moved from another
// socket through a pipe without passing through user space (spliceIn() and sendSplicedFrame()).
// A frame is atomic on the wire: while one is incomplete (the client's socket took only part of
// it), every write Beast starts on its own (a pong, a keep-alive ping, a close answer) is held and
// goes out once the frame is done; a frame that cannot be finished fails the held write and every
// later one with its error, as nothing more can go out on that connection in one piece.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "platform/nb_call.hpp"
#include "platform/ws_frame.hpp"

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
      const int fd = socket().native_handle();
      if (!knownReadable &&
          nbCall([&] { return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT); }).ec == asio::error::would_block) {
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
    const int fd = socket().native_handle();
    const NbResult r = nbCall([&] { return ::recv(fd, store_.get() + end_, cap_ - end_, MSG_DONTWAIT); });
    if (r.n > 0) {
      end_ += r.n;
      if (end_ == cap_ && cap_ < kAheadSize) grow();  // more is likely waiting
      return r.n;
    }
    if (r.ec == asio::error::would_block) {
      ec = r.ec;
      return 0;
    }
    ec = r.ec ? r.ec : error_code(asio::error::eof);
    aheadError_ = ec;
    return 0;
  }
  // One step of an upstream that reads ahead, taken once nothing whole is held: receives what
  // has arrived. Received: take frames again. Idle: the socket had nothing and the store is
  // given back; the caller drops what it made for taking frames, then calls aheadWait().
  // ForBeast: the end of the stream or a failed receive (kept for Beast, after the bytes held),
  // or a store full of one frame's start: Beast reads on.
  enum class Ahead : std::uint8_t { Received, Idle, ForBeast };
  Ahead aheadReceive() {
    error_code ec;
    aheadFill(ec, woke_);
    woke_ = false;
    if (!ec) return Ahead::Received;
    if (ec != asio::error::would_block) return Ahead::ForBeast;
    aheadRelease();
    return Ahead::Idle;
  }
  // Waits until the socket is readable. A failed wait is not reported here: the next receive
  // meets the error.
  awaitable<void> aheadWait() {
    auto [ec] = co_await socket().async_wait(tcp::socket::wait_read, nothrow);
    woke_ = !ec;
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
    if (splice_ && (splice_->framing || splice_->error)) {
      // A spliced frame is on the wire and incomplete (or could not be finished): Beast's write
      // waits for its end (or gets its error).
      return asio::async_initiate<Token, void(error_code, std::size_t)>(
          [this, buffers](auto handler) {
            if (splice_->error) {
              asio::post(get_executor(), beast::bind_front_handler(std::move(handler), splice_->error, std::size_t{0}));
              return;
            }
            splice_->held = std::make_unique<HeldWrite<ConstBuffers, decltype(handler)>>(*this, buffers, std::move(handler));
          },
          token);
    }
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

  // Spliced frames. spliceIn() moves up to `max` bytes that socket `from` holds now into the
  // transport's pipe (made on first use) and returns the count: 0 with would_block when it has
  // none, with eof at its end, or with the error of the read (not_supported when the kernel
  // will not splice these sockets: nothing was taken). `from` must be in non-blocking mode and
  // the pipe empty.
  std::size_t spliceIn(int from, std::size_t max, error_code& ec) {
    ec = {};
    if (!splice_) splice_ = std::make_unique<Splice>();
    if (!splice_->pipe.open(max)) {
      ec = asio::error::operation_not_supported;
      return 0;
    }
    const int to = splice_->pipe.fd[1];
    const NbResult r = nbCall([&] { return ::splice(from, nullptr, to, nullptr, max, SPLICE_F_NONBLOCK | SPLICE_F_MOVE); });
    if (r.n > 0) {
      splice_->inPipe = r.n;
      return r.n;
    }
    if (!r.ec) {
      ec = asio::error::eof;
    } else if (r.ec != asio::error::would_block && spliceRefusal(r.ec.value())) {
      ec = asio::error::operation_not_supported;
    } else {
      ec = r.ec;
    }
    return 0;
  }
  // Sends what the pipe holds as one unmasked binary message (FIN set): the header, then the
  // payload straight from the pipe, waiting for the socket to take it all. Beast's writes are
  // held meanwhile. Only to be started while Beast writes nothing (see the stream's state), on a
  // socket in non-blocking mode.
  awaitable<error_code> sendSplicedFrame() {
    std::array<std::uint8_t, ws::kMaxHeadSize> head;
    Splice& sp = *splice_;
    const std::size_t headLen = ws::writeHead(head.data(), true, ws::kBinary, sp.inPipe);
    blockPipeSignal();
    sp.framing = true;
    error_code ec;
    const int fd = socket().native_handle();
    std::size_t headSent = 0;
    // The payload read back from the pipe, when the socket refuses a splice from it.
    std::unique_ptr<std::uint8_t[]> copy;
    std::size_t copied = 0;
    std::size_t copySent = 0;
    while (!ec && (headSent < headLen || sp.inPipe > 0 || copySent < copied)) {
      const NbResult r = nbCall([&]() -> ssize_t {
        if (headSent < headLen) {
          return ::send(fd, head.data() + headSent, headLen - headSent, MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE);
        }
        if (copy) return ::send(fd, copy.get() + copySent, copied - copySent, MSG_DONTWAIT | MSG_NOSIGNAL);
        return ::splice(sp.pipe.fd[0], nullptr, fd, nullptr, sp.inPipe, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
      });
      if (r.n > 0) {
        const std::size_t k = r.n;
        if (headSent < headLen) {
          headSent += k;
        } else if (copy) {
          copySent += k;
        } else {
          sp.inPipe -= k;
        }
        continue;
      }
      if (r.ec == asio::error::would_block) {
        auto [wec] = co_await socket().async_wait(tcp::socket::wait_write, nothrow);
        ec = wec;
        continue;
      }
      if (r.ec && !copy && headSent == headLen && spliceRefusal(r.ec.value())) {
        // The socket takes no splice: the rest of this frame goes from memory, and the session's
        // later messages the buffered way.
        sp.refused = true;
        copy = std::make_unique_for_overwrite<std::uint8_t[]>(sp.inPipe);
        while (copied < sp.inPipe) {
          const NbResult k = nbCall([&] { return ::read(sp.pipe.fd[0], copy.get() + copied, sp.inPipe - copied); });
          if (k.n == 0) break;
          copied += k.n;
        }
        if (copied < sp.inPipe) ec = error_code(EIO, asio::error::get_system_category());
        sp.inPipe = 0;
        continue;
      }
      ec = r.ec ? r.ec : error_code(asio::error::broken_pipe);
    }
    sp.framing = false;
    if (ec) sp.error = ec;
    if (auto held = std::move(sp.held)) held->resume();
    co_return ec;
  }
  // Whether the client's socket refused a splice (the frame still went out whole, from memory).
  bool spliceRefused() const { return splice_ && splice_->refused; }
  // Gives the pipe back once it is empty (a quiet session holds none). After a frame that could
  // not be finished the state stays: its error answers every later write.
  void spliceRelease() {
    if (splice_ && splice_->inPipe == 0 && !splice_->error) splice_.reset();
  }

 private:
  enum class Rewrite { None, EmptyClose };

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
    return false;
  }

  error_code sendAll(std::string_view data) {
    const int fd = socket().native_handle();
    while (!data.empty()) {
      const NbResult r = nbCall([&] { return ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
      if (r.ec) return r.ec;
      data.remove_prefix(r.n);
    }
    return {};
  }

  // The errors of a splice the kernel (or a system-call filter, EPERM) will not do for these
  // descriptors, as against a failure of the socket itself.
  static bool spliceRefusal(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM; }
  // A write Beast started while a spliced frame was incomplete.
  struct Held {
    virtual ~Held() = default;
    virtual void resume() = 0;
  };
  template <class ConstBuffers, class Handler>
  struct HeldWrite final : Held {
    HeldWrite(WsTransport& t, const ConstBuffers& b, Handler&& h) : t(t), buffers(b), handler(std::move(h)) {}
    // Written now, or failed with the frame's error, through the transport's usual path.
    void resume() override { t.async_write_some(buffers, std::move(handler)); }
    WsTransport& t;
    ConstBuffers buffers;
    Handler handler;
  };
  // The pipe of spliced frames: made for a session in bulk, closed when it goes quiet.
  struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() = default;
    Pipe(Pipe&& o) noexcept : fd{std::exchange(o.fd[0], -1), std::exchange(o.fd[1], -1)} {}
    Pipe& operator=(Pipe&& o) noexcept {
      if (this != &o) {
        close();
        fd[0] = std::exchange(o.fd[0], -1);
        fd[1] = std::exchange(o.fd[1], -1);
      }
      return *this;
    }
    ~Pipe() { close(); }
    // Opens it, large enough for `size` bytes at once; false when it cannot be (out of
    // descriptors, or past the user's pipe allowance).
    bool open(std::size_t size) {
      if (fd[0] >= 0) return true;
      if (::pipe2(fd, O_NONBLOCK | O_CLOEXEC) < 0) {
        fd[0] = fd[1] = -1;
        return false;
      }
      if (::fcntl(fd[1], F_SETPIPE_SZ, static_cast<int>(size)) < static_cast<int>(size)) {
        close();
        return false;
      }
      return true;
    }
    void close() {
      for (int& f : fd) {
        if (f >= 0) ::close(f);
        f = -1;
      }
    }
  };
  // A splice into a socket whose peer has gone raises SIGPIPE (splice takes no MSG_NOSIGNAL):
  // the threads that splice keep it blocked, so it stays pending on the thread and the write
  // fails with EPIPE as a send would. A SIGPIPE sent to the process still has its default action
  // on the threads that do not splice (the entry's among them).
  static void blockPipeSignal() {
    thread_local bool blocked = false;
    if (blocked) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    blocked = true;
  }

  Rewrite rewrite_ = Rewrite::None;
  Fin fin_ = Fin::None;
  // What spliced frames need, made on the first and dropped with the pipe: an idle session holds
  // only the pointer.
  struct Splice {
    Pipe pipe;
    std::size_t inPipe = 0;  // bytes in the pipe, not yet sent
    bool framing = false;    // a frame is on the wire and incomplete
    bool refused = false;    // the socket took no splice: the relay writes the buffered way
    error_code error;        // the frame that could not be finished failed with this
    std::unique_ptr<Held> held;
  };
  std::unique_ptr<Splice> splice_;
  bool muted_ = false;
  bool woke_ = false;  // the last aheadWait() ended with the socket readable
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
