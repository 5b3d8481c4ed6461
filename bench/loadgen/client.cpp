#include "client.hpp"

#include <boost/asio/read.hpp>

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

namespace {
// A fresh masking key for each use, never zero.
std::uint32_t nextMaskKey() {
  static std::atomic<std::uint32_t> keys{0x9e3779b9u};
  for (;;) {
    const std::uint32_t key = keys.fetch_add(0x61c88647u, std::memory_order_relaxed);
    if (key != 0) return key;
  }
}
}  // namespace

awaitable<std::tuple<error_code, std::size_t>> WsClient::writeAgain(asio::const_buffer data) {
  const std::size_t n = data.size();
  if (frame_.empty() || framedSize_ != n) {
    frame_ = maskedFrame(data);
    framedSize_ = n;
  }
  auto [ec, written] = co_await asio::async_write(beast::get_lowest_layer(ws_).socket(), asio::buffer(frame_), nothrow);
  co_return std::tuple{ec, ec ? std::size_t{0} : n};
}

Bytes WsClient::maskedFrame(asio::const_buffer data) {
  const std::size_t n = data.size();
  // FIN and binary, the length in its shortest form, the mask bit and key, the masked payload.
  Bytes out = {0x82};
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n < 65536) {
    out.insert(out.end(), {0xfe, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    out.push_back(0xff);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  const std::uint32_t key = nextMaskKey();
  const std::uint8_t m[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                             static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
  out.insert(out.end(), m, m + 4);
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  for (std::size_t i = 0; i < n; ++i) out.push_back(p[i] ^ m[i & 3]);
  return out;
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
  const std::uint32_t key = nextMaskKey();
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

awaitable<error_code> Socks5Client::open(const Dial& dial, const Bytes& request, Clock::duration timeout) {
  error_code ec = co_await raw_.open(dial, {}, timeout);
  if (ec) co_return ec;
  auto& s = raw_.stream();
  const auto refused = make_error_code(boost::system::errc::connection_refused);
  Bytes out = {5, 1, 0};  // version 5, one method: no authentication
  const auto addr = dial.socksTarget.address();
  const std::uint16_t port = dial.socksTarget.port();
  out.insert(out.end(), {5, 1, 0, static_cast<std::uint8_t>(addr.is_v4() ? 1 : 4)});
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    const auto b = addr.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  // The greeting alone first: a proxy may read it with a buffer larger than it is.
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out.data(), 3), nothrow);
  (void)wn;
  if (wec) co_return wec;
  std::uint8_t reply[4 + 1 + 255 + 2];
  auto [gec, gn] = co_await asio::async_read(s, asio::buffer(reply, 2), nothrow);
  (void)gn;
  if (gec) co_return gec;
  if (reply[0] != 5 || reply[1] != 0) co_return refused;
  auto [qwec, qwn] = co_await asio::async_write(s, asio::buffer(out.data() + 3, out.size() - 3), nothrow);
  (void)qwn;
  if (qwec) co_return qwec;
  auto [hec, hn] = co_await asio::async_read(s, asio::buffer(reply, 5), nothrow);
  (void)hn;
  if (hec) co_return hec;
  if (reply[0] != 5 || reply[1] != 0) co_return refused;
  // Bound address: 4 or 16 bytes, or a name of reply[4] bytes; reply[4] is already in.
  std::size_t rest = reply[3] == 1 ? 3 + 2 : reply[3] == 4 ? 15 + 2 : reply[3] == 3 ? reply[4] + 2u : 0;
  if (rest == 0) co_return refused;
  auto [rec, rn] = co_await asio::async_read(s, asio::buffer(reply + 5, rest), nothrow);
  (void)rn;
  if (rec) co_return rec;
  // A proxy may open its tunnel only once the client has sent something (v2ray's does): a session
  // that would otherwise send nothing first sends the nudge byte.
  const Bytes nudge = {0};
  const Bytes& first = request.empty() && dial.socksNudge ? nudge : request;
  if (!first.empty()) {
    auto [qec, qn] = co_await raw_.write(asio::buffer(first));
    (void)qn;
    if (qec) co_return qec;
  }
  co_return error_code{};
}

}  // namespace ferry::loadgen
