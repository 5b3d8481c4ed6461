/*
 * Runs the TCP and UDP endpoints behind the node under test as coroutines on the pool's workers.
 * TcpTarget::start opens a listener on worker 0 and spawns acceptLoop, which gives each accepted
 * socket to a serveTcp coroutine on the next worker; UdpEchoTarget::start spawns one udpEchoLoop
 * per socket. The coroutines share their counters with the target object through shared_ptr, so
 * neither side has to outlive the other. Each loop ends when its socket or acceptor is closed,
 * which the callback given to its Closing does.
 */
#include "targets.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "wire.hpp"

namespace ferry::loadgen {
namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;

// Raises the counter for as long as the object lives, so every co_return of a coroutine that holds
// one lowers it again. A copy would lower it twice, hence the deleted copy operations.
struct Counted {
  explicit Counted(std::atomic<std::int64_t>& n) : n_(n) { n_.fetch_add(1); }
  ~Counted() { n_.fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  std::atomic<std::int64_t>& n_;
};

awaitable<void> serveTcp(Pool& pool, Worker& w, tcp::socket sock, TargetKind kind,
                         std::shared_ptr<TargetCounters> c, std::size_t chunk) {
  Counted live(c->active);
  // The callback refers to sock, a coroutine parameter, which is destroyed only after the local
  // closing is gone.
  Closing closing(w.targets, [&sock] { error_code ignored; sock.close(ignored); });
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  // Source writes chunk bytes straight from this buffer, so it must hold at least that: a chunk of
  // 16384 leaves it at 65536, a chunk of 100000 makes it 100000.
  std::vector<std::uint8_t> buf(std::max(kReadBuffer, chunk));

  if (kind == TargetKind::Source) {
    // The pattern is built once, before the gate, so no time goes into it while writing.
    fillPattern(std::span(buf.data(), chunk), 7);
    co_await waitGate(pool, w);
    // The flag is looked at only between writes, so a stop lets the current chunk finish.
    while (!c->stopWriting.load(std::memory_order_relaxed)) {
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(buf.data(), chunk), nothrow);
      // Counted before ec is checked: a write that fails midway still reports the bytes it passed
      // on.
      c->bytesOut.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
      if (ec) {
        // A connection that breaks counts as done too, so writersDone does not depend on how the
        // loop ended.
        c->writersDone.fetch_add(1);
        co_return;
      }
    }
    c->writersDone.fetch_add(1);
    // Stay open until the run closes it, so the node has no reason to cut the tail short.
  }
  // Sink and Echo start here; Source arrives after its write loop and reads until the connection
  // ends.
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), nothrow);
    if (ec) co_return;
    c->bytesIn.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    if (kind == TargetKind::Echo) {
      // The write is awaited before the next read, so buf is not overwritten while it is being
      // sent.
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), nothrow);
      if (wec) co_return;
      c->bytesOut.fetch_add(static_cast<std::int64_t>(wn), std::memory_order_relaxed);
    }
  }
}

awaitable<void> acceptLoop(Pool& pool, std::shared_ptr<tcp::acceptor> acceptor, TargetKind kind,
                           std::shared_ptr<TargetCounters> c, std::size_t chunk) {
  Closing closing(pool.at(0).targets, [acceptor] { error_code ignored; acceptor->close(ignored); });
  for (int next = 0;; ++next) {
    Worker& w = pool.at(next);
    // Passing w.ctx ties the new socket to that worker's context, although the accept loop itself
    // runs on worker 0.
    auto [ec, sock] = co_await acceptor->async_accept(w.ctx, nothrow);
    // The is_open test matters when the close comes just after an accept has completed: a closed
    // acceptor fails each further accept with another error, and the continue below would spin.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;  // e.g. out of descriptors for a moment
    c->accepted.fetch_add(1);
    spawnLogged(w.ctx.get_executor(), serveTcp(pool, w, std::move(sock), kind, c, chunk));
  }
}

awaitable<void> udpEchoLoop(Worker& w, std::shared_ptr<udp::socket> sock,
                            std::shared_ptr<std::atomic<std::int64_t>> packets) {
  Closing closing(w.targets, [sock] { error_code ignored; sock->close(ignored); });
  // Larger than any UDP payload, so no packet is cut short.
  std::vector<std::uint8_t> buf(65536);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, nothrow);
    if (ec == asio::error::operation_aborted || !sock->is_open()) co_return;
    if (ec) continue;
    // Counts packets received, whether or not the reply below gets out.
    packets->fetch_add(1, std::memory_order_relaxed);
    co_await sock->async_send_to(asio::buffer(buf.data(), n), from, nothrow);
  }
}

}  // namespace

void spawnLogged(asio::any_io_executor ex, awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fmt::print(stderr, "ferry-loadgen: task failed: {}\n", ex.what());
    }
  });
}

Result<std::shared_ptr<TcpTarget>> TcpTarget::start(Pool& pool, TargetKind kind, const std::string& host,
                                                    std::uint16_t port, std::size_t chunk) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error(fmt::format("target address {}: {}", host, ec.message()));
  auto acceptor = std::make_shared<tcp::acceptor>(pool.at(0).ctx);
  tcp::endpoint ep(addr, port);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is reported.
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(fmt::format("target listen on {}: {}", fmt::format("{}:{}", host, port), ec.message()));
  auto t = std::make_shared<TcpTarget>();
  // With port 0 the system chose the port at bind, so it is read back from the acceptor.
  t->port_ = acceptor->local_endpoint().port();
  t->counters_ = std::make_shared<TargetCounters>();
  spawnLogged(pool.at(0).ctx.get_executor(), acceptLoop(pool, acceptor, kind, t->counters_, chunk));
  return t;
}

Result<std::shared_ptr<UdpEchoTarget>> UdpEchoTarget::start(Pool& pool, const std::string& host,
                                                            std::uint16_t port, int sockets) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error(fmt::format("target address {}: {}", host, ec.message()));
  auto t = std::make_shared<UdpEchoTarget>();
  t->packets_ = std::make_shared<std::atomic<std::int64_t>>(0);
  // A given port can be bound by one socket only: port 5000 with 3 sockets opens one, port 0 with
  // 3 opens three on different ports.
  if (port != 0) sockets = 1;
  for (int i = 0; i < std::max(1, sockets); ++i) {
    Worker& w = pool.at(i);
    auto sock = std::make_shared<udp::socket>(w.ctx);
    udp::endpoint ep(addr, port);
    sock->open(ep.protocol(), ec);
    if (!ec) sock->bind(ep, ec);
    if (ec) return Error(fmt::format("udp target bind on {}:{}: {}", host, port, ec.message()));
    t->ports_.push_back(sock->local_endpoint().port());
    spawnLogged(w.ctx.get_executor(), udpEchoLoop(w, sock, t->packets_));
  }
  return t;
}

}  // namespace ferry::loadgen
