// UDP ASSOCIATE: a loopback UDP socket for as long as the control connection lives; every
// datagram goes through a tunnel of its own and its replies come back within the reply wait.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>

#include "global/logger.hpp"
#include "platform/dial.hpp"
#include "platform/log_if_thrown.hpp"
#include "platform/net_text.hpp"
#include "platform/task_counter.hpp"
#include "schema/vless.hpp"
#include "server/socks5/socks5.hpp"
#include "server/socks5/target_ws.hpp"

namespace ferry {
namespace {

constexpr std::size_t kDatagramBuffer = 65536;
constexpr std::size_t kMinUdpHeader = 10;
constexpr std::array<std::uint8_t, 10> kHostUnreachable{5, 4, 0, 1, 0, 0, 0, 0, 0, 0};

using UdpSocketPtr = std::shared_ptr<udp::socket>;

// Go's %v of a byte slice: decimal numbers between square brackets.
std::string byteList(std::span<const std::uint8_t> b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    out += std::to_string(b[i]);
  }
  out.push_back(']');
  return out;
}

// An IPv4-mapped IPv6 address is the IPv4 address.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Resolves "host:port" (as parseUDPRequestHeader writes it) before `deadline`: a literal address
// as it is, a name to its first IPv4 address, or to its first address when it has none.
awaitable<Result<udp::endpoint>> resolveTarget(std::string targetAddr, std::chrono::steady_clock::time_point deadline) {
  auto parts = splitHostPort(targetAddr);
  if (!parts) co_return parts.error();
  std::uint16_t port = 0;
  const std::string_view portText = parts->port;
  auto [end, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (pec != std::errc() || end != portText.data() + portText.size()) {
    co_return Error(fmt::format("address {}: invalid port", targetAddr));
  }
  auto found = co_await lookupWithin<udp>(std::string(parts->host), port, deadline);
  if (found.error) co_return found.error;
  for (const auto& ep : found.endpoints) {
    if (ep.address().is_v4()) co_return ep;
  }
  const udp::endpoint first = found.endpoints.front();
  co_return udp::endpoint(unmapped(first.address()), first.port());
}

// A SOCKS5 UDP header naming `from` (RSV 0, FRAG 0, ATYP 1 or 4), followed by `data`.
void buildReply(std::vector<std::uint8_t>& out, const udp::endpoint& from, std::span<const std::uint8_t> data) {
  out.assign(3, 0);
  const auto a = unmapped(from.address());
  if (a.is_v4()) {
    out.push_back(1);
    auto b = a.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(4);
    auto b = a.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(from.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(from.port() & 0xff));
  out.insert(out.end(), data.begin(), data.end());
}

// The reply wait of one forward: the timer closes the tunnel when it fires, which makes a
// pending read fail; the reader then sees timedOut.
struct ReplyWait {
  asio::steady_timer timer;
  targetWs& tunnel;
  bool done = false;
  bool timedOut = false;
};

awaitable<void> replyDeadline(ReplyWait& w) {
  auto [ec] = co_await w.timer.async_wait(nothrow);
  if (!ec && !w.done) {
    w.timedOut = true;
    w.tunnel.close();
  }
}

awaitable<Error> relayReplies(ReplyWait& w, UdpSocketPtr udpListener, udp::endpoint clientAddr,
                              udp::endpoint target) {
  const auto& logger = log::defaultLogger();
  std::vector<std::uint8_t> stream;  // tunnel bytes not yet split into packets
  std::vector<std::uint8_t> reply;
  Error result;
  for (;;) {
    auto [ec, view] = co_await w.tunnel.readView(kDatagramBuffer);
    if (w.timedOut) {
      result = Error("timeout waiting for response from target websocket");
      break;
    }
    if (ec) {
      if (isTunnelEndOfStream(ec)) {
        result = Error("connection closed by target websocket");
      } else {
        logger.debug(fmt::format("Read error from target websocket: {}", ec.message()));
      }
      break;
    }
    stream.insert(stream.end(), view.begin(), view.end());
    std::size_t at = 0;
    while (stream.size() - at >= 2) {
      const std::size_t len = readBE16(stream.data() + at);
      if (stream.size() - at - 2 < len) break;
      buildReply(reply, target, std::span<const std::uint8_t>(stream.data() + at + 2, len));
      // A reply that cannot be sent (the association has ended) is dropped.
      auto [sec, sn] = co_await udpListener->async_send_to(asio::buffer(reply), clientAddr, nothrow);
      (void)sec;
      (void)sn;
      at += 2 + len;
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
  }
  w.done = true;
  w.timer.cancel();
  co_return result;
}

// Carries one datagram and its replies.
awaitable<Error> forwardUDPPacket(UdpSocketPtr udpListener, udp::endpoint clientAddr, std::string targetAddr,
                                  std::vector<std::uint8_t> data, ClientSettingsPtr settings) {
  log::defaultLogger().debug(fmt::format("Forwarding UDP packet to target {}", targetAddr));
  auto resolved = co_await resolveTarget(targetAddr, std::chrono::steady_clock::now() + settings->dialTimeout);
  if (!resolved) co_return Error(fmt::format("failed to resolve target address: {}", resolved.error()));
  const udp::endpoint target = *resolved;

  socks5Request req;
  req.command = kSocksCmdUdpAssociate;
  req.address = target.address().to_string();
  req.port = target.port();
  // The framed datagram goes with the header in the tunnel's first message: a node serving the
  // single request-and-reply exchange only uses data that arrives with the header.
  std::vector<std::uint8_t> framed = vlessUdpDataMake(data);
  auto opened = co_await makeTargetWs(settings->wsURL, settings->vlessUUID, req, std::move(framed), settings);
  if (!opened) {
    co_return Error::wrap(
        fmt::format("failed to connect to target {} websocket: {}", endpointText(target), opened.error()),
        opened.error());
  }
  targetWs& tunnel = *opened;

  auto ex = co_await asio::this_coro::executor;
  ReplyWait wait{asio::steady_timer(ex), tunnel};
  wait.timer.expires_after(settings->udpReplyTimeout);
  auto deadline = replyDeadline(wait);
  auto replies = relayReplies(wait, udpListener, clientAddr, target);
  using namespace asio::experimental::awaitable_operators;
  Error result = co_await (std::move(deadline) && std::move(replies));
  tunnel.close();
  co_return result;
}

// Reads the control connection, dropping what arrives, until it ends; then ends the association.
awaitable<void> watchControl(tcp::socket& client, UdpSocketPtr udpListener) {
  std::array<std::uint8_t, 512> sink;
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), nothrow);
    (void)n;
    if (ec) break;
  }
  error_code ignored;
  udpListener->close(ignored);
}

awaitable<Error> handleUDPDataRelay(UdpSocketPtr udpListener, tcp::socket& client, ClientSettingsPtr settings) {
  (void)client;
  const auto& logger = log::defaultLogger();
  auto buf = std::make_unique<std::uint8_t[]>(kDatagramBuffer);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await udpListener->async_receive_from(asio::buffer(buf.get(), kDatagramBuffer), from, nothrow);
    if (ec) {
      if (!udpListener->is_open() || ec == asio::error::operation_aborted || ec == asio::error::eof) {
        co_return Error{};
      }
      logger.debug(fmt::format("UDP read error: {}", ec.message()));
      continue;
    }
    if (n < kMinUdpHeader) continue;
    std::span<const std::uint8_t> datagram(buf.get(), n);
    if (log::enabled(log::Level::Debug)) {
      logger.debug(fmt::format("UDP packet bytes: {}", byteList(datagram.first(std::min<std::size_t>(n, 20)))));
    }
    auto header = parseUDPRequestHeader(datagram);
    if (!header) {
      logger.debug(fmt::format("Failed to parse UDP header: {}", header.error()));
      continue;
    }
    logger.debug(fmt::format("Parsed UDP target address: {}", header->addr));
    std::vector<std::uint8_t> payload(header->payload.begin(), header->payload.end());
    auto forward = forwardUDPPacket(udpListener, from, header->addr, std::move(payload), settings);
    auto onEnd = [thrown = logIfThrown("UDP forward ended by exception:", [](std::string_view t) { log::defaultLogger().debug(t); })](std::exception_ptr e, Error err) {
      thrown(e);
      if (!e && err) log::defaultLogger().debug(fmt::format("UDP forward error: {}", err));
    };
    asio::co_spawn(udpListener->get_executor(), std::move(forward), onEnd);
  }
}

}  // namespace

Result<UdpRequestHeader> parseUDPRequestHeader(std::span<const std::uint8_t> data) {
  if (data.size() < kMinUdpHeader) return Error("insufficient data for UDP header");
  // RSV and FRAG are not examined: a fragment is forwarded whole like any other datagram.
  UdpRequestHeader h;
  switch (data[3]) {
    case 1: {
      h.addr = joinHostPort(IPv4Text(data.subspan<4, 4>()), readBE16(&data[8]));
      h.payload = data.subspan(10);
      break;
    }
    case 3: {
      const std::size_t n = data[4];
      if (data.size() < n + 7) return Error("insufficient data for domain name");
      std::string_view host(reinterpret_cast<const char*>(&data[5]), n);
      h.addr = joinHostPort(host, readBE16(&data[5 + n]));
      h.payload = data.subspan(n + 7);
      break;
    }
    case 4: {
      if (data.size() < 22) return Error("insufficient data for IPv6 address");
      h.addr = joinHostPort(IPv6Text(data.subspan<4, 16>()), readBE16(&data[20]));
      h.payload = data.subspan(22);
      break;
    }
    default:
      return Error(fmt::format("unsupported address type: {}", data[3]));
  }
  return h;
}

awaitable<Error> handleUDPRelay(tcp::socket& client, socks5Request request, ClientSettingsPtr settings) {
  (void)request;  // where the client says it will send from is not used
  const auto& logger = log::defaultLogger();
  auto udpListener = std::make_shared<udp::socket>(client.get_executor());
  const udp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  error_code ec;
  udpListener->open(local.protocol(), ec);
  if (!ec) udpListener->bind(local, ec);
  if (ec) {
    auto [wec, wn] = co_await asio::async_write(client, asio::buffer(kHostUnreachable), nothrow);
    (void)wec;
    (void)wn;
    co_return Error(fmt::format("failed to create UDP listener: listen udp {}: bind: {}", endpointText(local),
                                ec.message()));
  }
  const udp::endpoint bound = udpListener->local_endpoint(ec);
  std::array<std::uint8_t, 10> reply{5, 0, 0, 1, 0, 0, 0, 0,
                                     static_cast<std::uint8_t>(bound.port() >> 8),
                                     static_cast<std::uint8_t>(bound.port() & 0xff)};
  if (bound.address().is_v4()) {
    auto b = bound.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), reply.begin() + 4);
  }
  auto [wec, wn] = co_await asio::async_write(client, asio::buffer(reply), nothrow);
  (void)wn;
  if (wec) {
    udpListener->close(ec);
    co_return Error(fmt::format("failed to write UDP response: {}", wec.message()));
  }
  error_code pec;
  auto peer = client.remote_endpoint(pec);
  logger.info(fmt::format("UDP association established on {} for client {}", endpointText(bound),
                          pec ? std::string("unknown") : endpointText(peer)));

  // The association ends with its control connection (RFC 1928): the watcher closes the socket,
  // which ends the datagram loop.
  auto watch = watchControl(client, udpListener);
  auto loop = handleUDPDataRelay(udpListener, client, settings);
  using namespace asio::experimental::awaitable_operators;
  Error result = co_await (std::move(watch) && std::move(loop));
  udpListener->close(ec);
  co_return result;
}

}  // namespace ferry
