#pragma once
// A registration service for the push tests: a small Beast server on 127.0.0.1 (plain HTTP, or
// HTTPS with a given certificate) that records every request and answers as the test says:
// a status and body, no answer at all, or an answer head whose body never finishes.
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/asio.hpp"

namespace ferry::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // Every value of a header (names compared ignoring case).
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, name)) out.push_back(v);
    }
    return out;
  }
};

class RegistrationService {
 public:
  struct TlsFiles {
    std::string certFile;
    std::string keyFile;
  };

  explicit RegistrationService(std::optional<TlsFiles> tls = std::nullopt)
      : tlsCtx_(asio::ssl::context::tls_server), acceptor_(ioc_), tls_(tls.has_value()) {
    if (tls) {
      tlsCtx_.use_certificate_chain_file(tls->certFile);
      tlsCtx_.use_private_key_file(tls->keyFile, asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RegistrationService() {
    ioc_.stop();
    thread_.join();
  }
  RegistrationService(const RegistrationService&) = delete;
  RegistrationService& operator=(const RegistrationService&) = delete;

  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(acceptor_.local_endpoint().port()) + "/api/node";
  }

  // Every later request is answered with this status and body.
  void reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    plan_ = Plan{Plan::Reply, status, std::move(body), 0};
  }
  // Requests are read and then left without an answer.
  void silent() {
    std::lock_guard lock(mu_);
    plan_ = Plan{Plan::Silent, 0, {}, 0};
  }
  // A 200 head declaring `declared` body bytes, then `partial` of them, then nothing more.
  void stallBody(std::string partial, std::size_t declared) {
    std::lock_guard lock(mu_);
    plan_ = Plan{Plan::Stall, 200, std::move(partial), declared};
  }
  // Runs on the service's thread once a request has been read, before it is answered.
  void beforeAnswer(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    beforeAnswer_ = std::move(fn);
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until at least n requests have been read.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }

 private:
  struct Plan {
    enum Kind { Reply, Silent, Stall } kind = Reply;
    int status = 200;
    std::string body = "{}";
    std::size_t declared = 0;
  };

  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      if (tls_) {
        asio::co_spawn(ioc_, serveTls(std::move(sock)), asio::detached);
      } else {
        asio::co_spawn(ioc_, servePlain(std::move(sock)), asio::detached);
      }
    }
  }

  awaitable<void> servePlain(tcp::socket sock) { co_await serve(sock); }

  awaitable<void> serveTls(tcp::socket sock) {
    asio::ssl::stream<tcp::socket> stream(std::move(sock), tlsCtx_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, nothrow);
    if (ec) co_return;
    co_await serve(stream);
  }

  template <class Stream>
  awaitable<void> serve(Stream& stream) {
    namespace http = beast::http;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
    if (ec) co_return;
    Plan plan;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ReceivedRequest r;
      const auto& req = parser.get();
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      received_.push_back(std::move(r));
      plan = plan_;
      hook = beforeAnswer_;
    }
    cv_.notify_all();
    if (hook) hook();

    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer hold(ex, std::chrono::hours(1));
    switch (plan.kind) {
      case Plan::Reply: {
        http::response<http::string_body> res{static_cast<http::status>(plan.status), 11};
        res.set(http::field::content_type, "application/json");
        res.body() = plan.body;
        res.prepare_payload();
        res.keep_alive(false);
        co_await http::async_write(stream, res, nothrow);
        break;
      }
      case Plan::Silent:
        co_await hold.async_wait(nothrow);
        break;
      case Plan::Stall: {
        std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(plan.declared) + "\r\n\r\n" + plan.body;
        co_await asio::async_write(stream, asio::buffer(raw), nothrow);
        co_await hold.async_wait(nothrow);
        break;
      }
    }
  }

  asio::ssl::context tlsCtx_;  // outlives the io_context and the streams it still holds
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  bool tls_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Plan plan_;
  std::function<void()> beforeAnswer_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace ferry::test
