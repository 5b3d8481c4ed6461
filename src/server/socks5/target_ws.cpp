#include "server/socks5/target_ws.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "schema/vless.hpp"

namespace ferry {

awaitable<std::tuple<error_code, std::span<const std::uint8_t>>> targetWs::readView(std::size_t max) {
  using R = std::tuple<error_code, std::span<const std::uint8_t>>;
  while (message_.size() == 0) {
    auto [ec, n, binary] = co_await conn_.readMessage(message_);
    (void)binary;  // text and binary messages carry data alike
    if (ec) {
      message_.consume(message_.size());
      co_return R{ec, {}};
    }
    if (isFirstRead_) {
      // The node's first message opens with its 2-byte response header. A message of 2 bytes
      // or fewer is that header alone (some nodes send it before any data).
      isFirstRead_ = false;
      message_.consume(std::min<std::size_t>(2, message_.size()));
      if (message_.size() == 0) continue;
    }
    if (n == 0) co_return R{error_code{}, {}};
  }
  const auto* data = static_cast<const std::uint8_t*>(message_.data().data());
  const std::size_t take = std::min(max, message_.size());
  std::span<const std::uint8_t> view(data, take);
  // flat_buffer::consume only moves the read position (and resets it when all is read), so
  // the bytes stay in place until the next read.
  message_.consume(take);
  co_return R{error_code{}, view};
}

awaitable<std::tuple<error_code, std::size_t>> targetWs::read(std::span<std::uint8_t> p) {
  auto [ec, view] = co_await readView(p.size());
  if (ec) co_return std::tuple<error_code, std::size_t>{ec, 0};
  if (!view.empty()) std::memcpy(p.data(), view.data(), view.size());
  co_return std::tuple<error_code, std::size_t>{error_code{}, view.size()};
}

awaitable<std::tuple<error_code, std::size_t>> targetWs::write(std::span<const std::uint8_t> p) {
  asio::const_buffer buf(p.data(), p.size());
  auto [ec, n] = co_await conn_.writeBinary(buf);
  if (ec) co_return std::tuple<error_code, std::size_t>{ec, 0};
  (void)n;
  co_return std::tuple<error_code, std::size_t>{error_code{}, p.size()};
}

bool isTunnelEndOfStream(const error_code& ec) { return ec == websocket::error::closed; }

awaitable<Result<targetWs>> makeTargetWs(std::string addr, std::string uid, socks5Request req,
                                         std::vector<std::uint8_t> payload,
                                         ClientSettingsPtr settings) {
  // The header first: a request it cannot carry (an empty domain, say) fails before any tunnel.
  const char* word = req.command == kSocksCmdUdpAssociate ? "udp" : "tcp";
  auto request = MakeVless(uid, req.address, req.port, word, {});
  std::vector<std::uint8_t> header;
  Error built = request ? request->AppendHeader(header) : request.error();
  if (built) co_return built;
  header.insert(header.end(), payload.begin(), payload.end());

  WsDialOptions options;
  options.timeout = settings->dialTimeout;
  options.proxy = settings->proxy;
  auto dialed = co_await dialWebSocket(addr, std::move(options));
  if (!dialed) {
    co_return Error(fmt::format("failed to connect to target {}: {}", addr, dialed.error()));
  }
  WsClientConn conn = std::move(*dialed);

  asio::const_buffer first(header.data(), header.size());
  auto [ec, n] = co_await conn.writeBinary(first);
  (void)n;
  if (ec) {
    conn.closeNow();
    co_return Error::wrap(fmt::format("failed to send VLESS header: {}", ec.message()), Error(ec.message()));
  }
  co_return targetWs(std::move(conn));
}

}  // namespace ferry
