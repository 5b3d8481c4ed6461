/*
 * Turns a connected TCP stream into an open wss connection and provides the compiled read and
 * write coroutines for that stream type. Name checks, TLS handshake, upgrade and close bound
 * follow in that order, and the first failure ends the opening and drops the stream.
 */
#include "platform/tls.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include "platform/ws_dial_stream.hpp"

namespace ferry::wsdial {

awaitable<Opened> openTls(beast::tcp_stream tcp, std::string host, std::string hostHeader, std::string target) {
  auto stream = std::make_shared<WsClientConn::Stream>(std::in_place_type<TlsWs>, std::move(tcp), clientTlsContext());
  auto& ws = std::get<TlsWs>(stream->ws);
  auto& tls = ws.next_layer();
  // Must precede the handshake: SNI travels in the client's first message, and the name is checked
  // as the certificate is verified.
  if (auto err = prepareTlsClient(tls.native_handle(), host)) co_return Opened{nullptr, err};
  auto [hsec] = co_await tls.async_handshake(ssl::stream_base::client, nothrow);
  if (hsec) co_return Opened{nullptr, Error(tlsHandshakeError(tls.native_handle(), hsec))};
  auto err = co_await upgrade(ws, hostHeader, target);
  if (err) co_return Opened{nullptr, err};
  boundCloseWait(ws, stream);
  co_return Opened{std::move(stream), {}};
}

// These match the extern template declarations in ws_dial_stream.hpp; without them the calls in
// ws_dial.cpp would not link.
template awaitable<std::tuple<error_code, std::size_t, bool>> readOn<TlsWs>(TlsWs&, beast::flat_buffer&);
template awaitable<std::tuple<error_code, std::size_t>> writeOn<TlsWs>(TlsWs&, std::span<const asio::const_buffer>);

}  // namespace ferry::wsdial
