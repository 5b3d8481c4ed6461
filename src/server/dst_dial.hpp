#pragma once
// The destination dial and close of the TCP relay (platform/dial, platform/tcp_close), for the
// sessions that open destinations of their own: multiplexed sub-connections and long-lived UDP
// sessions. Same rules, time-outs and error texts as the relay's.
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/asio.hpp"
#include "platform/error.hpp"

namespace ferry {

struct DialedTcp {
  tcp::socket socket;
  tcp::endpoint remote;
};

struct DialedUdp {
  udp::socket socket;  // connected to remote
  udp::endpoint remote;
};

awaitable<Result<DialedTcp>> dialTcpDestination(std::string host, std::uint16_t port,
                                                std::chrono::milliseconds timeout, std::chrono::seconds peerTimeout);
awaitable<Result<DialedUdp>> dialUdpDestination(std::string host, std::uint16_t port,
                                                std::chrono::milliseconds timeout);

// FIN now; what the destination still sends is drained for up to `bound` on a task of its own,
// so the close never becomes a reset.
void closeTcpWithoutResetLater(tcp::socket s, std::chrono::milliseconds bound);

// An error's text as the relay logs it ("EOF", "connection refused").
std::string relayErrorText(const error_code& ec);

}  // namespace ferry
