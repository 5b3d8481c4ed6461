#include "platform/ws_dial.hpp"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <variant>

#include "platform/tls.hpp"

namespace ferry {
using Clock = std::chrono::steady_clock;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct WsClientConn::Stream {
  template <class Ws, class... Args>
  explicit Stream(std::in_place_type_t<Ws> type, Args&&... args) : ws(type, std::forward<Args>(args)...) {}
  std::variant<PlainWs, TlsWs> ws;
};

namespace {

constexpr std::string_view kMalformed = "malformed ws or wss URL";

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string hostHeader;  // host[:port] as written
  std::string target;      // path and query
};

// Handed back across the strand hop (co_spawn needs a default-constructible value).
struct Opened {
  std::shared_ptr<WsClientConn::Stream> stream;
  Error error;
};

// Settings every tunnel gets before its handshake.
template <class Ws>
void configure(Ws& ws) {
  // The upgrade request carries no User-Agent, whatever Beast version puts one in.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  ws.set_option(pmd);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.read_message_max(0);  // no limit
  ws.auto_fragment(false);
  ws.binary(true);
}

std::string handshakeError(const error_code& ec, const websocket::response_type& res) {
  if (ec == beast::error::timeout) return "websocket handshake: i/o timeout";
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

template <class Ws>
awaitable<Error> upgrade(Ws& ws, std::string hostHeader, std::string target) {
  configure(ws);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, hostHeader, target, nothrow);
  if (ec) co_return Error(handshakeError(ec, res));
  beast::get_lowest_layer(ws).expires_never();
  co_return Error{};
}

// After a close from the node has been answered, Beast waits for the node to drop the TCP
// connection (RFC 6455 has the server do so) with no bound: a node that waits for the client
// instead would hold the tunnel for ever. The wait gets a bound: past it the client drops the
// connection itself.
constexpr std::chrono::seconds kCloseWait{1};

template <class Ws>
void boundCloseWait(Ws& ws, std::weak_ptr<WsClientConn::Stream> weak) {
  ws.control_callback([&ws, weak](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    auto timer = std::make_shared<asio::steady_timer>(ws.get_executor(), kCloseWait);
    timer->async_wait([timer, weak](const error_code& ec) {
      if (ec) return;
      if (auto stream = weak.lock()) WsClientConn(stream, {}).closeNow();
    });
  });
}

awaitable<Opened> open(Endpoint ep, ProxyConfig proxy, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream tcp(ex);
  const std::string scheme = ep.tls ? "wss" : "ws";
  auto dial = co_await dialTcp(tcp, scheme, ep.host, ep.port, std::move(proxy), deadline);
  if (dial.error) co_return Opened{nullptr, dial.error};

  std::shared_ptr<WsClientConn::Stream> stream;
  if (!ep.tls) {
    stream = std::make_shared<WsClientConn::Stream>(std::in_place_type<PlainWs>, std::move(tcp));
    auto& ws = std::get<PlainWs>(stream->ws);
    auto err = co_await upgrade(ws, ep.hostHeader, ep.target);
    if (err) co_return Opened{nullptr, err};
    boundCloseWait(ws, stream);
    co_return Opened{std::move(stream), {}};
  }

  stream = std::make_shared<WsClientConn::Stream>(std::in_place_type<TlsWs>, std::move(tcp), clientTlsContext());
  auto& ws = std::get<TlsWs>(stream->ws);
  auto& tls = ws.next_layer();
  if (auto err = prepareTlsClient(tls.native_handle(), ep.host)) co_return Opened{nullptr, err};
  auto [hsec] = co_await tls.async_handshake(ssl::stream_base::client, nothrow);
  if (hsec) co_return Opened{nullptr, Error(tlsHandshakeError(tls.native_handle(), hsec))};
  auto err = co_await upgrade(ws, ep.hostHeader, ep.target);
  if (err) co_return Opened{nullptr, err};
  boundCloseWait(ws, stream);
  co_return Opened{std::move(stream), {}};
}

}  // namespace

bool WsClientConn::isTls() const { return std::holds_alternative<TlsWs>(stream_->ws); }

awaitable<std::tuple<error_code, std::size_t, bool>> WsClientConn::readMessage(beast::flat_buffer& buffer) {
  std::tuple<error_code, std::size_t> r;
  bool binary = false;
  if (auto* plain = std::get_if<PlainWs>(&stream_->ws)) {
    r = co_await plain->async_read(buffer, nothrow);
    binary = plain->got_binary();
  } else {
    auto& ws = std::get<TlsWs>(stream_->ws);
    r = co_await ws.async_read(buffer, nothrow);
    binary = ws.got_binary();
  }
  co_return std::tuple<error_code, std::size_t, bool>{std::get<0>(r), std::get<1>(r), binary};
}

awaitable<std::tuple<error_code, std::size_t>> WsClientConn::writeBinary(std::span<const asio::const_buffer> buffers) {
  std::tuple<error_code, std::size_t> result;
  if (auto* plain = std::get_if<PlainWs>(&stream_->ws)) {
    result = co_await plain->async_write(buffers, nothrow);
  } else {
    result = co_await std::get<TlsWs>(stream_->ws).async_write(buffers, nothrow);
  }
  co_return result;
}

awaitable<std::tuple<error_code, std::size_t>> WsClientConn::writeBinary(asio::const_buffer buffer) {
  // One write path for both overloads keeps the Beast write compiled once per stream type.
  std::span<const asio::const_buffer> one(&buffer, 1);
  auto result = co_await writeBinary(one);
  co_return result;
}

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
  const auto deadline = Clock::now() + options.timeout;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Error(std::string(kMalformed));
  const auto& u = *parsed;
  Endpoint ep;
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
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
  if (ep.target.empty() || ep.target[0] != '/') ep.target.insert(0, "/");

  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(ex);
  auto task = open(std::move(ep), std::move(options.proxy), deadline);
  Opened opened = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  if (opened.error) co_return opened.error;
  co_return WsClientConn(std::move(opened.stream), strand);
}

}  // namespace ferry
