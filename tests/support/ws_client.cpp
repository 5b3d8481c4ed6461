#include "support/ws_client.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

namespace ferry::test {

awaitable<std::unique_ptr<ClientWs>> openWs(unsigned short port, std::string path, std::string protocol) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<ClientWs>(ex);
  auto& ts = beast::get_lowest_layer(*ws);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  ts.expires_after(std::chrono::seconds(5));
  co_await ts.async_connect(ep, asio::use_awaitable);
  error_code ignored;
  ts.socket().set_option(tcp::no_delay(true), ignored);
  if (!protocol.empty()) {
    auto decorate = [protocol](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, protocol);
    };
    ws->set_option(websocket::stream_base::decorator(decorate));
  }
  ws->auto_fragment(false);
  ws->read_message_max(64 << 20);
  co_await ws->async_handshake("127.0.0.1", path, asio::use_awaitable);
  ts.expires_never();
  ws->binary(true);
  co_return ws;
}

awaitable<error_code> sendBinary(ClientWs& ws, Bytes data) {
  ws.binary(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(data), nothrow);
  co_return ec;
}

awaitable<Message> readMessage(ClientWs& ws, std::chrono::milliseconds limit) {
  beast::flat_buffer buf;
  auto& ts = beast::get_lowest_layer(ws);
  ts.expires_after(limit);
  auto [ec, n] = co_await ws.async_read(buf, nothrow);
  ts.expires_never();
  Message m;
  m.ec = ec;
  m.binary = ws.got_binary();
  const auto d = buf.cdata();
  const auto* p = static_cast<const std::uint8_t*>(d.data());
  m.data.assign(p, p + d.size());
  co_return m;
}

awaitable<bool> Downstream::more(std::chrono::milliseconds limit) {
  Message m = co_await readMessage(ws_, limit);
  if (m.ec) {
    ended = m.ec;
    co_return false;
  }
  received += m.data.size();
  std::size_t skip = 0;
  if (!headerSeen_) {
    headerOk = m.data.size() >= 2 && m.data[0] == version_ && m.data[1] == 0;
    headerSeen_ = true;
    skip = std::min<std::size_t>(m.data.size(), 2);
  }
  stream.insert(stream.end(), m.data.begin() + static_cast<std::ptrdiff_t>(skip), m.data.end());
  co_return true;
}

awaitable<Download> readUntilEnd(ClientWs& ws, std::uint8_t version, bool keep, std::uint64_t stopAt,
                                 std::chrono::milliseconds limit) {
  Download d;
  beast::flat_buffer buf;
  auto& ts = beast::get_lowest_layer(ws);
  ts.expires_after(limit);
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, nothrow);
    if (ec) {
      d.end = ec;
      d.endedAt = std::chrono::steady_clock::now();
      break;
    }
    const auto c = buf.cdata();
    const auto* p = static_cast<const std::uint8_t*>(c.data());
    std::size_t len = c.size();
    if (d.messages == 0) {
      d.headerOk = len >= 2 && p[0] == version && p[1] == 0;
      p += 2;
      len -= std::min<std::size_t>(len, 2);
    }
    if (!Pattern::get().matches(d.total, p, len)) d.patternOk = false;
    if (keep) d.data.insert(d.data.end(), p, p + len);
    d.total += len;
    ++d.messages;
    buf.consume(buf.size());
    if (d.total >= stopAt) break;
  }
  ts.expires_never();
  co_return d;
}

}  // namespace ferry::test
