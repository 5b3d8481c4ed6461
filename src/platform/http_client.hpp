#pragma once
// One HTTP/1.1 request over http or https, bounded by one total time budget.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/asio.hpp"
#include "platform/error.hpp"
#include "platform/proxy_env.hpp"

namespace ferry {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order after Host. Host and Content-Length given here are ignored: the client
  // writes them from the URL and the body.
  HttpHeaders headers{};
  // Sent with a declared Content-Length (also 0 for POST, PUT and PATCH).
  std::string body{};
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string body;  // what arrived; incomplete when bodyError is set
  // The body could not be read whole within the budget or the size limit.
  Error bodyError;

  // The first value of a header (names compare case-insensitively); empty when absent.
  std::string_view header(std::string_view name) const;
};

struct HttpClientOptions {
  // Covers resolve, connect, proxy, TLS, sending, the answer's head and its body.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
  std::size_t maxBodyBytes = 16u << 20;
  ProxyConfig proxy = ProxyConfig::fromEnvironment();
};

// Makes one request. The error covers everything up to and including the answer's head; it
// reads like Go's client errors (`Post "https://host/path": dial tcp ...`), names the URL
// without any user info and never holds header values. The exchange runs on a strand of its
// own made from the calling coroutine's executor; the connection is closed afterwards. No
// redirects are followed; https certificates are checked against the system trust store
// and the URL's host.
awaitable<Result<HttpResponse>> httpRequest(HttpRequest request, HttpClientOptions options = {});

// The URL with any user info taken out, for messages.
std::string redactUrl(std::string_view url);

}  // namespace ferry
