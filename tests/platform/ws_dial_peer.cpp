#include "platform/ws_dial_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cctype>

namespace ferry::nettest {
namespace {
namespace http = beast::http;
namespace websocket = beast::websocket;

awaitable<void> servePlain(tcp::socket sock, std::shared_ptr<Peer> peer) {
  websocket::stream<beast::tcp_stream> ws(std::move(sock));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [rec, rn] = co_await http::async_read(ws.next_layer(), buffer, req, nothrow);
  if (rec) co_return;
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    peer->headerNames.insert(name);
  }
  peer->host = std::string(req[http::field::host]);
  peer->target = std::string(req.target());
  if (peer->mode == Mode::Refuse) {
    http::response<http::string_body> res{http::status::not_found, 11};
    res.body() = "no";
    res.prepare_payload();
    co_await http::async_write(ws.next_layer(), res, nothrow);
    co_return;
  }
  ws.read_message_max(0);
  auto [aec] = co_await ws.async_accept(req, nothrow);
  if (aec) co_return;
  if (peer->mode == Mode::Mute) {
    co_await sleepFor(60s);
    co_return;
  }
  for (;;) {
    beast::flat_buffer msg;
    auto [ec, n] = co_await ws.async_read(msg, nothrow);
    if (ec) co_return;
    ws.binary(ws.got_binary());
    auto [wec, wn] = co_await ws.async_write(msg.data(), nothrow);
    if (wec) co_return;
  }
}

// TLS ends here, as at a TLS front of a node, and the bytes go on over a loopback connection
// to the plain server: one Beast WebSocket server serves both schemes, which keeps this file's
// build small.
awaitable<void> serveTls(tcp::socket sock, std::shared_ptr<ssl::context> ctx, std::shared_ptr<Peer> peer) {
  auto tls = std::make_shared<ssl::stream<tcp::socket>>(std::move(sock), *ctx);
  auto [hec] = co_await tls->async_handshake(ssl::stream_base::server, nothrow);
  if (hec) co_return;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto inner = std::make_shared<tcp::socket>(ex);
  auto [cec] = co_await inner->async_connect(acceptor.local_endpoint(), nothrow);
  if (cec) co_return;
  auto [aec, served] = co_await acceptor.async_accept(nothrow);
  if (aec) co_return;
  asio::co_spawn(ex, servePlain(std::move(served), peer), [](std::exception_ptr) {});
  asio::co_spawn(ex, pipe(inner, tls), [](std::exception_ptr) {});
  co_await pipe(tls, inner);
}

awaitable<void> holdSilently(tcp::socket sock) {
  co_await sleepFor(60s);
  sock.close();
}

}  // namespace

TestServer::Handler wsHandler(std::shared_ptr<Peer> peer, std::shared_ptr<ssl::context> tls) {
  if (tls) return [peer, tls](tcp::socket s) { return serveTls(std::move(s), tls, peer); };
  return [peer](tcp::socket s) { return servePlain(std::move(s), peer); };
}

TestServer::Handler silent() {
  return [](tcp::socket s) { return holdSilently(std::move(s)); };
}

}  // namespace ferry::nettest
