#include "platform/dial.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/net_text.hpp"

namespace ferry {
using Clock = std::chrono::steady_clock;

namespace {

// Shared with the resolver's handler, which may run after the caller has given up.
template <class Protocol>
struct LookupState {
  explicit LookupState(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
  typename Protocol::resolver resolver;
  asio::steady_timer wake;
  bool done = false;
  error_code ec;
  typename Protocol::resolver::results_type results;
};

// A socket made ready for its next endpoint.
template <class Socket, class Endpoint>
void reopenFor(Socket& socket, const Endpoint& ep, error_code& ec) {
  error_code ignored;
  socket.close(ignored);
  socket.open(ep.protocol(), ec);
}

}  // namespace

template <class Protocol>
awaitable<Lookup<typename Protocol::endpoint>> lookupWithin(std::string host, std::uint16_t port,
                                                            Clock::time_point deadline) {
  Lookup<typename Protocol::endpoint> out;
  const bool badName = host.empty() || std::any_of(host.begin(), host.end(), [](char c) {
                         return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                       });
  if (badName) {
    out.error = Error("lookup " + host + ": invalid domain name");
    co_return out;
  }
  error_code ipError;
  auto ip = asio::ip::make_address(host, ipError);
  if (!ipError) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    out.endpoints.emplace_back(ip, port);
    co_return out;
  }

  auto st = std::make_shared<LookupState<Protocol>>(co_await asio::this_coro::executor);
  st->wake.expires_at(deadline);
  auto onResolved = [st](const error_code& ec, typename Protocol::resolver::results_type results) {
    st->done = true;
    st->ec = ec;
    st->results = std::move(results);
    st->wake.cancel();
  };
  st->resolver.async_resolve(host, std::to_string(port), Protocol::resolver::numeric_service, std::move(onResolved));
  auto [wec] = co_await st->wake.async_wait(nothrow);
  (void)wec;
  if (!st->done) {
    st->resolver.cancel();
    out.error = Error("lookup " + host + ": i/o timeout");
    out.timedOut = true;
    co_return out;
  }
  if (st->ec) {
    out.error = Error("lookup " + host + ": " + errorText(st->ec));
    co_return out;
  }
  for (const auto& entry : st->results) out.endpoints.push_back(entry.endpoint());
  if (out.endpoints.empty()) out.error = Error("lookup " + host + ": no such host");
  co_return out;
}

template awaitable<Lookup<tcp::endpoint>> lookupWithin<tcp>(std::string, std::uint16_t, Clock::time_point);
template awaitable<Lookup<udp::endpoint>> lookupWithin<udp>(std::string, std::uint16_t, Clock::time_point);

namespace {

enum class ConnectState { Done, Pending };

// Where a non-blocking connect stands. A connect to a nearby host (loopback above all) has often
// completed before connect() returned EINPROGRESS: then the session goes on at once, with no
// readiness wait, no deadline timer and no turn of the reactor. The connection's state says it
// (SYN_SENT while the handshake runs); a connect that failed is closed with its error pending.
ConnectState connectState(int fd, error_code& ec) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    ec = error_code(errno, asio::error::get_system_category());
    return ConnectState::Done;
  }
  if (info.tcpi_state == TCP_SYN_SENT) return ConnectState::Pending;
  ec = {};
  if (info.tcpi_state == TCP_CLOSE) {
    int err = 0;
    len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) ec = error_code(err, asio::error::get_system_category());
  }
  return ConnectState::Done;
}

// Starts a connect on a non-blocking socket; Pending while the handshake runs.
ConnectState startConnect(tcp::socket& socket, const tcp::endpoint& ep, error_code& ec) {
  socket.native_non_blocking(true, ec);  // what Asio's own connect would switch on
  if (ec) return ConnectState::Done;
  for (;;) {
    if (::connect(socket.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
      ec = {};
      return ConnectState::Done;
    }
    if (errno == EINTR) continue;
    if (errno != EINPROGRESS) {
      ec = error_code(errno, asio::error::get_system_category());
      return ConnectState::Done;
    }
    return connectState(socket.native_handle(), ec);
  }
}

}  // namespace

awaitable<Connected<tcp::endpoint>> connectWithin(tcp::socket& socket, std::span<const tcp::endpoint> endpoints,
                                                  Clock::time_point deadline) {
  // The deadline closes whatever connect is under way; the loop then sees timedOut and stops.
  // `done` keeps a deadline that fired as the last connect completed away from the socket. The
  // timer is armed only once a connect has to be waited for.
  struct Deadline {
    explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool done = false;
    bool timedOut = false;
  };
  std::shared_ptr<Deadline> dl;
  auto timedOut = [&] { return dl ? dl->timedOut : Clock::now() >= deadline; };

  Connected<tcp::endpoint> out;
  out.error = asio::error::host_not_found;
  bool connected = false;
  for (const auto& ep : endpoints) {
    if (timedOut()) break;
    out.endpoint = ep;
    reopenFor(socket, ep, out.error);
    if (out.error) continue;
    ConnectState state = startConnect(socket, ep, out.error);
    while (state == ConnectState::Pending) {
      if (!dl) {
        dl = std::make_shared<Deadline>(socket.get_executor());
        dl->timer.expires_at(deadline);
        dl->timer.async_wait([dl = dl, &socket](const error_code& ec) {
          if (ec || dl->done) return;
          dl->timedOut = true;
          error_code ignored;
          socket.close(ignored);
        });
      }
      auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, nothrow);
      if (dl->timedOut) break;
      if (wec) {
        out.error = wec;
        break;
      }
      state = connectState(socket.native_handle(), out.error);
    }
    if (!out.error && !(dl && dl->timedOut)) {
      connected = true;
      break;
    }
  }
  if (dl) {
    dl->done = true;
    dl->timer.cancel();
  }
  out.timedOut = dl ? dl->timedOut : (!connected && Clock::now() >= deadline);
  if (!connected) {
    error_code ignored;
    socket.close(ignored);
  }
  co_return out;
}

Connected<udp::endpoint> connectUdp(udp::socket& socket, std::span<const udp::endpoint> endpoints) {
  Connected<udp::endpoint> out;
  out.error = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    out.endpoint = ep;
    reopenFor(socket, ep, out.error);
    if (!out.error) socket.connect(ep, out.error);
    if (!out.error) break;
  }
  return out;
}

template <class Endpoint>
std::string connectErrorText(std::string_view net, std::string_view addr, const Connected<Endpoint>& failed) {
  std::string out = "dial ";
  out.append(net).append(" ").append(addr);
  if (failed.timedOut) return out.append(": i/o timeout");
  return out.append(": connect: ").append(errorText(failed.error));
}

template std::string connectErrorText(std::string_view, std::string_view, const Connected<tcp::endpoint>&);
template std::string connectErrorText(std::string_view, std::string_view, const Connected<udp::endpoint>&);

template <class Protocol>
awaitable<Result<Dialed<Protocol>>> dialWithin(std::string host, std::uint16_t port, Clock::time_point deadline) {
  constexpr std::string_view net = std::is_same_v<Protocol, tcp> ? "tcp" : "udp";
  auto found = co_await lookupWithin<Protocol>(host, port, deadline);
  if (found.error) co_return Error("dial " + std::string(net) + ": " + found.error.message());
  typename Protocol::socket socket(co_await asio::this_coro::executor);
  Connected<typename Protocol::endpoint> connected;
  if constexpr (std::is_same_v<Protocol, tcp>) {
    connected = co_await connectWithin(socket, found.endpoints, deadline);
  } else {
    connected = connectUdp(socket, found.endpoints);
  }
  if (!connected) co_return Error(connectErrorText(net, joinHostPort(host, port), connected));
  co_return Dialed<Protocol>{std::move(socket), connected.endpoint};
}

template awaitable<Result<Dialed<tcp>>> dialWithin<tcp>(std::string, std::uint16_t, Clock::time_point);
template awaitable<Result<Dialed<udp>>> dialWithin<udp>(std::string, std::uint16_t, Clock::time_point);

}  // namespace ferry
