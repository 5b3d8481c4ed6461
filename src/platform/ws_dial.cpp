/*
 * Opens client WebSockets and carries their reads, writes and closes. A dial validates the URL and
 * splits it into an endpoint, connects TCP, then takes the plain or the TLS route to an upgraded
 * stream. That stream sits in a variant behind a shared pointer, and later calls pick whichever
 * alternative it holds. Failures of the opening travel as error values through each stage, so a
 * handle is made only from a finished stream.
 */
#include "platform/ws_dial.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/url/parse.hpp>

#include "platform/net_text.hpp"
#include "platform/ws_dial_stream.hpp"

namespace ferry {
using Clock = std::chrono::steady_clock;

namespace wsdial {

std::string handshakeError(const error_code& ec, const websocket::response_type& res) {
  if (ec == beast::error::timeout) return "websocket handshake: i/o timeout";
  // A refusal from the server says more than Beast's error code, so its status comes before ec: a
  // 403 answer reads "websocket: bad handshake (HTTP 403 Forbidden)".
  if (res.result_int() != 0 && res.result_int() != 101) {
    return "websocket: bad handshake (HTTP " + std::to_string(res.result_int()) + " " +
           std::string(res.reason()) + ")";
  }
  if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return "websocket handshake: unexpected EOF";
  }
  return "websocket handshake: " + ec.message();
}

}  // namespace wsdial

namespace {
using wsdial::Opened;

// Shared by the URL refusals made before dialling, except a bad port, which has a text of its own.
constexpr std::string_view kMalformed = "malformed ws or wss URL";

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string hostHeader;  // host[:port] as written
  std::string target;      // path and query
};

// Only dialTcp takes the deadline. The TLS handshake and the upgrade get none of their own: they
// run under whatever expiry stands on the tcp stream, which upgrade() lifts once it has succeeded.
awaitable<Opened> open(Endpoint ep, ProxyConfig proxy, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream tcp(ex);
  const std::string scheme = ep.tls ? "wss" : "ws";
  auto dial = co_await dialTcp(tcp, scheme, ep.host, ep.port, std::move(proxy), deadline);
  if (dial.error) co_return Opened{nullptr, dial.error};

  if (ep.tls) {
    auto tls = wsdial::openTls(std::move(tcp), ep.host, ep.hostHeader, ep.target);
    Opened opened = co_await std::move(tls);
    co_return opened;
  }
  auto stream = std::make_shared<WsClientConn::Stream>(std::in_place_type<PlainWs>, BufferedTcp(std::move(tcp)));
  // Refers into the heap object that `stream` owns, so it stays valid across the awaits and when
  // the pointer is moved out at the end.
  auto& ws = std::get<PlainWs>(stream->ws);
  auto err = co_await wsdial::upgrade(ws, ep.hostHeader, ep.target);
  if (err) co_return Opened{nullptr, err};
  // The callback is stored inside ws and takes the stream as a weak pointer; a shared one would
  // form a cycle, and dropping the last handle would no longer close the connection.
  wsdial::boundCloseWait(ws, stream);
  co_return Opened{std::move(stream), {}};
}

}  // namespace

bool WsClientConn::overTls() const { return std::holds_alternative<TlsWs>(stream_->ws); }

// The two stream types meet only here: each call hands over to the operation compiled for
// that type (the TLS ones in ws_dial_tls.cpp), without a coroutine frame of its own.
awaitable<std::tuple<error_code, std::size_t, bool>> WsClientConn::readMessage(beast::flat_buffer& buffer) {
  if (auto* plain = std::get_if<PlainWs>(&stream_->ws)) return wsdial::readOn(*plain, buffer);
  return wsdial::readOn(std::get<TlsWs>(stream_->ws), buffer);
}

awaitable<std::tuple<error_code, std::size_t>> WsClientConn::writeBinary(std::span<const asio::const_buffer> buffers) {
  if (auto* plain = std::get_if<PlainWs>(&stream_->ws)) return wsdial::writeOn(*plain, buffers);
  return wsdial::writeOn(std::get<TlsWs>(stream_->ws), buffers);
}

awaitable<std::tuple<error_code, std::size_t>> WsClientConn::writeBinary(asio::const_buffer buffer) {
  // The frame of this call keeps `buffer` alive for the gather write of one.
  std::span<const asio::const_buffer> one(&buffer, 1);
  auto result = co_await writeBinary(one);
  co_return result;
}

bool WsClientConn::onReadWait(std::function<void()> hook) {
  auto* plain = std::get_if<PlainWs>(&stream_->ws);
  if (!plain) return false;
  plain->next_layer().onWait(std::move(hook));
  return true;
}

// Goes to the socket beneath the WebSocket and TLS layers, so no TLS shutdown is sent either. The
// stream object itself stays, since pending operations still refer to it. A handle without a
// connection reports success.
error_code WsClientConn::closeNow() {
  error_code ec;
  if (!stream_) return ec;
  if (auto* plain = std::get_if<PlainWs>(&stream_->ws)) {
    beast::get_lowest_layer(*plain).socket().close(ec);
  } else {
    beast::get_lowest_layer(std::get<TlsWs>(stream_->ws)).socket().close(ec);
  }
  return ec;
}

awaitable<Result<WsClientConn>> dialWebSocket(std::string url, WsDialOptions options) {
  // Fixed before any work, so every later stage draws on the same allowance.
  const auto deadline = Clock::now() + options.timeout;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Error(std::string(kMalformed));
  const auto& u = *parsed;
  Endpoint ep;
  const std::string scheme = asciiLower(u.scheme());
  if (scheme != "ws" && scheme != "wss") co_return Error(std::string(kMalformed));
  // User name and password have no place in a WebSocket URL.
  if (u.has_userinfo()) co_return Error(std::string(kMalformed));
  ep.tls = scheme == "wss";
  ep.host = u.host_address();
  if (ep.host.empty()) co_return Error(std::string(kMalformed));
  if (u.has_port() && !u.port().empty()) {
    ep.port = urlPortNumber(u.port());
    if (ep.port == 0) co_return Error("dial tcp: address " + std::string(u.port()) + ": invalid port");
  } else {
    ep.port = ep.tls ? 443 : 80;
  }
  ep.hostHeader = std::string(u.encoded_host_and_port());
  ep.target = std::string(u.encoded_target());
  // A request target must begin with a slash: an empty one becomes "/", and "?a=1" becomes
  // "/?a=1".
  if (ep.target.empty() || ep.target[0] != '/') ep.target.insert(0, "/");

  auto ex = co_await asio::this_coro::executor;
  Opened opened = co_await open(std::move(ep), std::move(options.proxy), deadline);
  if (opened.error) co_return opened.error;
  co_return WsClientConn(std::move(opened.stream), ex);
}

}  // namespace ferry
