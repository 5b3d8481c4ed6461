// A mux UDP sub-connection, addressed per packet as XUDP's are: one unconnected socket, each
// datagram up to the address its Keep frame names (else the New frame's), each datagram down in a
// Keep frame that names its source.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/ip/v6_only.hpp>

#include "platform/task_counter.hpp"
#include "server/dst_dial.hpp"
#include "server/mux_session.hpp"

namespace ferry::muxrelay {
namespace {

// The largest UDP payload one Keep frame carries to the client. The mux readers of Xray and v2ray
// read a UDP frame into one 8 KiB buffer and refuse a longer one with an error that ends the
// client's whole mux connection ("packet size too large", "out of bound"): a larger datagram from
// a destination is dropped, never cut (a cut datagram is a corrupt one).
constexpr std::size_t kMaxUdpFramePayload = 8192;
// A UDP sub-connection's downstream read gathers the datagrams that are ready while a whole one
// still fits.
constexpr std::size_t kUdpBatchBytes = 96 * 1024;
// Names an XUDP sub-connection resolved, kept for the next packets to them.
constexpr std::size_t kMaxResolvedNames = 16;

mux::Address addressOfEndpoint(const udp::endpoint& ep) {
  mux::Address a;
  a.port = ep.port();
  asio::ip::address ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    a.type = mux::kAddrIPv4;
    const auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  } else {
    a.type = mux::kAddrIPv6;
    const auto b = ip.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  }
  return a;
}

// The endpoint of an IP address, for a socket of `family` (IPv4 goes IPv4-mapped on IPv6).
udp::endpoint endpointFor(const mux::Address& a, const udp& family) {
  asio::ip::address ip;
  if (a.type == mux::kAddrIPv4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(a.ip.begin(), a.ip.begin() + 4, b.begin());
    const asio::ip::address_v4 v4(b);
    if (family == udp::v6()) {
      ip = asio::ip::make_address_v6(asio::ip::v4_mapped, v4);
    } else {
      ip = v4;
    }
  } else {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    ip = asio::ip::address_v6(b);
  }
  return udp::endpoint(ip, a.port);
}

}  // namespace

awaitable<bool> MuxSession::dialUdpSub(Sub& s) {
  // UDP, with or without XUDP's global ID: one unconnected socket for every address the client
  // names and every source that answers (IPv6 with IPv4 mapped where the machine has IPv6).
  // With a global ID, the socket an earlier session of this user kept under it, if there is one:
  // the same public port.
  error_code ec;
  if (s.xudp) {
    if (std::optional<KeptUdpSockets::Socket> kept = app_.keptUdp.take(uid_, s.globalId)) {
      s.family = kept->v6 ? udp::v6() : udp::v4();
      s.udpSock.assign(s.family, kept->fd, ec);
      if (!ec) {
        s.logger.debug("XUDP socket taken over", {{"port", s.udpSock.local_endpoint(ec).port()}});
        std::optional<udp::endpoint> first = co_await udpDestination(s, s.target);
        co_return first.has_value();
      }
      ::close(kept->fd);
    }
  }
  s.udpSock.open(udp::v6(), ec);
  if (!ec) s.udpSock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.udpSock.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  s.family = udp::v6();
  if (ec) {
    error_code ignored;
    s.udpSock.close(ignored);
    s.udpSock.open(udp::v4(), ec);
    if (!ec) s.udpSock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    s.family = udp::v4();
  }
  if (ec) {
    s.logger.error("Error starting sub-connection:", {{"err", relayErrorText(ec)}});
    co_return false;
  }
  std::optional<udp::endpoint> first = co_await udpDestination(s, s.target);
  co_return first.has_value();
}

awaitable<std::optional<udp::endpoint>> MuxSession::udpDestination(Sub& s, const mux::Address& to) {
  if (to.type != mux::kAddrDomain) co_return endpointFor(to, s.family);
  const std::string key = hostPort(to);
  for (auto it = s.resolved.begin(); it != s.resolved.end(); ++it) {
    if (it->first == key) co_return it->second;
  }
  // The relay's dial resolves the name with its rules and time-out; its socket is not kept.
  Result<DialedUdp> d = co_await dialUdpDestination(to.domain, to.port, app_.timings().dialTimeout);
  if (!d) {
    s.logger.error("Error resolving UDP destination:", {{"err", d.error()}});
    co_return std::nullopt;
  }
  udp::endpoint ep = endpointFor(addressOfEndpoint(d->remote), s.family);
  if (s.resolved.size() >= kMaxResolvedNames) s.resolved.erase(s.resolved.begin());
  s.resolved.emplace_back(key, ep);
  co_return ep;
}

awaitable<void> MuxSession::udpUp(std::shared_ptr<Sub> s) {
  TaskGuard task;
  // Made while packets flow, dropped once the queue is empty.
  std::unique_ptr<UdpUpBatch> b;
  for (;;) {
    while (s->upUdp.empty() && !s->closing) {
      b.reset();
      s->upWake.expires_at(Clock::time_point::max());
      auto [ec] = co_await s->upWake.async_wait(nothrow);
      (void)ec;
    }
    if (s->closing) break;
    if (!b) b = std::make_unique<UdpUpBatch>(s->segmentUp);
    // Every datagram the reader queued, up to a batch, goes in one send.
    while (!s->upUdp.empty() && !b->send.full()) {
      Datagram d = std::move(s->upUdp.front());
      s->upUdp.pop_front();
      s->upBytes -= d.data.size();
      if (slow_ == s) readerWake_.cancel();
      // Where this packet goes: the address its frame named, else the New frame's.
      const std::optional<udp::endpoint> ep = co_await udpDestination(*s, d.to.type != 0 ? d.to : s->target);
      if (!ep) continue;  // logged; the sub-connection goes on for its other addresses
      const std::size_t i = b->send.size();
      b->to[i] = *ep;
      b->held[i] = std::move(d.data);
      b->send.add(b->held[i], b->to[i].data(), static_cast<socklen_t>(b->to[i].size()));
    }
    if (s->closing) break;
    // Straight to the kernel, without a trip through the reactor. Only a full send buffer waits.
    error_code ec;
    int refused = 0;
    while (!b->send.empty()) {
      if (b->send.sendSome(s->udpSock.native_handle()) > 0) {
        refused = 0;
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto [wec] = co_await s->udpSock.async_wait(udp::socket::wait_write, nothrow);
        ec = wec;
        if (ec) break;
        continue;
      }
      // A refusal reported here belongs to an earlier datagram (an ICMP answer): this one was not
      // sent and goes once more.
      if (err == ECONNREFUSED && refused++ == 0) continue;
      ec = error_code(err, asio::error::get_system_category());
      break;
    }
    b->send.clear();
    s->segmentUp = b->send.segmenting();
    if (ec) {
      if (!s->closing) {
        s->logger.error("Error writing to UDP connection:", {{"err", relayErrorText(ec)}});
        s->failed = true;
      }
      s->close();
      break;
    }
  }
}

awaitable<void> MuxSession::udpDown(std::shared_ptr<Sub> s) {
  TaskGuard task;
  for (;;) {
    if (s->closing) break;
    auto [wec] = co_await s->udpSock.async_wait(udp::socket::wait_read, nothrow);
    if (s->closing) break;
    if (wec) {
      s->logger.error("Error reading from UDP connection:", {{"err", relayErrorText(wec)}});
      s->failed = true;
      break;
    }
    if (!s->chunk) s->chunk = std::make_unique_for_overwrite<std::uint8_t[]>(kUdpBatchBytes);
    // Datagrams that are ready, one frame each, as long as a whole datagram still fits.
    s->parts.clear();
    s->heads.clear();
    std::size_t used = 0;
    bool failed = false;
    while (kUdpBatchBytes - used >= kMaxUdpFramePayload && s->heads.size() < 64) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      // MSG_TRUNC: the datagram's whole length, whatever part of it fits.
      const ssize_t r = ::recvfrom(s->udpSock.native_handle(), s->chunk.get() + used, kMaxUdpFramePayload,
                                   MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == ECONNREFUSED) {
          s->logger.info("UDP destination refused a packet");
          continue;
        }
        const error_code ec(errno, asio::error::get_system_category());
        s->logger.error("Error reading from UDP connection:", {{"err", relayErrorText(ec)}});
        failed = true;
        break;
      }
      const auto n = static_cast<std::size_t>(r);
      if (n > kMaxUdpFramePayload) {
        app_.metrics.udpDropped();
        s->logger.debug("UDP datagram over a mux frame's 8192 bytes, dropped", {{"size", n}});
        s->lastActive = Clock::now();
        continue;
      }
      // Every Keep names the datagram's source (readers that do not look for it skip it, as
      // v2ray 4.34's does).
      s->heads.emplace_back();
      udp::endpoint src;
      std::memcpy(src.data(), &from, std::min<std::size_t>(fromLen, sizeof(sockaddr_in6)));
      src.resize(std::min<std::size_t>(fromLen, sizeof(sockaddr_in6)));
      const mux::Address a = addressOfEndpoint(src);
      mux::writeHead(s->heads.back().data(), s->id, mux::kKeep, mux::kOptData, &a, n);
      used += n;
    }
    if (failed) {
      s->failed = true;
      break;
    }
    if (s->heads.empty()) {
      s->chunk.reset();
      continue;
    }
    // The heads vector is complete now, so the parts may point into it.
    std::size_t at = 0;
    for (std::size_t i = 0; i < s->heads.size(); ++i) {
      const std::uint8_t* head = s->heads[i].data();
      const std::size_t metaLen = std::size_t{head[0]} << 8 | head[1];
      const std::size_t dataLen = std::size_t{head[2 + metaLen]} << 8 | head[3 + metaLen];
      s->parts.push_back(asio::buffer(head, 2 + metaLen + 2));
      s->parts.push_back(asio::buffer(s->chunk.get() + at, dataLen));
      at += dataLen;
    }
    s->lastActive = Clock::now();
    const bool sent = co_await sendParts(s);
    if (!sent) break;
  }
  s->close();
}

}  // namespace ferry::muxrelay
