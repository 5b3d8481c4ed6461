// CONNECT: one tunnel per request and a copy in each direction until either side ends.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <memory>

#include "global/logger.hpp"
#include "server/socks5/socks5.hpp"
#include "server/socks5/target_ws.hpp"

namespace ferry {
namespace {

constexpr std::size_t kCopyBufferSize = 32768;
constexpr std::array<std::uint8_t, 10> kHostUnreachable{5, 4, 0, 1, 0, 0, 0, 0, 0, 0};

// Shared by the two copies of one relay (both run on the connection's one-thread context). The first copy
// to end stops the other: the tunnel is closed and the client's pending operations cancelled.
struct RelayState {
  tcp::socket& client;
  targetWs& tunnel;
  bool ended = false;
  error_code first;

  void end(const error_code& ec) {
    if (ended) return;
    ended = true;
    first = ec;
    tunnel.close();
    error_code ignored;
    client.cancel(ignored);
  }
};

awaitable<void> clientToTunnel(RelayState& st) {
  auto buf = std::make_unique<std::uint8_t[]>(kCopyBufferSize);
  // An operation that completed just before the other copy ended was not cancelled: look at
  // `ended` before starting the next one.
  while (!st.ended) {
    auto [rec, n] = co_await st.client.async_read_some(asio::buffer(buf.get(), kCopyBufferSize), nothrow);
    if (rec) {
      st.end(rec == asio::error::eof ? error_code{} : rec);
      co_return;
    }
    std::span<const std::uint8_t> chunk(buf.get(), n);
    auto [wec, written] = co_await st.tunnel.write(chunk);
    (void)written;
    if (wec) {
      st.end(wec);
      co_return;
    }
  }
}

awaitable<void> tunnelToClient(RelayState& st) {
  while (!st.ended) {
    auto [rec, view] = co_await st.tunnel.readView(kCopyBufferSize);
    if (rec) {
      st.end(isTunnelEndOfStream(rec) ? error_code{} : rec);
      co_return;
    }
    if (view.empty()) continue;
    auto [wec, n] = co_await asio::async_write(st.client, asio::buffer(view.data(), view.size()), nothrow);
    (void)n;
    if (wec) {
      st.end(wec);
      co_return;
    }
  }
}

}  // namespace

awaitable<Error> handleTCPRelay(tcp::socket& client, socks5Request request, ClientSettingsPtr settings) {
  const auto& logger = log::defaultLogger();
  auto opened = co_await makeTargetWs(settings->wsURL, settings->vlessUUID, request, {}, settings);
  if (!opened) {
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(kHostUnreachable), nothrow);
    (void)ec;
    (void)n;
    co_return Error(fmt::format("failed to connect to target {}:{} {}", request.address, request.port,
                                opened.error()));
  }
  targetWs& tunnel = *opened;

  // The bound address is always 0.0.0.0 and the bound port echoes the requested one.
  const std::array<std::uint8_t, 10> reply{5, 0, 0, 1, 0, 0, 0, 0,
                                           static_cast<std::uint8_t>(request.port >> 8),
                                           static_cast<std::uint8_t>(request.port & 0xff)};
  logger.debug(fmt::format("Using fallback IPv4 address for domain: {}", request.address));
  logger.debug(fmt::format("Response port: {}", request.port));
  auto [wec, wn] = co_await asio::async_write(client, asio::buffer(reply), nothrow);
  (void)wn;
  if (wec) {
    tunnel.close();
    co_return Error(fmt::format("failed to write success response: {}", wec.message()));
  }
  error_code pec;
  auto peer = client.remote_endpoint(pec);
  logger.info(fmt::format("TCP relay established between {} and {}",
                          pec ? std::string("unknown") : endpointText(peer), request.address));

  RelayState st{client, tunnel, false, {}};
  auto up = clientToTunnel(st);
  auto down = tunnelToClient(st);
  using namespace asio::experimental::awaitable_operators;
  co_await (std::move(up) && std::move(down));
  if (st.first) logger.debug(fmt::format("TCP relay error: {}", st.first.message()));
  tunnel.close();
  co_return Error{};
}

}  // namespace ferry
