#include "platform/proxy_env.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "platform/base64url.hpp"
#include "platform/dial.hpp"
#include "platform/net_text.hpp"

namespace ferry {
namespace http = beast::http;

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// An IP with IPv4-mapped IPv6 folded to IPv4, as Go compares them.
std::optional<asio::ip::address> parseIp(std::string_view text) {
  error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

struct Cidr {
  asio::ip::address network;
  unsigned prefix = 0;

  bool contains(const asio::ip::address& ip) const {
    if (ip.is_v4() != network.is_v4()) return false;
    auto bytesOf = [](const asio::ip::address& a) {
      std::array<unsigned char, 16> b{};
      if (a.is_v4()) {
        const auto v4 = a.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), b.begin());
      } else {
        b = a.to_v6().to_bytes();
      }
      return b;
    };
    const auto x = bytesOf(ip), n = bytesOf(network);
    unsigned bits = prefix;
    for (std::size_t i = 0; bits > 0; ++i) {
      const unsigned take = bits >= 8 ? 8 : bits;
      const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
      if ((x[i] & mask) != (n[i] & mask)) return false;
      bits -= take;
    }
    return true;
  }
};

std::optional<Cidr> parseCidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  error_code ec;
  const auto addr = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  const auto bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > (addr.is_v4() ? 32u : 128u)) return std::nullopt;
  return Cidr{addr, n};
}

std::optional<ProxyTarget> parseProxy(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto accepted = [](const boost::urls::url_view& u) {
    const auto s = asciiLower(u.scheme());
    return s == "http" || s == "https" || s == "socks5";
  };
  boost::urls::url_view u;
  auto parsed = boost::urls::parse_uri(value);
  const std::string withScheme = "http://" + std::string(value);
  if (parsed && accepted(*parsed)) {
    u = *parsed;
  } else {
    // Go's rule: a value that is not a URL with a known proxy scheme is tried as host[:port].
    auto retry = boost::urls::parse_uri(withScheme);
    if (!retry) return std::nullopt;
    u = *retry;
  }
  ProxyTarget t;
  t.scheme = asciiLower(u.scheme());
  t.host = u.host_address();
  if (t.host.empty()) return std::nullopt;
  if (u.has_port() && !u.port().empty()) {
    t.port = u.port_number();
    if (t.port == 0) return std::nullopt;
  } else {
    t.port = t.scheme == "https" ? 443 : t.scheme == "socks5" ? 1080 : 80;
  }
  if (u.has_userinfo()) t.authorization = "Basic " + base64Std(u.user() + ":" + u.password());
  return t;
}

std::string getEnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

// A proxy exchange's error: Go's text, a timeout as "i/o timeout".
std::string errText(const error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "i/o timeout";
  return errorText(ec);
}

awaitable<DialResult> connectDirect(beast::tcp_stream& stream, std::string host, std::uint16_t port,
                                    std::chrono::steady_clock::time_point deadline) {
  auto found = co_await lookupWithin<tcp>(host, port, deadline);
  if (found.error) co_return DialResult{Error("dial tcp: " + found.error.message()), found.timedOut};
  auto connected = co_await connectWithin(stream.socket(), found.endpoints, deadline);
  if (!connected) {
    co_return DialResult{Error(connectErrorText("tcp", endpointText(connected.endpoint), connected)),
                         connected.timedOut};
  }
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  stream.expires_at(deadline);
  co_return DialResult{};
}

}  // namespace

std::string ProxyTarget::address() const { return joinHostPort(host, port); }

struct ProxyConfig::Rules {
  struct IpMatch {
    asio::ip::address ip;
    std::string port;
  };
  struct DomainMatch {
    std::string host;  // with a leading "."
    std::string port;
    bool matchHost;    // the entry had no leading "." and also names the host itself
  };
  std::optional<ProxyTarget> httpProxy;
  std::optional<ProxyTarget> httpsProxy;
  bool matchAll = false;
  std::vector<Cidr> cidrs;
  std::vector<IpMatch> ips;
  std::vector<DomainMatch> domains;

  void parseNoProxy(std::string_view list);
  bool bypass(std::string_view host, std::uint16_t port) const;
};

void ProxyConfig::Rules::parseNoProxy(std::string_view list) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry = asciiLower(trimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      matchAll = true;
      return;
    }
    if (auto cidr = parseCidr(entry)) {
      cidrs.push_back(*cidr);
      continue;
    }
    std::string_view host = entry, port;
    if (auto parts = splitHostPort(entry)) {
      if (parts->host.empty()) continue;
      host = parts->host;
      port = parts->port;
    }
    if (auto ip = parseIp(host)) {
      ips.push_back({*ip, std::string(port)});
      continue;
    }
    if (host.empty()) continue;
    // "example.com" also matches its subdomains; ".example.com" and "*.example.com" only them.
    if (host.starts_with("*.")) host.remove_prefix(1);
    const bool matchHost = host.front() != '.';
    std::string dotted = matchHost ? "." + std::string(host) : std::string(host);
    domains.push_back({std::move(dotted), std::string(port), matchHost});
  }
}

bool ProxyConfig::Rules::bypass(std::string_view rawHost, std::uint16_t port) const {
  if (rawHost.empty()) return false;
  const std::string host = asciiLower(rawHost);
  if (host == "localhost") return true;
  const auto ip = parseIp(host);
  if (ip && ip->is_loopback()) return true;
  if (matchAll) return true;
  const std::string portText = std::to_string(port);
  if (ip) {
    for (const auto& c : cidrs) {
      if (c.contains(*ip)) return true;
    }
    for (const auto& m : ips) {
      if (m.ip == *ip && (m.port.empty() || m.port == portText)) return true;
    }
  }
  for (const auto& d : domains) {
    const bool hit = host.ends_with(d.host) || (d.matchHost && host == std::string_view(d.host).substr(1));
    if (hit && (d.port.empty() || d.port == portText)) return true;
  }
  return false;
}

ProxyConfig::ProxyConfig() : rules_(std::make_shared<const Rules>()) {}

ProxyConfig::ProxyConfig(std::string_view httpProxy, std::string_view httpsProxy,
                         std::string_view noProxy) {
  auto rules = std::make_shared<Rules>();
  rules->httpProxy = parseProxy(httpProxy);
  rules->httpsProxy = parseProxy(httpsProxy);
  rules->parseNoProxy(noProxy);
  rules_ = std::move(rules);
}

ProxyConfig ProxyConfig::fromEnvironment() {
  return ProxyConfig(getEnvAny("HTTP_PROXY", "http_proxy"), getEnvAny("HTTPS_PROXY", "https_proxy"),
                     getEnvAny("NO_PROXY", "no_proxy"));
}

std::optional<ProxyTarget> ProxyConfig::proxyFor(std::string_view scheme, std::string_view host,
                                                 std::uint16_t port) const {
  const std::string s = asciiLower(scheme);
  const std::optional<ProxyTarget>* proxy = nullptr;
  if (s == "https" || s == "wss") {
    proxy = &rules_->httpsProxy;
  } else if (s == "http" || s == "ws") {
    proxy = &rules_->httpProxy;
  } else {
    return std::nullopt;
  }
  if (!*proxy || rules_->bypass(host, port)) return std::nullopt;
  return *proxy;
}

awaitable<DialResult> dialTcp(beast::tcp_stream& stream, std::string scheme, std::string host,
                              std::uint16_t port, ProxyConfig proxies,
                              std::chrono::steady_clock::time_point deadline, bool tunnel) {
  const auto proxy = proxies.proxyFor(scheme, host, port);
  if (!proxy) co_return co_await connectDirect(stream, host, port, deadline);

  if (proxy->scheme != "http") {
    co_return DialResult{Error("proxyconnect tcp: unsupported proxy scheme \"" + proxy->scheme + "\"")};
  }
  auto reached = co_await connectDirect(stream, proxy->host, proxy->port, deadline);
  if (reached.error) {
    co_return DialResult{Error::wrap("proxyconnect tcp: " + reached.error.message(), reached.error),
                         reached.timedOut};
  }
  if (!tunnel) {
    reached.forwardProxy = proxy;
    co_return reached;
  }

  const std::string target = joinHostPort(host, port);
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
  auto [wec, wn] = co_await http::async_write(stream, req, nothrow);
  if (wec) {
    co_return DialResult{Error("proxyconnect tcp: " + errText(wec)), wec == beast::error::timeout};
  }
  // The tunnel is silent until we speak, so nothing may follow the answer's head; a small
  // buffer keeps a misbehaving proxy from making us read far.
  beast::flat_buffer buffer(8192);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body, whatever its fields say
  auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, nothrow);
  if (rec) {
    co_return DialResult{Error("proxyconnect tcp: reading CONNECT answer: " + errText(rec)),
                         rec == beast::error::timeout};
  }
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    co_return DialResult{Error("proxyconnect tcp: proxy refused CONNECT " + target + ": " +
                               std::to_string(res.result_int()) + " " + std::string(res.reason()))};
  }
  if (buffer.size() != 0) {
    co_return DialResult{Error("proxyconnect tcp: proxy sent data after its CONNECT answer")};
  }
  co_return DialResult{};
}

}  // namespace ferry
