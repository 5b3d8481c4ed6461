#pragma once
// Resolve and connect under one deadline: the node's destination dial, the direct connect of the
// WebSocket dialer and the HTTP client (proxy_env's dialTcp), and client mode's UDP lookup.
//
// The resolver in Boost 1.81 ignores per-operation cancellation, and resolver.cancel() does not
// interrupt a lookup already running on its helper thread, so nothing here waits on the resolver
// past the deadline: the lookup's completion and the deadline wake one timer, and whichever
// comes first decides. A lookup that finishes after the caller gave up only touches state it
// shares with nobody else.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asio.hpp"
#include "platform/error.hpp"

namespace ferry {

template <class Endpoint>
struct Lookup {
  std::vector<Endpoint> endpoints;
  Error error;  // "lookup example.com: no such host"
  bool timedOut = false;
};

// The endpoints of host:port, before `deadline`. An IP literal is taken as it is (an IPv4-mapped
// IPv6 address as its IPv4 address); a name goes to the system resolver. A name no resolver
// should see (empty, which would name this machine, or holding a control byte, at which the
// lookup would stop) fails with "invalid domain name". Instantiated for tcp and udp.
template <class Protocol>
awaitable<Lookup<typename Protocol::endpoint>> lookupWithin(std::string host, std::uint16_t port,
                                                            std::chrono::steady_clock::time_point deadline);

template <class Endpoint>
struct Connected {
  error_code error;    // the last endpoint's failure
  bool timedOut = false;
  Endpoint endpoint;   // the one connected to, or the last one tried
  explicit operator bool() const { return !error && !timedOut; }
};

// Connects `socket` to each of `endpoints` in turn until one answers, before `deadline` (which
// closes the socket mid-connect). A failed dial leaves the socket closed.
awaitable<Connected<tcp::endpoint>> connectWithin(tcp::socket& socket, std::span<const tcp::endpoint> endpoints,
                                                  std::chrono::steady_clock::time_point deadline);
// UDP has no handshake: the first of `endpoints` the socket opens and connects to.
Connected<udp::endpoint> connectUdp(udp::socket& socket, std::span<const udp::endpoint> endpoints);

// "dial tcp example.com:80: i/o timeout" or "dial tcp example.com:80: connect: connection refused".
template <class Endpoint>
std::string connectErrorText(std::string_view net, std::string_view addr, const Connected<Endpoint>& failed);

// The whole dial: lookupWithin, then connectWithin (TCP) or connectUdp, all before `deadline`.
// Errors name the address asked for: "dial tcp: lookup example.com: no such host",
// "dial tcp example.com:80: i/o timeout", "dial udp [2001:db8::1]:53: connect: network is
// unreachable". Instantiated for tcp and udp.
template <class Protocol>
struct Dialed {
  typename Protocol::socket socket;
  typename Protocol::endpoint remote;  // the address the socket connected to
};
template <class Protocol>
awaitable<Result<Dialed<Protocol>>> dialWithin(std::string host, std::uint16_t port,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace ferry
