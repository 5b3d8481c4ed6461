#pragma once
// Test harness for VLESS sessions: a loop for the test's own clients and targets, real
// destinations (TCP echo and source, UDP replier), a Beast WebSocket client speaking VLESS, a
// byte pattern for byte-exact checks, and a capture of the line log.
#include <fcntl.h>
#include <unistd.h>

#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "global/logger.hpp"
#include "platform/asio.hpp"
#include "schema/vless.hpp"
#include "server/app.hpp"

namespace ferry::test {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ClientWs = websocket::stream<beast::tcp_stream>;

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A loop for what the test runs itself (clients, destinations), apart from the node's.
class Loop {
 public:
  explicit Loop(int threads = 4) : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Loop() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& ioc() { return ioc_; }

  // Runs one scenario on a strand of its own and waits for it. A scenario that hangs fails the
  // test and ends the process: its frames still point into the test.
  template <class T>
  T run(awaitable<T> a, std::chrono::milliseconds limit = 60s) {
    auto fut = asio::co_spawn(asio::make_strand(ioc_), std::move(a), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "scenario did not finish within " << limit.count() << " ms";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    return fut.get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A fixed pseudo-random block repeated: position p holds block[p % size]. The odd size keeps
// any lost, doubled or reordered chunk from lining up again.
class Pattern {
 public:
  static const Pattern& get() {
    static const Pattern p;
    return p;
  }
  void fill(std::uint64_t offset, std::uint8_t* out, std::size_t n) const {
    while (n > 0) {
      const std::size_t at = static_cast<std::size_t>(offset % block_.size());
      const std::size_t k = std::min(n, block_.size() - at);
      std::memcpy(out, block_.data() + at, k);
      out += k;
      offset += k;
      n -= k;
    }
  }
  Bytes make(std::uint64_t offset, std::size_t n) const {
    Bytes b(n);
    fill(offset, b.data(), n);
    return b;
  }
  bool matches(std::uint64_t offset, const std::uint8_t* in, std::size_t n) const {
    while (n > 0) {
      const std::size_t at = static_cast<std::size_t>(offset % block_.size());
      const std::size_t k = std::min(n, block_.size() - at);
      if (std::memcmp(in, block_.data() + at, k) != 0) return false;
      in += k;
      offset += k;
      n -= k;
    }
    return true;
  }

 private:
  Pattern() : block_((1 << 20) + 13) {
    std::mt19937_64 rng(20240611);
    for (auto& b : block_) b = static_cast<std::uint8_t>(rng());
  }
  Bytes block_;
};

// Waits for a condition set by other threads.
class Events {
 public:
  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }
  template <class P>
  bool waitFor(P&& pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A TCP destination on 127.0.0.1. Echo: sends back what it reads, and ends its side after the
// peer's. Source: sends `sourceBytes` of the pattern, ends its sending side (a half-close),
// then reads until the peer's end. Sink: only reads, until the peer's end. All record what they
// read (up to `keepBytes`), the total, and when the peer's end (EOF or reset) arrived.
class TcpTarget {
 public:
  enum class Mode { Echo, Source, Sink };
  struct Conn {
    Bytes received;
    std::uint64_t total = 0;
    bool ended = false;
    std::chrono::steady_clock::time_point endedAt;
  };
  struct State {
    explicit State(asio::io_context& ioc) : acceptor(asio::make_strand(ioc)) {}
    tcp::acceptor acceptor;
    Mode mode = Mode::Echo;
    std::uint64_t sourceBytes = 0;
    std::size_t keepBytes = 1 << 20;
    Events ev;
    std::vector<std::shared_ptr<Conn>> conns;  // guarded by ev's mutex
  };

  TcpTarget(Loop& loop, Mode mode, std::uint64_t sourceBytes = 0)
      : st_(std::make_shared<State>(loop.ioc())) {
    st_->mode = mode;
    st_->sourceBytes = sourceBytes;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    st_->acceptor.open(ep.protocol());
    st_->acceptor.set_option(asio::socket_base::reuse_address(true));
    st_->acceptor.bind(ep);
    st_->acceptor.listen();
    port_ = st_->acceptor.local_endpoint().port();
    asio::co_spawn(st_->acceptor.get_executor(), acceptLoop(st_), asio::detached);
  }
  ~TcpTarget() {
    auto st = st_;
    asio::post(st->acceptor.get_executor(), [st] {
      error_code ignored;
      st->acceptor.close(ignored);
    });
  }
  unsigned short port() const { return port_; }
  State& state() { return *st_; }

  std::size_t connections() {
    std::lock_guard lock(st_->ev.mutex());
    return st_->conns.size();
  }
  // Waits for connection `i` to have read at least `n` bytes; returns a copy of it.
  Conn waitReceived(std::size_t i, std::uint64_t n, std::chrono::milliseconds limit = 10s) {
    Conn out;
    st_->ev.waitFor([&] { return st_->conns.size() > i && st_->conns[i]->total >= n; }, limit);
    std::lock_guard lock(st_->ev.mutex());
    if (st_->conns.size() > i) out = *st_->conns[i];
    return out;
  }
  // Waits for the peer's end on connection `i`.
  bool waitEnded(std::size_t i, std::chrono::milliseconds limit = 10s) {
    return st_->ev.waitFor([&] { return st_->conns.size() > i && st_->conns[i]->ended; }, limit);
  }
  Conn conn(std::size_t i) {
    std::lock_guard lock(st_->ev.mutex());
    return st_->conns.size() > i ? *st_->conns[i] : Conn{};
  }

 private:
  static awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(asio::make_strand(st->acceptor.get_executor()), nothrow);
      if (ec) co_return;
      auto conn = std::make_shared<Conn>();
      st->ev.update([&] { st->conns.push_back(conn); });
      auto ex = sock.get_executor();
      asio::co_spawn(ex, serve(st, conn, std::move(sock)), asio::detached);
    }
  }

  static awaitable<void> serve(std::shared_ptr<State> st, std::shared_ptr<Conn> conn, tcp::socket sock) {
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if (st->mode == Mode::Source) {
      std::uint64_t sent = 0;
      Bytes chunk(64 * 1024);
      while (sent < st->sourceBytes) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), st->sourceBytes - sent));
        Pattern::get().fill(sent, chunk.data(), k);
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(chunk.data(), k), nothrow);
        if (ec) break;
        sent += k;
      }
      sock.shutdown(tcp::socket::shutdown_send, ignored);
    }
    Bytes buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), nothrow);
      if (n > 0) {
        st->ev.update([&] {
          conn->total += n;
          const std::size_t keep = std::min<std::size_t>(n, st->keepBytes - std::min(st->keepBytes, conn->received.size()));
          conn->received.insert(conn->received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(keep));
        });
        if (st->mode == Mode::Echo) {
          auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), nothrow);
          if (wec) ec = wec;
        }
      }
      if (ec) break;
    }
    st->ev.update([&] {
      conn->ended = true;
      conn->endedAt = std::chrono::steady_clock::now();
    });
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    sock.close(ignored);
  }

  std::shared_ptr<State> st_;
  unsigned short port_ = 0;
};

// A UDP destination on 127.0.0.1: records each datagram and answers it with `reply(request)`
// (no answer when it gives nothing).
class UdpTarget {
 public:
  using Reply = std::function<std::optional<Bytes>(const Bytes&)>;
  struct State {
    explicit State(asio::io_context& ioc) : sock(asio::make_strand(ioc)) {}
    udp::socket sock;
    Reply reply;
    Events ev;
    std::vector<Bytes> received;
  };

  UdpTarget(Loop& loop, Reply reply) : st_(std::make_shared<State>(loop.ioc())) {
    st_->reply = std::move(reply);
    st_->sock.open(udp::v4());
    st_->sock.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = st_->sock.local_endpoint().port();
    asio::co_spawn(st_->sock.get_executor(), serve(st_), asio::detached);
  }
  ~UdpTarget() {
    auto st = st_;
    asio::post(st->sock.get_executor(), [st] {
      error_code ignored;
      st->sock.close(ignored);
    });
  }
  unsigned short port() const { return port_; }
  std::vector<Bytes> received() {
    std::lock_guard lock(st_->ev.mutex());
    return st_->received;
  }
  bool waitDatagrams(std::size_t n, std::chrono::milliseconds limit = 5s) {
    return st_->ev.waitFor([&] { return st_->received.size() >= n; }, limit);
  }

 private:
  static awaitable<void> serve(std::shared_ptr<State> st) {
    Bytes buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await st->sock.async_receive_from(asio::buffer(buf), from, nothrow);
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      Bytes got(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      std::optional<Bytes> answer = st->reply(got);
      st->ev.update([&] { st->received.push_back(got); });
      if (answer) {
        auto [sec, sn] = co_await st->sock.async_send_to(asio::buffer(*answer), from, nothrow);
        (void)sec;
      }
    }
  }

  std::shared_ptr<State> st_;
  unsigned short port_ = 0;
};

// A VLESS request header for `host:port` followed by `payload`.
inline Bytes vlessRequest(const std::string& uid, const std::string& host, std::uint16_t port, const std::string& net,
                          const Bytes& payload = {}, std::uint8_t version = 0) {
  Result<ProtoVLESS> r = MakeVless(uid, host, port, net, payload);
  EXPECT_TRUE(r.ok()) << r.error().message();
  r->Version = version;
  auto header = r->DataHeader();
  EXPECT_TRUE(header.ok());
  return header.ok() ? *header : Bytes{};
}

// The VLESS UDP framing of one packet.
inline Bytes udpFrame(const Bytes& packet) { return vlessUdpDataMake(packet); }

// base64url without padding, for the early-data header.
inline std::string base64Url(const Bytes& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(abc[(v >> s) & 63]);
  }
  if (in.size() - i == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
  } else if (in.size() - i == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(abc[(v >> 6) & 63]);
  }
  return out;
}

// Opens a WebSocket to the node at 127.0.0.1:port on `path`; `protocol` (early data) goes into
// Sec-WebSocket-Protocol when not empty.
inline awaitable<std::unique_ptr<ClientWs>> openWs(unsigned short port, std::string path, std::string protocol = "") {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<ClientWs>(ex);
  auto& ts = beast::get_lowest_layer(*ws);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  ts.expires_after(5s);
  co_await ts.async_connect(ep, asio::use_awaitable);
  error_code ignored;
  ts.socket().set_option(tcp::no_delay(true), ignored);
  if (!protocol.empty()) {
    auto decorate = [protocol](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, protocol);
    };
    ws->set_option(websocket::stream_base::decorator(decorate));
  }
  ws->auto_fragment(false);
  ws->read_message_max(64 << 20);
  co_await ws->async_handshake("127.0.0.1", path, asio::use_awaitable);
  ts.expires_never();
  ws->binary(true);
  co_return ws;
}

inline awaitable<error_code> sendBinary(ClientWs& ws, Bytes data) {
  ws.binary(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(data), nothrow);
  co_return ec;
}

struct Message {
  error_code ec;
  Bytes data;
  bool binary = false;
};

// Reads one message, giving up after `limit`.
inline awaitable<Message> readMessage(ClientWs& ws, std::chrono::milliseconds limit = 5s) {
  beast::flat_buffer buf;
  auto& ts = beast::get_lowest_layer(ws);
  ts.expires_after(limit);
  auto [ec, n] = co_await ws.async_read(buf, nothrow);
  ts.expires_never();
  Message m;
  m.ec = ec;
  m.binary = ws.got_binary();
  const auto d = buf.cdata();
  const auto* p = static_cast<const std::uint8_t*>(d.data());
  m.data.assign(p, p + d.size());
  co_return m;
}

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

inline awaitable<Download> readUntilEnd(ClientWs& ws, std::uint8_t version, bool keep,
                                        std::uint64_t stopAt = UINT64_MAX,
                                        std::chrono::milliseconds limit = 20s) {
  Download d;
  beast::flat_buffer buf;
  auto& ts = beast::get_lowest_layer(ws);
  ts.expires_after(limit);
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, nothrow);
    if (ec) {
      d.end = ec;
      d.endedAt = std::chrono::steady_clock::now();
      break;
    }
    const auto c = buf.cdata();
    const auto* p = static_cast<const std::uint8_t*>(c.data());
    std::size_t len = c.size();
    if (d.messages == 0) {
      d.headerOk = len >= 2 && p[0] == version && p[1] == 0;
      p += 2;
      len -= std::min<std::size_t>(len, 2);
    }
    if (!Pattern::get().matches(d.total, p, len)) d.patternOk = false;
    if (keep) d.data.insert(d.data.end(), p, p + len);
    d.total += len;
    ++d.messages;
    buf.consume(buf.size());
    if (d.total >= stopAt) break;
  }
  ts.expires_never();
  co_return d;
}

// Everything the line log (and so the levelled log) writes while it lives.
class LogCapture {
 public:
  LogCapture() {
    char path[] = "/tmp/ferry-session-log-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    prev_ = log::output();
    log::setOutput(fd_);
  }
  ~LogCapture() {
    log::setOutput(prev_);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  bool contains(std::string_view s) const { return text().find(s) != std::string::npos; }
  // Waits until the log holds `s`.
  bool waitFor(std::string_view s, std::chrono::milliseconds limit = 5s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (contains(s)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return contains(s);
  }

 private:
  int fd_ = -1;
  int prev_ = 2;
};

// Waits until the user's counter reaches `expected`, and returns what it holds then.
inline std::int64_t waitKb(App& app, const std::string& uid, std::int64_t expected,
                           std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::int64_t v = app.userUsedTrafficKb.get(uid).value_or(-1);
    if (v == expected || std::chrono::steady_clock::now() >= until) return v;
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace ferry::test
