#pragma once
// Loopback peers for the outbound network tests: a test certificate authority made at run time
// and trusted through SSL_CERT_FILE, a TCP server that hands each connection to a coroutine,
// a small HTTP proxy (CONNECT and absolute-form forwarding), and a runner for test coroutines.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/asio.hpp"

namespace ferry::nettest {
namespace ssl = boost::asio::ssl;
using namespace std::chrono_literals;

// Host name the test proxy maps to 127.0.0.1; it never resolves anywhere else, so a request
// for it only succeeds through the proxy.
inline constexpr const char* kProxiedName = "node.ferry.invalid";

// A CA, a certificate for localhost / node.ferry.invalid / 127.0.0.1 / ::1 and one for
// other.example, made once per process with the openssl command. Constructing it points
// SSL_CERT_FILE at the CA, so it must happen before the first client TLS context is made.
class TestPki {
 public:
  static const TestPki& get() {
    static TestPki pki;
    return pki;
  }
  std::string caFile, hostCert, hostKey, otherCert, otherKey;

  // A server context presenting the localhost certificate, or the other.example one.
  std::shared_ptr<ssl::context> serverContext(bool otherName = false) const {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain_file(otherName ? otherCert : hostCert);
    ctx->use_private_key_file(otherName ? otherKey : hostKey, ssl::context::pem);
    return ctx;
  }

 private:
  TestPki() {
    char tmpl[] = "/tmp/ferry-net-pki-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const std::string d = dir_;
    caFile = d + "/ca.pem";
    hostCert = d + "/host.pem";
    hostKey = d + "/host.key";
    otherCert = d + "/other.pem";
    otherKey = d + "/other.key";
    std::ofstream(d + "/host.ext")
        << "subjectAltName=DNS:localhost,DNS:" << kProxiedName
        << ",IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n";
    std::ofstream(d + "/other.ext") << "subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n";
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "cd " + d + " && openssl req -x509 " + key +
        " -keyout ca.key -out ca.pem -days 3 -subj '/CN=ferry test CA'"
        " && openssl req " + key + " -keyout host.key -out host.csr -subj /CN=localhost"
        " && openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3"
        " -extfile host.ext -out host.pem"
        " && openssl req " + key + " -keyout other.key -out other.csr -subj /CN=other.example"
        " && openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3"
        " -extfile other.ext -out other.pem";
    const std::string quiet = "(" + script + ") >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("openssl could not make the test PKI");
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
  ~TestPki() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

// Runs `task` on `ctx` until it finishes (at most `limit`), then stops the context. Failures
// inside the task are rethrown here.
inline void runTest(asio::io_context& ctx, awaitable<void> task, std::chrono::seconds limit = 20s) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    ctx.stop();
  });
  ctx.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(done) << "test coroutine did not finish in time";
}

inline awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(nothrow);
}

// A loopback port with nothing listening on it.
inline std::uint16_t closedPort() {
  asio::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Listens on 127.0.0.1:0 and runs `handler` for each accepted connection.
class TestServer {
 public:
  using Handler = std::function<awaitable<void>(tcp::socket)>;
  TestServer(asio::io_context& ctx, Handler handler)
      : acceptor_(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        handler_(std::make_shared<Handler>(std::move(handler))) {
    asio::co_spawn(ctx, acceptLoop(&acceptor_, handler_, accepted_), [](std::exception_ptr) {});
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return *accepted_; }

 private:
  static awaitable<void> acceptLoop(tcp::acceptor* acceptor, std::shared_ptr<Handler> handler,
                                    std::shared_ptr<int> counter) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(nothrow);
      if (ec) co_return;
      ++*counter;
      auto conn = (*handler)(std::move(sock));
      asio::co_spawn(acceptor->get_executor(), std::move(conn), [](std::exception_ptr) {});
    }
  }
  tcp::acceptor acceptor_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<int> accepted_ = std::make_shared<int>(0);
};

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

// Copies a -> b until either side ends, then closes both.
inline awaitable<void> pipe(std::shared_ptr<tcp::socket> a, std::shared_ptr<tcp::socket> b) {
  char buf[16384];
  for (;;) {
    auto [rec, n] = co_await a->async_read_some(asio::buffer(buf), nothrow);
    if (rec) break;
    auto [wec, wn] = co_await asio::async_write(*b, asio::buffer(buf, n), nothrow);
    if (wec) break;
  }
  error_code ignored;
  a->close(ignored);
  b->close(ignored);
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
