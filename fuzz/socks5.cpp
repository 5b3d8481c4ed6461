// Client mode's SOCKS5 parsing: the greeting and the request as a real connection delivers them
// (the input is written into a loopback TCP connection and its sending side closed), and the
// header of a UDP datagram. Each is checked against a plain reading of the same bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "entries.hpp"
#include "schema/vless.hpp"
#include "server/socks5/socks5.hpp"

namespace ferry::fuzz {
namespace {

struct Connections {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

Connections& connections() {
  static Connections c;
  return c;
}

std::string ipText(int family, const std::uint8_t* raw) {
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(family, raw, text, sizeof text);
  return text;
}

// What a SOCKS5 request in `in` (after the greeting) says, or nothing when it is refused.
// IPv6 text is compared only outside the embedded-IPv4 forms inet_ntop writes (see
// vless_parse.cpp); `checkText` says whether it may be.
struct Expected {
  socks5Request req;
  bool checkText = true;
};

std::optional<Expected> plainRequest(Input in) {
  if (in.size() < 2 || in[0] != 5) return std::nullopt;
  const std::size_t greeting = 2 + in[1];
  if (in.size() < greeting + 4) return std::nullopt;
  Input r = in.subspan(greeting);
  if (r[0] != 5 || (r[1] != 1 && r[1] != 3) || r[2] != 0) return std::nullopt;
  Expected e;
  e.req.command = r[1];
  std::size_t at = 4;
  switch (r[3]) {
    case 1:
      if (r.size() < at + 4) return std::nullopt;
      e.req.address = ipText(AF_INET, &r[at]);
      at += 4;
      break;
    case 3:
      if (r.size() < at + 1 || r.size() < at + 1 + r[at]) return std::nullopt;
      e.req.address.assign(reinterpret_cast<const char*>(&r[at + 1]), r[at]);
      at += 1 + r[at];
      break;
    case 4: {
      if (r.size() < at + 16) return std::nullopt;
      static constexpr std::uint8_t zeros[10] = {};
      const std::uint8_t* a = &r[at];
      e.checkText = !(std::memcmp(a, zeros, 10) == 0 && ((a[10] == 0 && a[11] == 0) || (a[10] == 0xff && a[11] == 0xff)));
      e.req.address = ipText(AF_INET6, a);
      at += 16;
      break;
    }
    default:
      return std::nullopt;
  }
  if (r.size() < at + 2) return std::nullopt;
  e.req.port = static_cast<std::uint16_t>(r[at] << 8 | r[at + 1]);
  return e;
}

struct Negotiated {
  bool greeted = false;
  std::optional<socks5Request> request;
  std::array<std::uint8_t, 2> reply{};  // what the client read back after a greeting
};

// A fresh loopback connection, the input written into it and its sending side closed, then the
// node's side read as client mode reads it. Asynchronous throughout, as the reactor retries the
// calls libFuzzer's timer signal interrupts.
awaitable<Negotiated> negotiate(tcp::acceptor& acceptor, std::vector<std::uint8_t> in) {
  Negotiated out;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket client(ex);
  const tcp::endpoint ep = acceptor.local_endpoint();
  co_await client.async_connect(ep, asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  const asio::const_buffer bytes = asio::buffer(in);
  co_await asio::async_write(client, bytes, asio::use_awaitable);
  client.shutdown(tcp::socket::shutdown_send);

  Error handshake = co_await handleHandshake(server);
  out.greeted = !handshake;
  if (handshake) co_return out;
  co_await asio::async_read(client, asio::buffer(out.reply), asio::use_awaitable);
  Result<socks5Request> req = co_await handleRequest(server);
  if (req) out.request = std::move(req).value();
  co_return out;
}

void stream(Input in) {
  // Whole requests are short; the cap keeps the write below what the loopback connection
  // buffers, as nothing reads the client's bytes while it is written.
  in = in.first(std::min<std::size_t>(in.size(), 16 * 1024));
  Connections& c = connections();
  std::vector<std::uint8_t> bytes(in.begin(), in.end());
  auto fut = asio::co_spawn(c.ioc, negotiate(c.acceptor, std::move(bytes)), asio::use_future);
  c.ioc.restart();
  c.ioc.run();
  const Negotiated n = fut.get();
  const bool greeted = n.greeted;
  const std::optional<socks5Request>& got = n.request;

  const bool wantGreeting = in.size() >= 2 && in[0] == 5 && in.size() >= 2u + in[1];
  FUZZ_CHECK(greeted == wantGreeting, "greeting accepted: {}", greeted);
  if (greeted) FUZZ_CHECK(n.reply[0] == 5 && n.reply[1] == 0, "greeting answer {}", hexOf(n.reply));
  const auto want = plainRequest(in);
  FUZZ_CHECK(got.has_value() == want.has_value(), "request accepted: {}", got.has_value());
  if (!got) return;
  FUZZ_CHECK(got->command == want->req.command && got->port == want->req.port, "command {} port {}",
             got->command, got->port);
  if (want->checkText) {
    FUZZ_CHECK(got->address == want->req.address, "address {} against {}", got->address, want->req.address);
  } else {
    boost::system::error_code ea, eb;
    const auto a = asio::ip::make_address(got->address, ea);
    const auto b = asio::ip::make_address(want->req.address, eb);
    const auto unmapped = [](asio::ip::address x) {
      if (x.is_v6() && x.to_v6().is_v4_mapped()) return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, x.to_v6()));
      return x;
    };
    FUZZ_CHECK(!ea && !eb && unmapped(a) == unmapped(b), "address {} against {}", got->address, want->req.address);
  }
}

void udpHeader(Input in) {
  Result<UdpRequestHeader> h = parseUDPRequestHeader(in);
  std::optional<std::string> want;
  std::size_t payloadAt = 0;
  if (in.size() >= 10) {
    const auto port = [&](std::size_t at) { return std::to_string(in[at] << 8 | in[at + 1]); };
    switch (in[3]) {
      case 1:
        want = ipText(AF_INET, &in[4]) + ":" + port(8);
        payloadAt = 10;
        break;
      case 3:
        if (in.size() >= 7u + in[4]) {
          const std::string host(reinterpret_cast<const char*>(&in[5]), in[4]);
          want = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port(5 + in[4]);
          payloadAt = 7u + in[4];
        }
        break;
      case 4:
        if (in.size() >= 22) {
          want = "";  // the text is checked through its address below
          payloadAt = 22;
        }
        break;
    }
  }
  FUZZ_CHECK(h.ok() == want.has_value(), "UDP header accepted: {}", h.ok());
  if (!h) return;
  FUZZ_CHECK(h->payload.data() == in.data() + payloadAt && h->payload.size() == in.size() - payloadAt,
             "payload at {} of {}", h->payload.data() - in.data(), in.size());
  if (in[3] != 4) {
    FUZZ_CHECK(h->addr == *want, "address {} against {}", h->addr, *want);
    return;
  }
  // "[v6]:port", or "a.b.c.d:port" for an IPv4-mapped address.
  const auto colon = h->addr.rfind(':');
  FUZZ_CHECK(colon != std::string::npos, "no port in {}", h->addr);
  std::string host = h->addr.substr(0, colon);
  FUZZ_CHECK(h->addr.substr(colon + 1) == std::to_string(in[20] << 8 | in[21]), "port in {}", h->addr);
  if (host.find(':') != std::string::npos) {
    FUZZ_CHECK(host.size() > 2 && host.front() == '[' && host.back() == ']', "brackets in {}", h->addr);
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  FUZZ_CHECK(!ec, "{} is no address", host);
  std::array<std::uint8_t, 16> bytes{};
  if (a.is_v4()) {
    bytes[10] = bytes[11] = 0xff;
    const auto v4 = a.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin() + 12);
  } else {
    bytes = a.to_v6().to_bytes();
  }
  FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), in.begin() + 4), "{} does not spell {}", host,
             hexOf(in.subspan(4, 16)));
}

void one(Input in) {
  stream(in);
  udpHeader(in);
}

}  // namespace

const Target kSocks5{"socks5", quietLogs, one};

}  // namespace ferry::fuzz
