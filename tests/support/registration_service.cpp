#include "support/registration_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/asio.hpp"

namespace ferry::test {

std::vector<std::string> ReceivedRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) out.push_back(v);
  }
  return out;
}

struct RegistrationService::Impl {
  struct Plan {
    enum Kind { Reply, Silent, Stall, Down } kind = Reply;
    int status = 200;
    std::string body = "{}";
    std::size_t declared = 0;
  };

  explicit Impl(std::optional<TlsFiles> tls)
      : tlsCtx(asio::ssl::context::tls_server), acceptor(ioc), tlsOn(tls.has_value()) {
    if (tls) {
      tlsCtx.use_certificate_chain_file(tls->certFile);
      tlsCtx.use_private_key_file(tls->keyFile, asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    asio::co_spawn(ioc, acceptLoop(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~Impl() {
    ioc.stop();
    thread.join();
  }

  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(nothrow);
      if (ec) co_return;
      if (tlsOn) {
        asio::co_spawn(ioc, serveTls(std::move(sock)), asio::detached);
      } else {
        asio::co_spawn(ioc, servePlain(std::move(sock)), asio::detached);
      }
    }
  }

  awaitable<void> servePlain(tcp::socket sock) { co_await serve(sock); }

  awaitable<void> serveTls(tcp::socket sock) {
    asio::ssl::stream<tcp::socket> stream(std::move(sock), tlsCtx);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, nothrow);
    if (ec) co_return;
    co_await serve(stream);
  }

  template <class Stream>
  awaitable<void> serve(Stream& stream) {
    namespace http = beast::http;
    {
      std::lock_guard lock(mu);
      if (planned.kind == Plan::Down) co_return;
    }
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
    if (ec) co_return;
    Plan plan;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      ReceivedRequest r;
      const auto& req = parser.get();
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      received.push_back(std::move(r));
      plan = planned;
      hook = beforeAnswer;
    }
    cv.notify_all();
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
      case Plan::Down:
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

  asio::ssl::context tlsCtx;  // outlives the io_context and the streams it still holds
  asio::io_context ioc;
  tcp::acceptor acceptor;
  bool tlsOn;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  Plan planned;
  std::function<void()> beforeAnswer;
  std::vector<ReceivedRequest> received;
};

RegistrationService::RegistrationService(std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>(std::move(tls))) {}

RegistrationService::~RegistrationService() = default;

std::string RegistrationService::url() const {
  return std::string(impl_->tlsOn ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->acceptor.local_endpoint().port()) + "/api/node";
}

void RegistrationService::reply(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->planned = Impl::Plan{Impl::Plan::Reply, status, std::move(body), 0};
}

void RegistrationService::silent() {
  std::lock_guard lock(impl_->mu);
  impl_->planned = Impl::Plan{Impl::Plan::Silent, 0, {}, 0};
}

void RegistrationService::down() {
  std::lock_guard lock(impl_->mu);
  impl_->planned = Impl::Plan{Impl::Plan::Down, 0, {}, 0};
}

void RegistrationService::stallBody(std::string partial, std::size_t declared) {
  std::lock_guard lock(impl_->mu);
  impl_->planned = Impl::Plan{Impl::Plan::Stall, 200, std::move(partial), declared};
}

void RegistrationService::beforeAnswer(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->beforeAnswer = std::move(fn);
}

std::vector<ReceivedRequest> RegistrationService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

bool RegistrationService::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->received.size() >= n; });
}

}  // namespace ferry::test
