#pragma once
// Proxy selection from the standard environment variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY,
// upper case before lower case), following the rules of Go's net/http, and the outbound TCP
// dial that honours it: direct, or through an http:// proxy with CONNECT.
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/asio.hpp"
#include "platform/error.hpp"
#include "platform/net_text.hpp"  // joinHostPort, urlPortNumber

namespace ferry {

// A proxy chosen for one request.
struct ProxyTarget {
  std::string scheme;         // "http", "https" or "socks5"; only "http" can be dialled
  std::string host;           // name or IP (no brackets)
  std::uint16_t port = 0;     // default 80 / 443 / 1080 by scheme
  std::string authorization;  // "Basic ..." when the proxy URL has user info, else empty

  // host:port, an IPv6 host in brackets.
  std::string address() const;
};

// Parsed proxy settings; cheap to copy (the parsed rules are shared and immutable).
class ProxyConfig {
 public:
  // No proxy for anything.
  ProxyConfig();
  // Explicit values, in the format of the environment variables. A proxy URL without a scheme
  // means http://; a proxy value that does not parse is ignored.
  ProxyConfig(std::string_view httpProxy, std::string_view httpsProxy, std::string_view noProxy);
  // HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy: the upper-case name
  // wins unless it is empty.
  static ProxyConfig fromEnvironment();

  // The proxy for a request of `scheme` to host:port: https and wss use the HTTPS proxy, http
  // and ws the HTTP proxy, any other scheme none. "localhost", loopback IPs and hosts NO_PROXY
  // names are never proxied.
  std::optional<ProxyTarget> proxyFor(std::string_view scheme, std::string_view host,
                                      std::uint16_t port) const;

 private:
  struct Rules;
  std::shared_ptr<const Rules> rules_;
};

struct DialResult {
  DialResult() = default;
  explicit DialResult(Error e, bool deadline = false) : error(std::move(e)), timedOut(deadline) {}

  Error error;
  bool timedOut = false;  // the failure was the deadline
  // Set when the stream reached a proxy that is to be sent the request itself (tunnel=false).
  std::optional<ProxyTarget> forwardProxy;
};

// Connects `stream` (closed, made with the executor the calling coroutine runs on) to
// host:port for a request of `scheme`, through the proxy `proxies` picks for it, within
// `deadline`: name resolution, connect and the proxy's CONNECT exchange. With tunnel=false a
// proxy is only connected to (plain HTTP requests go to it in absolute form, as Go's client
// sends them) and named in the result. Leaves the stream's expiry at `deadline` for the
// caller's further steps, and turns TCP_NODELAY on. Error texts read like
// "dial tcp 127.0.0.1:1: connect: connection refused"; through a proxy they start with
// "proxyconnect tcp: ".
awaitable<DialResult> dialTcp(beast::tcp_stream& stream, std::string scheme, std::string host,
                              std::uint16_t port, ProxyConfig proxies,
                              std::chrono::steady_clock::time_point deadline, bool tunnel = true);

}  // namespace ferry
