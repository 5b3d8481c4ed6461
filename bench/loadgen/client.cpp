#include "client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <atomic>
#include <cstring>

namespace ferry::loadgen {
namespace websocket = beast::websocket;

WsClient::WsClient(asio::any_io_executor ex) : ws_(ex) {}

awaitable<error_code> WsClient::open(const Dial& dial, const Bytes& request, Clock::duration timeout) {
  auto& lowest = beast::get_lowest_layer(ws_);
  lowest.expires_after(timeout);
  auto [cec] = co_await lowest.async_connect(dial.server, nothrow);
  if (cec) co_return cec;
  error_code ignored;
  lowest.socket().set_option(tcp::no_delay(true), ignored);

  ws_.auto_fragment(false);
  ws_.binary(true);
  ws_.read_message_max(64 * 1024 * 1024);
  // Client frames are masked through this buffer; a small one means a write call per 4 KB.
  ws_.write_buffer_bytes(dial.writeBuffer);
  if (dial.earlyData) {
    std::string protocol = base64UrlNoPad(request);
    auto decorate = [protocol](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, protocol);
    };
    ws_.set_option(websocket::stream_base::decorator(decorate));
  }
  auto [hec] = co_await ws_.async_handshake(dial.hostHeader, dial.path, nothrow);
  if (hec) co_return hec;
  if (!dial.earlyData) {
    auto [wec, n] = co_await ws_.async_write(asio::buffer(request), nothrow);
    (void)n;
    if (wec) co_return wec;
  }
  co_return error_code{};
}

awaitable<std::tuple<error_code, std::size_t>> WsClient::write(asio::const_buffer data) {
  auto [ec, n] = co_await ws_.async_write(data, nothrow);
  co_return std::tuple{ec, n};
}

awaitable<std::tuple<error_code, std::size_t>> WsClient::readSome(asio::mutable_buffer into) {
  for (;;) {
    auto [ec, n] = co_await ws_.async_read_some(into, nothrow);
    if (ec) co_return std::tuple{ec, std::size_t{0}};
    auto* p = static_cast<std::uint8_t*>(into.data());
    std::size_t skip = 0;
    while (headerGot_ < 2 && skip < n) header_[headerGot_++] = p[skip++];
    if (headerGot_ == 2 && skip > 0) {
      // We always send version 0; the second byte is the length of add-ons to skip.
      if (header_[0] != 0) co_return std::tuple{make_error_code(boost::system::errc::protocol_error), std::size_t{0}};
      addonsLeft_ = header_[1];
    }
    std::size_t addons = std::min(addonsLeft_, n - skip);
    addonsLeft_ -= addons;
    skip += addons;
    if (skip == 0) co_return std::tuple{ec, n};
    if (skip < n) {
      std::memmove(p, p + skip, n - skip);
      co_return std::tuple{ec, n - skip};
    }
    // The whole read was header: read again.
  }
}

void WsClient::close() {
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

void WsClient::finish() {
  // FIN, masked (clients must mask), two payload bytes: the code 1000.
  static std::atomic<std::uint32_t> keys{0x9e3779b9u};
  const std::uint32_t key = keys.fetch_add(0x61c88647u, std::memory_order_relaxed);
  std::uint8_t m[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                       static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
  const std::uint8_t frame[8] = {0x88, 0x82, m[0], m[1], m[2], m[3], static_cast<std::uint8_t>(0x03 ^ m[0]),
                                 static_cast<std::uint8_t>(0xe8 ^ m[1])};
  error_code ignored;
  asio::write(beast::get_lowest_layer(ws_).socket(), asio::buffer(frame), ignored);
  close();
}

awaitable<error_code> RawClient::open(const Dial& dial, const Bytes& request, Clock::duration timeout) {
  stream_.expires_after(timeout);
  auto [cec] = co_await stream_.async_connect(dial.server, nothrow);
  if (cec) co_return cec;
  error_code ignored;
  stream_.socket().set_option(tcp::no_delay(true), ignored);
  if (!request.empty()) {
    auto [wec, n] = co_await asio::async_write(stream_, asio::buffer(request), nothrow);
    (void)n;
    if (wec) co_return wec;
  }
  co_return error_code{};
}

awaitable<std::tuple<error_code, std::size_t>> RawClient::write(asio::const_buffer data) {
  auto [ec, n] = co_await asio::async_write(stream_, data, nothrow);
  co_return std::tuple{ec, n};
}

awaitable<std::tuple<error_code, std::size_t>> RawClient::readSome(asio::mutable_buffer into) {
  auto [ec, n] = co_await stream_.async_read_some(into, nothrow);
  co_return std::tuple{ec, n};
}

void RawClient::close() {
  error_code ignored;
  stream_.socket().close(ignored);
}

}  // namespace ferry::loadgen
