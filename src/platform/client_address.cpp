#include "platform/client_address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

namespace ferry {
namespace asio_ip = boost::asio::ip;
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

asio_ip::address unmapped(const asio_ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio_ip::make_address_v4(asio_ip::v4_mapped, a.to_v6());
  return a;
}

// One hop as a proxy writes it: an address, an IPv6 one possibly in brackets, either possibly
// with a port ("203.0.113.7:51234", "[2001:db8::1]:443").
std::optional<asio_ip::address> hopAddress(std::string_view text) {
  text = trim(text);
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    text = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    text = text.substr(0, text.find(':'));
  }
  boost::system::error_code ec;
  const asio_ip::address a = asio_ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return unmapped(a);
}

}  // namespace

Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string piece(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (piece.empty()) continue;
    const auto slash = piece.find('/');
    boost::system::error_code ec;
    const asio_ip::address a = asio_ip::make_address(piece.substr(0, slash), ec);
    if (ec) return Error(fmt::format("\"{}\" is not an IP address or network", piece));
    int bits = a.is_v4() ? 32 : 128;
    if (slash != std::string::npos) {
      const std::string b = piece.substr(slash + 1);
      if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos || std::stoi(b) > bits) {
        return Error(fmt::format("\"{}\" is not an IP address or network", piece));
      }
      bits = std::stoi(b);
    }
    if (a.is_v4()) {
      out.v4_.push_back(asio_ip::make_network_v4(a.to_v4(), static_cast<unsigned short>(bits)).canonical());
    } else {
      out.v6_.push_back(asio_ip::make_network_v6(a.to_v6(), static_cast<unsigned short>(bits)).canonical());
    }
  }
  return out;
}

bool TrustedProxies::contains(const asio_ip::address& given) const {
  const asio_ip::address a = unmapped(given);
  if (a.is_loopback()) return true;
  if (a.is_v4()) {
    for (const auto& n : v4_) {
      if (asio_ip::make_network_v4(a.to_v4(), n.prefix_length()).canonical() == n) return true;
    }
    return false;
  }
  for (const auto& n : v6_) {
    if (asio_ip::make_network_v6(a.to_v6(), n.prefix_length()).canonical() == n) return true;
  }
  return false;
}

asio_ip::address clientAddress(const asio_ip::address& peer, std::string_view xForwardedFor, std::string_view xRealIp,
                               const TrustedProxies& trusted) {
  const asio_ip::address from = unmapped(peer);
  if (!trusted.contains(from)) return from;
  std::optional<asio_ip::address> leftmost;
  bool usable = !trim(xForwardedFor).empty();
  for (std::string_view rest = xForwardedFor; usable && !rest.empty();) {
    const auto comma = rest.rfind(',');
    const std::string_view hop = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    const std::optional<asio_ip::address> a = hopAddress(hop);
    if (!a) {
      usable = false;  // a hop no proxy would write: the header is not to be believed past here
      break;
    }
    if (!trusted.contains(*a)) return *a;
    leftmost = a;
  }
  if (usable && leftmost) return *leftmost;
  if (auto real = hopAddress(xRealIp)) return *real;
  return from;
}

}  // namespace ferry
