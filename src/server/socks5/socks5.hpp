#pragma once
// Client mode: a local SOCKS5 proxy (no authentication, CONNECT and UDP ASSOCIATE) that carries
// every CONNECT and every UDP datagram through a VLESS-over-WebSocket tunnel of its own.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asio.hpp"
#include "platform/error.hpp"
#include "platform/net_text.hpp"  // endpointText
#include "platform/proxy_env.hpp"

namespace ferry {

// Client-mode settings; read-only once the server has started.
struct ClientSettings {
  std::string listenAddr = "127.0.0.1:1088";  // host:port, an IPv6 host in brackets
  std::string wsURL;                          // the node's VLESS route, ws:// or wss://
  std::string vlessUUID;                      // user ID placed in every tunnel request
  // The whole opening of a tunnel (TCP, proxy, TLS and upgrade); also the bound on the lookup of
  // a UDP datagram's destination.
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(45)};
  // How long one UDP forward waits for replies after its datagram has been sent.
  std::chrono::milliseconds udpReplyTimeout{std::chrono::seconds(5)};
  // After the last byte to a SOCKS5 client, how long to wait for its own close before closing
  // the socket (closing with unread input would reset the connection and lose our data).
  std::chrono::milliseconds closeLinger{std::chrono::seconds(2)};
  ProxyConfig proxy = ProxyConfig::fromEnvironment();
};
using ClientSettingsPtr = std::shared_ptr<const ClientSettings>;

inline constexpr std::uint8_t kSocksCmdConnect = 1;
inline constexpr std::uint8_t kSocksCmdUdpAssociate = 3;

// One parsed SOCKS5 request.
struct socks5Request {
  std::uint8_t command = 0;
  std::string address;  // dotted IPv4, a domain as received, or IPv6 text without brackets
  std::uint16_t port = 0;
};

// Method negotiation: reads the greeting and answers 05 00 whatever was offered.
awaitable<Error> handleHandshake(tcp::socket& client);
// Reads and checks one request; writes nothing.
awaitable<Result<socks5Request>> handleRequest(tcp::socket& client);
// Dispatches on the command; the relay writes the SOCKS5 reply itself.
awaitable<Error> handleRelay(tcp::socket& client, socks5Request request, ClientSettingsPtr settings);
// Serves one accepted connection: negotiation, request, relay, then the close.
awaitable<void> handleSocks5Connection(tcp::socket client, ClientSettingsPtr settings);

// CONNECT through one tunnel; returns when the relay has ended.
awaitable<Error> handleTCPRelay(tcp::socket& client, socks5Request request, ClientSettingsPtr settings);
// UDP ASSOCIATE: lives as long as the control connection `client`.
awaitable<Error> handleUDPRelay(tcp::socket& client, socks5Request request, ClientSettingsPtr settings);

// The destination text ("host:port", an IPv6 host in brackets) and the data of a SOCKS5 UDP
// datagram. `payload` points into `data`.
struct UdpRequestHeader {
  std::string addr;
  std::span<const std::uint8_t> payload;
};
Result<UdpRequestHeader> parseUDPRequestHeader(std::span<const std::uint8_t> data);

// The SOCKS5 listener. Each accepted connection runs on the next of `workers` in turn (by default
// the listener's own io_context). Every one of them, and the listener's, must be run by one
// thread: a connection's coroutines rely on never running at the same time (IoPool's contexts are
// made so).
class Socks5Server {
 public:
  Socks5Server(asio::io_context& ioc, ClientSettingsPtr settings, std::vector<asio::io_context*> workers = {});
  ~Socks5Server();
  Socks5Server(const Socks5Server&) = delete;
  Socks5Server& operator=(const Socks5Server&) = delete;

  // Opens the listening socket on settings.listenAddr (SO_REUSEADDR, so a restart can take the
  // port at once).
  Error listen();
  tcp::endpoint localEndpoint() const;
  // Starts accepting; connections are served until the process ends.
  void start();
  // Stops accepting (connections already accepted run on).
  void close();

 private:
  asio::io_context& ioc_;
  ClientSettingsPtr settings_;
  std::vector<asio::io_context*> workers_;
  std::shared_ptr<tcp::acceptor> acceptor_;
};

// Listens on settings.listenAddr and serves for the rest of the process on one io_context per
// core, each run by a thread of its own; never returns. A listen failure logs "Failed to start SOCKS5 server: ..." and ends
// the process with status 1.
[[noreturn]] void StartSocks5Server(ClientSettingsPtr settings);

}  // namespace ferry
