#include "server/dst_dial.hpp"

#include "global/logger.hpp"
#include "platform/dial.hpp"
#include "platform/log_if_thrown.hpp"
#include "platform/net_text.hpp"
#include "platform/tcp_close.hpp"
#include "platform/tcp_options.hpp"

namespace ferry {

namespace {

Error destinationError(const Error& e) { return Error::wrap("connecting to destination: " + e.message(), e); }

}  // namespace

awaitable<Result<DialedTcp>> dialTcpDestination(std::string host, std::uint16_t port,
                                                std::chrono::milliseconds timeout, std::chrono::seconds peerTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Result<Dialed<tcp>> d = co_await dialWithin<tcp>(std::move(host), port, deadline);
  if (!d) co_return destinationError(d.error());
  error_code ignored;
  d->socket.set_option(tcp::no_delay(true), ignored);
  setPeerTimeout(d->socket.native_handle(), peerTimeout);
  co_return DialedTcp{std::move(d->socket), d->remote};
}

awaitable<Result<DialedUdp>> dialUdpDestination(std::string host, std::uint16_t port,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Result<Dialed<udp>> d = co_await dialWithin<udp>(std::move(host), port, deadline);
  if (!d) co_return destinationError(d.error());
  co_return DialedUdp{std::move(d->socket), d->remote};
}

void closeTcpWithoutResetLater(tcp::socket s, std::chrono::milliseconds bound) {
  closeWithoutResetLater(std::move(s), bound,
                         logIfThrown("close ended by exception:", [](std::string_view t) { FERRY_LOG(t); }));
}

std::string relayErrorText(const error_code& ec) { return errorText(ec); }

}  // namespace ferry
