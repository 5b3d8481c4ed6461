#pragma once
// Who a client is behind a front: the peer of the connection, unless that peer is a proxy the
// node trusts, whose forwarding headers then name the client. One rule for every use (the session
// records today; limits per client address are built on the same answer).
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace ferry {

// The proxies whose X-Forwarded-For and X-Real-IP are believed: loopback always, and the
// addresses or networks (address/bits) of a comma-separated list.
class TrustedProxies {
 public:
  static Result<TrustedProxies> parse(std::string_view list);
  bool contains(const boost::asio::ip::address& a) const;

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

// The client's address. A peer that is not trusted is the client, whatever its headers say.
// From a trusted peer: X-Forwarded-For read from its right end (each proxy appends the address it
// got the request from), the first hop that is not itself a trusted proxy; when every hop is
// trusted, the leftmost; without a usable X-Forwarded-For, X-Real-IP; without either, the peer.
// An IPv4 address mapped into IPv6 (a "::" listener) comes out as IPv4.
boost::asio::ip::address clientAddress(const boost::asio::ip::address& peer, std::string_view xForwardedFor,
                                       std::string_view xRealIp, const TrustedProxies& trusted);

}  // namespace ferry
