#pragma once
// The inside of WsClientConn, for ws_dial.cpp and ws_dial_tls.cpp only. The Beast operations
// are written once, as templates over the stream type; ws_dial.cpp compiles them for the
// plain stream and ws_dial_tls.cpp for the TLS one, so neither file carries both.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <variant>

#include "platform/buffered_tcp.hpp"
#include "platform/ws_dial.hpp"

namespace ferry {
// Plain connections read through a buffer of their own (buffered_tcp.hpp).
using PlainWs = websocket::stream<BufferedTcp>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct WsClientConn::Stream {
  template <class Ws, class... Args>
  explicit Stream(std::in_place_type_t<Ws> type, Args&&... args) : ws(type, std::forward<Args>(args)...) {}
  std::variant<PlainWs, TlsWs> ws;
};

namespace wsdial {

// What an opening hands back: the stream, or the error that ended the opening.
struct Opened {
  std::shared_ptr<WsClientConn::Stream> stream;
  Error error;
};

std::string handshakeError(const error_code& ec, const websocket::response_type& res);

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

template <class Ws>
awaitable<Error> upgrade(Ws& ws, std::string hostHeader, std::string target) {
  configure(ws);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, hostHeader, target, nothrow);
  if (ec) co_return Error(handshakeError(ec, res));
  beast::get_lowest_layer(ws).expires_never();
  co_return Error{};
}

template <class Ws>
awaitable<std::tuple<error_code, std::size_t, bool>> readOn(Ws& ws, beast::flat_buffer& buffer) {
  auto [ec, n] = co_await ws.async_read(buffer, nothrow);
  co_return std::tuple<error_code, std::size_t, bool>{ec, n, ws.got_binary()};
}

template <class Ws>
awaitable<std::tuple<error_code, std::size_t>> writeOn(Ws& ws, std::span<const asio::const_buffer> buffers) {
  auto result = co_await ws.async_write(buffers, nothrow);
  co_return result;
}

// The TLS half, in ws_dial_tls.cpp: TLS handshake with `host` on the dialled `tcp`, then the
// upgrade.
awaitable<Opened> openTls(beast::tcp_stream tcp, std::string host, std::string hostHeader, std::string target);

extern template awaitable<std::tuple<error_code, std::size_t, bool>> readOn<TlsWs>(TlsWs&, beast::flat_buffer&);
extern template awaitable<std::tuple<error_code, std::size_t>> writeOn<TlsWs>(TlsWs&,
                                                                            std::span<const asio::const_buffer>);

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

}  // namespace wsdial
}  // namespace ferry
