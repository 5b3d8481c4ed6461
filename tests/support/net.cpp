#include "support/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace ferry::test {

namespace {

// Closes a listener's socket on its own executor, where its coroutine runs, keeping the state the
// coroutine shares alive until then.
template <class State, class Socket>
void closeOnItsExecutor(const std::shared_ptr<State>& st, Socket State::*socket) {
  asio::post(((*st).*socket).get_executor(), [st, socket] {
    error_code ignored;
    ((*st).*socket).close(ignored);
  });
}

}  // namespace

std::uint16_t closedPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::unique_ptr<tcp::socket> connectTo(asio::io_context& ioc, unsigned short port) {
  for (int i = 0; i < 200; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    error_code ec;
    s->connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

bool acceptsWithin(std::uint16_t port, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void waitListening(std::uint16_t port, std::chrono::milliseconds within) {
  if (!acceptsWithin(port, within)) {
    throw std::runtime_error("nothing started listening on port " + std::to_string(port));
  }
}

void setReadTimeout(tcp::socket& s, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Conn::Conn(std::uint16_t port, const char* host, int receiveBuffer) {
  const bool v6 = std::string_view(host).find(':') != std::string_view::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof *a;
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int err = errno;
    close();
    throw std::runtime_error("connect failed: " + std::string(std::strerror(err)));
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Conn::send(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (w <= 0) throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void Conn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Bytes Conn::read(std::size_t n, std::chrono::milliseconds within) {
  Bytes out;
  auto until = std::chrono::steady_clock::now() + within;
  std::uint8_t buf[65536];
  while (out.size() < n) {
    if (!waitReadable(until)) break;
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) {
      closedByPeer_ = true;
      break;
    }
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

Bytes Conn::readToEnd(bool& closed, std::chrono::milliseconds within) {
  Bytes out = read(SIZE_MAX, within);
  closed = closedByPeer_;
  return out;
}

bool Conn::waitClosed(std::chrono::milliseconds within) {
  bool closed = false;
  readToEnd(closed, within);
  return closed;
}

bool Conn::waitReadable(std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

UdpConn::UdpConn() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

UdpConn::~UdpConn() { ::close(fd_); }

void UdpConn::connectTo(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int UdpConn::send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), 0) < 0 ? errno : 0; }

std::optional<Bytes> UdpConn::recv(std::chrono::milliseconds within, int* err) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
  Bytes b(65536);
  ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
  if (n < 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  b.resize(static_cast<std::size_t>(n));
  return b;
}

struct TcpServer::State {
  State(asio::io_context& ioc, Handler h) : ioc(ioc), acceptor(asio::make_strand(ioc)), handler(std::move(h)) {}
  asio::io_context& ioc;
  tcp::acceptor acceptor;
  Handler handler;
  std::atomic<int> accepted{0};
};

TcpServer::TcpServer(asio::io_context& ioc, Handler handler, const std::string& host)
    : st_(std::make_shared<State>(ioc, std::move(handler))) {
  tcp::endpoint ep(asio::ip::make_address(host), 0);
  st_->acceptor.open(ep.protocol());
  st_->acceptor.set_option(asio::socket_base::reuse_address(true));
  st_->acceptor.bind(ep);
  st_->acceptor.listen();
  port_ = st_->acceptor.local_endpoint().port();
  asio::co_spawn(st_->acceptor.get_executor(), acceptLoop(st_), logException);
}

TcpServer::~TcpServer() { closeOnItsExecutor(st_, &State::acceptor); }

int TcpServer::accepted() const { return st_->accepted.load(); }

awaitable<void> TcpServer::acceptLoop(std::shared_ptr<State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(asio::make_strand(st->ioc), nothrow);
    if (ec) co_return;
    ++st->accepted;
    auto ex = sock.get_executor();
    asio::co_spawn(ex, st->handler(std::move(sock)), logException);
  }
}

TcpTarget::TcpTarget(Loop& loop, Mode mode, std::uint64_t sourceBytes)
    : st_(std::make_shared<State>()),
      // The record is made as the connection is accepted, so connections keep their order.
      server_(loop.ioc(), [st = st_](tcp::socket s) {
        auto conn = std::make_shared<Conn>();
        st->ev.update([&] { st->conns.push_back(conn); });
        return serve(st, conn, std::move(s));
      }) {
  st_->mode = mode;
  st_->sourceBytes = sourceBytes;
}

std::size_t TcpTarget::connections() {
  std::lock_guard lock(st_->ev.mutex());
  return st_->conns.size();
}

TcpTarget::Conn TcpTarget::waitReceived(std::size_t i, std::uint64_t n, std::chrono::milliseconds limit) {
  Conn out;
  st_->ev.waitFor([&] { return st_->conns.size() > i && st_->conns[i]->total >= n; }, limit);
  std::lock_guard lock(st_->ev.mutex());
  if (st_->conns.size() > i) out = *st_->conns[i];
  return out;
}

bool TcpTarget::waitEnded(std::size_t i, std::chrono::milliseconds limit) {
  return st_->ev.waitFor([&] { return st_->conns.size() > i && st_->conns[i]->ended; }, limit);
}

TcpTarget::Conn TcpTarget::conn(std::size_t i) {
  std::lock_guard lock(st_->ev.mutex());
  return st_->conns.size() > i ? *st_->conns[i] : Conn{};
}

awaitable<void> TcpTarget::serve(std::shared_ptr<State> st, std::shared_ptr<Conn> conn, tcp::socket sock) {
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
    auto [ec, got] = co_await sock.async_read_some(asio::buffer(buf), nothrow);
    const std::size_t n = got;  // a lambda may not capture a structured binding in clang 14
    if (n > 0) {
      st->ev.update([&] {
        conn->total += n;
        const std::size_t keep =
            std::min<std::size_t>(n, st->keepBytes - std::min(st->keepBytes, conn->received.size()));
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

struct UdpTarget::State {
  explicit State(asio::io_context& ioc) : sock(asio::make_strand(ioc)) {}
  udp::socket sock;
  Reply reply;
  Events ev;
  std::vector<Bytes> received;
};

UdpTarget::Reply UdpTarget::echo() {
  return [](const Bytes& b) { return std::optional<Bytes>(b); };
}

UdpTarget::UdpTarget(Loop& loop, Reply reply, const std::string& host) : st_(std::make_shared<State>(loop.ioc())) {
  st_->reply = std::move(reply);
  const udp::endpoint ep(asio::ip::make_address(host), 0);
  st_->sock.open(ep.protocol());
  st_->sock.bind(ep);
  // Room for a burst of datagrams while the test's loop is busy elsewhere (loopback drops what
  // does not fit).
  error_code ignored;
  st_->sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  port_ = st_->sock.local_endpoint().port();
  asio::co_spawn(st_->sock.get_executor(), serve(st_), logException);
}

UdpTarget::~UdpTarget() { closeOnItsExecutor(st_, &State::sock); }

std::vector<Bytes> UdpTarget::received() {
  std::lock_guard lock(st_->ev.mutex());
  return st_->received;
}

bool UdpTarget::waitDatagrams(std::size_t n, std::chrono::milliseconds limit) {
  return st_->ev.waitFor([&] { return st_->received.size() >= n; }, limit);
}

awaitable<void> UdpTarget::serve(std::shared_ptr<State> st) {
  Bytes buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await st->sock.async_receive_from(asio::buffer(buf), from, nothrow);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    Bytes got(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    std::optional<Bytes> answer = st->reply(got);
    st->ev.update([&] { st->received.push_back(got); });
    if (answer) co_await st->sock.async_send_to(asio::buffer(*answer), from, nothrow);
  }
}

}  // namespace ferry::test
