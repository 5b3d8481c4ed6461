#pragma once
// Loopback sockets for tests: ports, blocking clients with bounded waits, a listener that runs a
// coroutine per connection, and destinations (TCP echo, source and sink; UDP replier).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/asio.hpp"
#include "support/bytes.hpp"
#include "support/loop.hpp"

namespace ferry::test {

// A loopback port nothing listens on: bound, then released.
std::uint16_t closedPort();
inline std::uint16_t freePort() { return closedPort(); }

// Connects to 127.0.0.1:port, retrying while a server starts; null when it never answers.
std::unique_ptr<tcp::socket> connectTo(asio::io_context& ioc, unsigned short port);
// True once something accepts connections on 127.0.0.1:port, false when nothing does within the wait.
bool acceptsWithin(std::uint16_t port, std::chrono::milliseconds within);
// Waits until something accepts connections on 127.0.0.1:port; throws when nothing does.
void waitListening(std::uint16_t port, std::chrono::milliseconds within);

// Bounds every blocking read on `s`, so a test fails instead of hanging.
void setReadTimeout(tcp::socket& s, std::chrono::milliseconds t);

// A blocking client socket with bounded waits, playing the application.
class Conn {
 public:
  // A non-zero receiveBuffer sets SO_RCVBUF before connecting, which keeps the window small.
  explicit Conn(std::uint16_t port, const char* host = "127.0.0.1", int receiveBuffer = 0);
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(const Bytes& b) { send(b.data(), b.size()); }
  void send(const std::uint8_t* p, std::size_t n);
  void shutdownWrite();
  void close();
  // Exactly n bytes, or what came before the peer closed or the wait ran out.
  Bytes read(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(5));
  // Everything until the peer closes; `closed` tells whether it did within the wait.
  Bytes readToEnd(bool& closed, std::chrono::milliseconds within = std::chrono::seconds(5));
  // True when the peer has closed (end of stream or reset) within the wait.
  bool waitClosed(std::chrono::milliseconds within = std::chrono::seconds(5));
  int fd() const { return fd_; }

 private:
  bool waitReadable(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  bool closedByPeer_ = false;
};

// A UDP socket on 127.0.0.1 for the application side of an exchange.
class UdpConn {
 public:
  UdpConn();
  ~UdpConn();
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;
  // Connected to the port: a closed port then shows as ECONNREFUSED.
  void connectTo(std::uint16_t port);
  // 0 or the send's errno.
  int send(const Bytes& b);
  // One datagram, or nothing within the wait; `err` gets the receive's errno.
  std::optional<Bytes> recv(std::chrono::milliseconds within, int* err = nullptr);

 private:
  int fd_ = -1;
};

// Listens on host:0 and runs `handler` for each accepted connection, on a strand of its own
// (the handler itself is called in the accept loop, in accept order). The listener closes at
// destruction; connections live as long as their coroutines.
class TcpServer {
 public:
  using Handler = std::function<awaitable<void>(tcp::socket)>;
  TcpServer(asio::io_context& ioc, Handler handler, const std::string& host = "127.0.0.1");
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  std::uint16_t port() const { return port_; }
  int accepted() const;

 private:
  struct State;
  static awaitable<void> acceptLoop(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
  std::uint16_t port_ = 0;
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
    Mode mode = Mode::Echo;
    std::uint64_t sourceBytes = 0;
    std::size_t keepBytes = 1 << 20;
    Events ev;
    std::vector<std::shared_ptr<Conn>> conns;  // guarded by ev's mutex
  };

  TcpTarget(Loop& loop, Mode mode, std::uint64_t sourceBytes = 0);
  unsigned short port() const { return server_.port(); }
  State& state() { return *st_; }

  std::size_t connections();
  // Waits for connection `i` to have read at least `n` bytes; returns a copy of it.
  Conn waitReceived(std::size_t i, std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the peer's end on connection `i`.
  bool waitEnded(std::size_t i, std::chrono::milliseconds limit = std::chrono::seconds(10));
  Conn conn(std::size_t i);

 private:
  static awaitable<void> serve(std::shared_ptr<State> st, std::shared_ptr<Conn> conn, tcp::socket sock);
  std::shared_ptr<State> st_;
  TcpServer server_;
};

// A UDP destination on `host`: records each datagram and answers it with `reply(request)` (no
// answer when it gives nothing).
class UdpTarget {
 public:
  using Reply = std::function<std::optional<Bytes>(const Bytes&)>;
  // Sends every datagram back as it came.
  static Reply echo();

  UdpTarget(Loop& loop, Reply reply, const std::string& host = "127.0.0.1");
  ~UdpTarget();
  UdpTarget(const UdpTarget&) = delete;
  UdpTarget& operator=(const UdpTarget&) = delete;
  unsigned short port() const { return port_; }
  std::vector<Bytes> received();
  bool waitDatagrams(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct State;
  static awaitable<void> serve(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
  unsigned short port_ = 0;
};

}  // namespace ferry::test
