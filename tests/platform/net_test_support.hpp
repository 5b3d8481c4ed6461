#pragma once
// The outbound network tests' own peers: a small HTTP proxy (CONNECT and absolute-form
// forwarding) on loopback, over the shared test support (listener, CA, coroutine runner).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/asio.hpp"
#include "support/loop.hpp"
#include "support/net.hpp"
#include "support/pki.hpp"

namespace ferry::nettest {
namespace ssl = boost::asio::ssl;
using namespace std::chrono_literals;
using test::closedPort;
using test::kProxiedName;
using test::runTest;
using test::sleepFor;
using test::TestPki;
using TestServer = test::TcpServer;

// Reads from `sock` until the end of an HTTP head; returns the head (with its blank line) and
// leaves what followed it in `rest`. Empty on error.
template <class Stream>
awaitable<std::string> readHead(Stream& sock, std::string& rest) {
  std::string data;
  char buf[4096];
  for (;;) {
    if (auto end = data.find("\r\n\r\n"); end != std::string::npos) {
      rest = data.substr(end + 4);
      co_return data.substr(0, end + 4);
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), nothrow);
    if (ec) co_return std::string();
    data.append(buf, n);
  }
}

// Copies `from` to `to` until either side ends, then closes both connections.
template <class From, class To>
awaitable<void> pipe(std::shared_ptr<From> from, std::shared_ptr<To> to) {
  char buf[16384];
  for (;;) {
    auto [rec, n] = co_await from->async_read_some(asio::buffer(buf), nothrow);
    if (rec) break;
    auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), nothrow);
    if (wec) break;
  }
  error_code ignored;
  beast::get_lowest_layer(*from).close(ignored);
  beast::get_lowest_layer(*to).close(ignored);
}

// An HTTP proxy on loopback: CONNECT host:port tunnels, absolute-form requests are forwarded.
// Hosts are served on 127.0.0.1 when they are 127.0.0.1 or kProxiedName; anything else gets 502.
class TestProxy {
 public:
  explicit TestProxy(asio::io_context& ctx)
      : log_(std::make_shared<Log>()),
        server_(ctx, [log = log_](tcp::socket s) { return serve(std::move(s), log); }) {}
  std::uint16_t port() const { return server_.port(); }
  std::string url(const std::string& userinfo = "") const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port());
  }
  // Request lines received, and the Proxy-Authorization value of each ("" when absent).
  const std::vector<std::string>& requestLines() const { return log_->lines; }
  const std::vector<std::string>& authorizations() const { return log_->auth; }

 private:
  struct Log {
    std::vector<std::string> lines, auth;
  };

  static std::string headerValue(const std::string& head, const std::string& lowerName) {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto pos = lower.find("\r\n" + lowerName + ":");
    if (pos == std::string::npos) return "";
    pos += 2 + lowerName.size() + 1;
    auto end = head.find("\r\n", pos);
    auto v = head.substr(pos, end - pos);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }

  static awaitable<void> serve(tcp::socket client, std::shared_ptr<Log> log) {
    std::string rest;
    std::string head = co_await readHead(client, rest);
    if (head.empty()) co_return;
    const std::string line = head.substr(0, head.find("\r\n"));
    log->lines.push_back(line);
    log->auth.push_back(headerValue(head, "proxy-authorization"));

    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    const std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const bool isConnect = method == "CONNECT";
    std::string authority = target;
    if (!isConnect) {
      authority = target.substr(target.find("://") + 3);
      authority = authority.substr(0, authority.find('/'));
    }
    const auto colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    const auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));

    auto upstream = std::make_shared<tcp::socket>(client.get_executor());
    error_code cec = asio::error::host_not_found;
    if (host == "127.0.0.1" || host == kProxiedName) {
      auto [ec] = co_await upstream->async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), nothrow);
      cec = ec;
    }
    if (cec) {
      std::string bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(bad), nothrow);
      co_return;
    }
    // Forwarded requests go on unchanged: the head as received, then whatever followed it.
    std::string first = isConnect ? "HTTP/1.1 200 Connection established\r\n\r\n" : head + rest;
    auto& firstSink = isConnect ? client : *upstream;
    auto [wec, wn] = co_await asio::async_write(firstSink, asio::buffer(first), nothrow);
    if (wec) co_return;
    if (isConnect && !rest.empty()) {
      auto [w2, n2] = co_await asio::async_write(*upstream, asio::buffer(rest), nothrow);
      if (w2) co_return;
    }
    auto down = std::make_shared<tcp::socket>(std::move(client));
    auto ex = down->get_executor();
    asio::co_spawn(ex, pipe(down, upstream), [](std::exception_ptr) {});
    co_await pipe(upstream, down);
  }

  std::shared_ptr<Log> log_;
  TestServer server_;
};

}  // namespace ferry::nettest
