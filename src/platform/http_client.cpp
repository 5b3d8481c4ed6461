/*
 * Sends one HTTP request over a fresh connection and gives back either an answer or an error that
 * names the method and the redacted URL. httpRequest fixes the deadline, turns the URL into a
 * Target, then runs exchange on a new strand and waits for its Outcome. exchange dials, adds TLS
 * for https and hands the open stream to talk, which writes the request and reads the head, then
 * the body. Failures up to the head become the returned error; later ones travel in the response's
 * bodyError.
 */
#include "platform/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <optional>

#include "platform/net_text.hpp"
#include "platform/tls.hpp"

namespace ferry {
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for the underlying error of a request that ran out of time before its head was read,
// even if it was still dialling.
constexpr std::string_view kHeadTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr std::string_view kBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";


// Go names the operation by the method: "POST" -> "Post".
std::string opName(std::string_view method) {
  std::string out = asciiLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// What the exchange hands back across the strand hop (co_spawn needs a default-constructible
// value).
struct Outcome {
  // Set once the head has been read, even if the body then failed; httpRequest looks at `error`
  // and `timedOut` only when this is empty.
  std::optional<HttpResponse> response;
  Error error;
  bool timedOut = false;
};

Outcome failed(std::string text, bool timedOut = false) { return Outcome{std::nullopt, Error(std::move(text)), timedOut}; }

std::string readErrorText(const error_code& ec) {
  // A peer that closes early shows up differently over plain TCP, TLS and in the parser; these all
  // get one text.
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message ||
      ec == asio::ssl::error::stream_truncated) {
    return "unexpected EOF";
  }
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::uint16_t port = 0;
  std::string hostHeader;     // host[:port] as written in the URL
  std::string requestTarget;  // path and query, "/" when empty
  std::string absoluteUrl;    // for a forward proxy: the URL without user info or fragment
};

// Writes the request and reads the answer on an open stream (plain or TLS).
template <class Stream>
awaitable<Outcome> talk(Stream& stream, http::request<http::string_body>& req, std::size_t maxBody,
                        bool headOnly) {
  auto [wec, wn] = co_await http::async_write(stream, req, nothrow);
  if (wec) co_return failed("write: " + readErrorText(wec), wec == beast::error::timeout);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(1u << 20);
  parser.body_limit(boost::none);  // checked below, once the head is in
  // An answer to HEAD may declare a length but carries no body; without this the parser would wait
  // for bytes that never come.
  if (headOnly) parser.skip(true);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, nothrow);
  if (hec) co_return failed("reading answer: " + readErrorText(hec), hec == beast::error::timeout);

  HttpResponse res;
  const auto& head = parser.get();
  res.status = static_cast<int>(head.result_int());
  res.reason = std::string(head.reason());
  // Copied because the names and values are views into the parser, which ends with this coroutine.
  // Repeated headers stay separate entries, in order.
  for (const auto& f : head) res.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  const std::string tooLarge = "http: response body too large (limit " + std::to_string(maxBody) + " bytes)";
  // A declared length over the limit is refused without reading the body. With the limit set
  // during the head read, the parser would have failed there and the status and headers would be
  // lost.
  if (parser.content_length() && *parser.content_length() > maxBody) {
    res.bodyError = Error(tooLarge);
    co_return Outcome{std::move(res), {}};
  }
  if (!parser.is_done()) {
    // Still needed after the check above: a chunked body, or one that ends with the connection,
    // declares no length.
    parser.body_limit(maxBody);
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, nothrow);
    if (bec == http::error::body_limit) {
      res.bodyError = Error(tooLarge);
    } else if (bec == beast::error::timeout) {
      res.bodyError = Error(std::string(kBodyTimeout));
    } else if (bec) {
      res.bodyError = Error(readErrorText(bec));
    }
  }
  // Also reached after a failed read, so a partial body is kept beside bodyError.
  res.body = std::move(parser.get().body());
  co_return Outcome{std::move(res), {}};
}

awaitable<Outcome> exchange(HttpRequest request, HttpClientOptions options, Target target,
                            Clock::time_point deadline) {
  // This is the strand httpRequest spawned the coroutine on, so the stream's timer and its socket
  // operations cannot run at the same time.
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream tcp(ex);
  const bool tunnel = target.scheme == "https";
  auto dial = co_await dialTcp(tcp, target.scheme, target.host, target.port, options.proxy, deadline, tunnel);
  if (dial.error) co_return Outcome{std::nullopt, dial.error, dial.timedOut};

  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(dial.forwardProxy ? target.absoluteUrl : target.requestTarget);
  req.version(11);
  req.set(http::field::host, target.hostHeader);
  for (const auto& [name, value] : request.headers) {
    if (beast::iequals(name, "host") || beast::iequals(name, "content-length")) continue;
    // insert, unlike set, keeps headers that repeat a name.
    req.insert(name, value);
  }
  if (dial.forwardProxy && !dial.forwardProxy->authorization.empty()) {
    // set replaces a Proxy-Authorization the caller may have put among the headers.
    req.set(http::field::proxy_authorization, dial.forwardProxy->authorization);
  }
  const std::string method = asciiLower(request.method);
  if (!request.body.empty() || method == "post" || method == "put" || method == "patch") {
    // Must come before the body is moved out below, while its size is still known.
    req.content_length(request.body.size());
  }
  req.body() = std::move(request.body);
  const bool headOnly = method == "head";

  if (!tunnel) co_return co_await talk(tcp, req, options.maxBodyBytes, headOnly);

  // Takes over the connected socket; `tcp` must not be used from here on.
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), clientTlsContext());
  if (auto err = prepareTlsClient(tls.native_handle(), target.host)) co_return Outcome{std::nullopt, err};
  auto [hsec] = co_await tls.async_handshake(ssl::stream_base::client, nothrow);
  if (hsec) {
    co_return failed(tlsHandshakeError(tls.native_handle(), hsec), hsec == beast::error::timeout);
  }
  co_return co_await talk(tls, req, options.maxBodyBytes, headOnly);
}

}  // namespace

// The view points into `headers`, so it is good only while this response lives and its headers are
// unchanged.
std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return {};
}

std::string redactUrl(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const auto authStart = schemeEnd + 3;
  auto authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  const auto at = url.substr(authStart, authEnd - authStart).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authStart));
  out.append(url.substr(authStart + at + 1));
  return out;
}

awaitable<Result<HttpResponse>> httpRequest(HttpRequest request, HttpClientOptions options) {
  const auto deadline = Clock::now() + options.timeout;
  const std::string shownUrl = redactUrl(request.url);
  const std::string prefix = opName(request.method) + " \"" + shownUrl + "\": ";

  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) co_return Error("parse \"" + shownUrl + "\": invalid URL");
  // The parsed URL is a view into request.url, so its parts are copied into Target before the
  // request is moved away.
  const auto& u = *parsed;
  Target target;
  target.scheme = asciiLower(u.scheme());
  if (target.scheme != "http" && target.scheme != "https") {
    co_return Error(prefix + "unsupported protocol scheme \"" + std::string(u.scheme()) + "\"");
  }
  target.host = u.host_address();
  if (target.host.empty()) co_return Error(prefix + "http: no Host in request URL");
  if (u.has_port() && !u.port().empty()) {
    target.port = urlPortNumber(u.port());
    // Zero marks a port that cannot be used; an empty one, as in "host:", takes the scheme's
    // default instead.
    if (target.port == 0) co_return Error(prefix + "dial tcp: address " + std::string(u.port()) + ": invalid port");
  } else {
    target.port = target.scheme == "https" ? 443 : 80;
  }
  target.hostHeader = std::string(u.encoded_host_and_port());
  target.requestTarget = std::string(u.encoded_target());
  // A URL with a query but no path gives "?q=1", which becomes "/?q=1".
  if (target.requestTarget.empty() || target.requestTarget[0] != '/') target.requestTarget.insert(0, "/");
  target.absoluteUrl = target.scheme + "://" + target.hostHeader + target.requestTarget;

  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto task = exchange(std::move(request), std::move(options), std::move(target), deadline);
  Outcome outcome = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  // An answer wins even if the deadline has passed since; a body cut short is told by its
  // bodyError.
  if (outcome.response) co_return std::move(*outcome.response);
  // The clock is checked too, since an expired budget can surface as some other error.
  if (outcome.timedOut || Clock::now() >= deadline) co_return Error(prefix + std::string(kHeadTimeout));
  co_return Error::wrap(prefix + outcome.error.message(), outcome.error);
}

}  // namespace ferry
