#pragma once
// Peers for the client-mode tests, all on loopback: the SOCKS5 client under test on its own
// io_context, a scripted WebSocket node, real nodes (Debian's v2ray and ferry's own), and an
// HTTP / bulk / short-answer TCP destination. The application's sockets, the loops and the UDP
// echo come from the test support.
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "global/logger.hpp"
#include "platform/asio.hpp"
#include "platform/io_pool.hpp"
#include "server/socks5/socks5.hpp"
#include "support/bytes.hpp"
#include "support/capture.hpp"
#include "support/loop.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/test_node.hpp"

namespace ferry::sockstest {
using namespace std::chrono_literals;
using test::Bytes;
using test::bytes;
using test::closedPort;
using test::concat;
using test::Conn;
using test::hex;
using test::LogCapture;
using test::Loop;
using test::UdpConn;
using test::UdpTarget;

inline constexpr const char* kUuid = "6f0c5c0e-3c3a-4b6e-9d1f-2a7b8c9d0e1f";

// The SOCKS5 request bytes for host (IPv4, IPv6 or a name) and port.
Bytes socksRequest(std::uint8_t cmd, const std::string& host, std::uint16_t port);

// Greets the proxy and sends one request; gives the 10-byte reply (shorter if the proxy closed).
Bytes socksOpen(Conn& c, std::uint8_t cmd, const std::string& host, std::uint16_t port);

// The SOCKS5 UDP header for a destination.
Bytes udpHeader(const std::string& host, std::uint16_t port);

// The client mode under test, run as the product runs it: the SOCKS5 listener on 127.0.0.1:0 and
// connections on four contexts of one thread each.
class Client {
 public:
  explicit Client(ClientSettings s);
  ~Client();
  std::uint16_t port() const { return server_->localEndpoint().port(); }
  static ClientSettings settingsFor(std::string wsUrl);

 private:
  IoPool pool_{4};
  ClientSettingsPtr settings_;
  std::unique_ptr<Socks5Server> server_;
};

// A WebSocket node that follows a script on every tunnel: record the first message, send the
// given messages, then hold the tunnel open until the client closes it, or drop the connection.
class ScriptedNode {
 public:
  struct Script {
    std::vector<Bytes> messages;
    bool dropAfter = false;  // close the TCP connection (no close message) after the messages
    // Send a close message after the messages, then keep the TCP connection open (taking in
    // whatever arrives) until the client drops it: a node that waits for the client.
    bool closeThenHold = false;
  };
  explicit ScriptedNode(Script script);
  ~ScriptedNode() { loop_.stop(); }

  std::string url(std::string path = "/wsv/x") const {
    return "ws://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  std::vector<Bytes> firstMessages() const;
  // Every message each tunnel carried to the node, in order.
  std::vector<std::vector<Bytes>> received() const;
  // Waits until `n` tunnels have ended (the client closed them, or the script dropped them);
  // gives how long after its connection was accepted each ended.
  std::vector<std::chrono::milliseconds> waitEnded(std::size_t n, std::chrono::milliseconds within = 5s) const;
  std::size_t opened() const;

 private:
  awaitable<void> serve(tcp::socket sock);

  Loop loop_{2};
  Script script_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::vector<Bytes>> tunnels_;
  std::vector<std::chrono::milliseconds> ended_;
  test::TcpServer server_;
};

// A real node the tunnels go to.
class Node {
 public:
  virtual ~Node() = default;
  virtual std::string url() const = 0;
};

inline constexpr const char* kV2ray = "/usr/bin/v2ray";

// Debian's v2ray 4.34: a VLESS inbound over WebSocket on a free loopback port, freedom outbound.
// With tls, the inbound speaks TLS with the test CA's localhost certificate (wss).
class V2rayNode : public Node {
 public:
  explicit V2rayNode(bool tls = false);
  ~V2rayNode() override;
  std::string url() const override {
    return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + "/wsv/x";
  }

 private:
  bool tls_;
  std::uint16_t port_ = 0;
  test::ScratchDir dir_;
  std::unique_ptr<test::Process> proc_;
};

// ferry's own node, in process.
class FerryNode : public Node {
 public:
  FerryNode() : node_(test::makeConfig(kUuid)) {}
  std::string url() const override {
    return "ws://127.0.0.1:" + std::to_string(node_.port()) + "/wsv/" + kUuid;
  }

 private:
  mutable test::TestNode node_;
};

// A TCP destination on loopback; each connection is served by `mode`.
class TcpDest {
 public:
  enum class Mode {
    Http,  // answers one request with `body` and closes
    Bulk,  // sends `bulk` bytes of a pattern while checking `bulk` bytes of the other pattern
    Bye,   // sends "bye" and closes
  };
  explicit TcpDest(Mode mode, std::string host = "127.0.0.1");
  ~TcpDest() { loop_.stop(); }
  std::uint16_t port() const { return server_.port(); }

  std::string body = "hello through ferry\n";
  std::size_t bulk = 32u << 20;
  // Bulk mode: set once a connection has received all its bytes, true when they matched.
  std::promise<bool> bulkReceived;

  // The byte at offset i of the stream in one direction.
  static std::uint8_t pattern(std::size_t i, bool up) {
    std::uint64_t x = i * 0x9E3779B97F4A7C15ull + (up ? 1 : 7);
    return static_cast<std::uint8_t>((x >> 29) ^ (x >> 11) ^ i);
  }

 private:
  awaitable<void> http(std::shared_ptr<tcp::socket> s);
  awaitable<void> bye(std::shared_ptr<tcp::socket> s);
  awaitable<void> bulkSend(std::shared_ptr<tcp::socket> s);
  awaitable<void> bulkCheck(std::shared_ptr<tcp::socket> s);

  Loop loop_{2};
  Mode mode_;
  test::TcpServer server_;
};

}  // namespace ferry::sockstest
