#pragma once
// The bytes under one of the node's WebSocket connections after the upgrade: the client's TCP
// socket, a read-ahead store that the connection's frames are read from, and a pipe through which
// a server frame's payload can go from another socket to this one without passing through user
// space. The framing itself is the connection's (platform/ws_conn.hpp); this layer knows frames
// only so far as a spliced frame's header goes out in front of its payload.
//
// Reads: the store receives what the socket has, without waiting; the connection and the relays
// take whole frames out of it in place and give back what they took. A quiet connection holds no
// store. A failed receive is kept and reported once the bytes held before it have been taken.
//
// Spliced frames (spliceIn() and sendSplicedFrame()): the payload moves from another socket into
// the pipe and from the pipe to the client's socket, behind a header written by the node. A frame
// is atomic on the wire: the connection's write lock is held while it goes out.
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

#include "platform/asio.hpp"
#include "platform/nb_call.hpp"
#include "platform/ws_frame.hpp"

namespace ferry {

class WsTransport {
 public:
  explicit WsTransport(tcp::socket socket) : socket_(std::move(socket)) {}

  tcp::socket& socket() { return socket_; }
  const tcp::socket& socket() const { return socket_; }
  asio::any_io_executor get_executor() { return socket_.get_executor(); }
  // Ends every operation waiting on the socket (with operation_aborted).
  void cancel() {
    error_code ignored;
    socket_.cancel(ignored);
  }
  // Whether a failed receive waits to be reported, after the bytes held.
  bool aheadFailed() const { return static_cast<bool>(aheadError_); }
  // That failure, reported once.
  error_code takeAheadError() { return std::exchange(aheadError_, {}); }

  // Bytes received ahead and not yet taken (by a relay or the message reader).
  std::span<std::uint8_t> aheadHeld() { return {store_.get() + begin_, end_ - begin_}; }
  // The front n of aheadHeld() are taken.
  void aheadConsume(std::size_t n) { begin_ += n; }
  // The most the store can hold: a longer frame is streamed through it by the message reader.
  std::size_t aheadCapacity() const { return kAheadSize; }
  // Receives what the socket has now, without waiting, after what is held (moved to the front).
  // Returns the count; 0 with would_block when nothing was there, no_buffer_space when the store
  // is full, or 0 with the error (eof at the end of the stream) when the receive failed: that
  // error is then also kept for the message reader, after the bytes held. The store starts small
  // and grows to its full size once a receive fills it (or a frame needs the room), so a session
  // that gets a few small messages now and then never holds the full size.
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
  // Stuck: the end of the stream or a failed receive (kept, after the bytes held), or a store
  // full of one frame's start: the connection's message reader goes on from here.
  enum class Ahead : std::uint8_t { Received, Idle, Stuck };
  Ahead aheadReceive() {
    error_code ec;
    aheadFill(ec, woke_);
    woke_ = false;
    if (!ec) return Ahead::Received;
    if (ec != asio::error::would_block) return Ahead::Stuck;
    aheadRelease();
    return Ahead::Idle;
  }
  // Waits until the socket is readable. A failed wait is not reported here: the next receive
  // meets the error (the message reader, which must not spin, asks aheadWaitFor()).
  awaitable<void> aheadWait() { (void)co_await aheadWaitFor(); }
  awaitable<error_code> aheadWaitFor() {
    auto [ec] = co_await socket().async_wait(tcp::socket::wait_read, nothrow);
    woke_ = !ec;
    co_return ec;
  }
  // Frees the store when nothing is held in it (a quiet session keeps no read buffer).
  void aheadRelease() {
    if (begin_ == end_) {
      store_.reset();
      begin_ = end_ = cap_ = 0;
    }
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
  // payload straight from the pipe, waiting for the socket to take it all. Only to be started by
  // the holder of the connection's write lock, on a socket in non-blocking mode.
  awaitable<error_code> sendSplicedFrame() {
    std::array<std::uint8_t, ws::kMaxHeadSize> head;
    Splice& sp = *splice_;
    const std::size_t headLen = ws::writeHead(head.data(), true, ws::kBinary, sp.inPipe);
    blockPipeSignal();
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
    if (ec) sp.error = ec;
    co_return ec;
  }
  // Whether the client's socket refused a splice (the frame still went out whole, from memory).
  bool spliceRefused() const { return splice_ && splice_->refused; }
  // Gives the pipe back once it is empty (a quiet session holds none). After a frame that could
  // not be finished the state stays (the connection fails every later write).
  void spliceRelease() {
    if (splice_ && splice_->inPipe == 0 && !splice_->error) splice_.reset();
  }

 private:
  // The errors of a splice the kernel (or a system-call filter, EPERM) will not do for these
  // descriptors, as against a failure of the socket itself.
  static bool spliceRefusal(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM; }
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

  tcp::socket socket_;
  // What spliced frames need, made on the first and dropped with the pipe: an idle session holds
  // only the pointer.
  struct Splice {
    Pipe pipe;
    std::size_t inPipe = 0;  // bytes in the pipe, not yet sent
    bool refused = false;    // the socket took no splice: the relay writes the buffered way
    error_code error;        // the frame that could not be finished failed with this
  };
  std::unique_ptr<Splice> splice_;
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

}  // namespace ferry
