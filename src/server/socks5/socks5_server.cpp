// The SOCKS5 listener, method negotiation and request parsing.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <thread>

#include <unistd.h>

#include "global/logger.hpp"
#include "platform/io_pool.hpp"
#include "platform/log_if_thrown.hpp"
#include "platform/net_text.hpp"
#include "platform/task_counter.hpp"
#include "platform/tcp_close.hpp"
#include "schema/vless.hpp"
#include "server/socks5/socks5.hpp"

namespace ferry {
namespace {

// Accepts SOCKS5 clients and takes a connection from its first byte to its close. The accept loop
// runs on the acceptor's context and spawns a session coroutine per client on one of the worker
// contexts, in rotation. A session runs in strict order: method negotiation, request parsing, then
// the CONNECT or UDP relay chosen by the command, and last a lingering close. Failures travel
// upward as Error values and are logged once, in the session. Sessions share only the settings
// pointer; the server object must have listened successfully before it is started.
constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kAtypIPv4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypIPv6 = 4;

// async_read completes only when the buffer is full or an error occurs, so a client that closes
// halfway through a field gives an error rather than a short count. The buffer's storage stays
// with the caller, who must keep it alive across the co_await.
template <class Buffer>
awaitable<error_code> readExactly(tcp::socket& s, Buffer buf) {
  auto [ec, n] = co_await asio::async_read(s, buf, nothrow);
  (void)n;
  co_return ec;
}

Error readFailed(std::string_view what, const error_code& ec) {
  return Error(fmt::format("failed to read {}: {}", what, ec.message()));
}

// host:port with the port in 1..65535 or 0; an IPv6 host in brackets.
Result<tcp::endpoint> resolveListenAddr(asio::io_context& ioc, const std::string& addr) {
  // The lookup below is synchronous and blocks the calling thread; here it runs from listen(),
  // before the pool is started.
  auto parts = splitHostPort(addr);
  if (!parts) return parts.error();
  const std::string host(parts->host);
  const std::string port(parts->port);
  tcp::resolver resolver(ioc);
  error_code ec;
  // With passive, an empty host yields the wildcard address; numeric_service refuses service names
  // such as "http". If several addresses come back, the first one is used.
  auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return Error(fmt::format("listen tcp {}: {}", addr, ec.message()));
  if (results.empty()) return Error(fmt::format("listen tcp {}: no address", addr));
  return results.begin()->endpoint();
}

// workers must not be empty, since its size is the modulus; the Socks5Server constructor ensures
// this. The coroutine holds its own reference to the acceptor, so it can outlive the server
// object, but the contexts are plain pointers and must outlive the loop.
awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::vector<asio::io_context*> workers,
                           ClientSettingsPtr settings) {
  const auto& logger = log::defaultLogger();
  // Failures such as "too many open files" back off, 5 ms doubling up to 1 s, as the HTTP
  // front's accept loop does: retrying at once would spin while nothing is freed.
  std::chrono::milliseconds backoff{0};
  // The step also runs on continue, so a failed accept moves on to the next context too. With
  // three workers the order is 0, 1, 2, 0.
  for (std::size_t next = 0;; next = (next + 1) % workers.size()) {
    // Each context is run by one thread: a connection's coroutines never run at the same time,
    // so it needs no strand.
    auto exec = workers[next]->get_executor();
    // The new socket is bound to the worker's executor, not the acceptor's, so its later I/O
    // completes on the thread that runs its session.
    auto [ec, socket] = co_await acceptor->async_accept(exec, nothrow);
    if (ec) {
      // close() makes a pending accept fail, and the closed acceptor tells shutdown apart from a
      // passing failure. If the close comes during the backoff wait, the next accept fails and
      // ends the loop here.
      if (!acceptor->is_open()) co_return;
      // Successive failures wait 5, 10, 20, 40, 80, 160, 320, 640 and then 1000 ms, because 1280
      // is capped. One successful accept starts the series again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      logger.error(fmt::format("Failed to accept connection: {}; retrying in {}ms", ec.message(), backoff.count()));
      asio::steady_timer wait(acceptor->get_executor(), backoff);
      co_await wait.async_wait(nothrow);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto session = handleSocks5Connection(std::move(socket), settings);
    auto onEnd = logIfThrown("SOCKS5 connection ended by exception:", [](std::string_view t) { log::defaultLogger().error(t); });
    asio::co_spawn(exec, std::move(session), onEnd);
  }
}

}  // namespace

// Reads the version and method count, then the methods, and answers 5, 0. For example, 05 01 00
// makes it read one method byte and send 05 00. A wrong version returns before anything is
// written.
awaitable<Error> handleHandshake(tcp::socket& client) {
  std::array<std::uint8_t, 2> head{};
  if (auto ec = co_await readExactly(client, asio::buffer(head))) {
    co_return Error(fmt::format("failed to read handshake: {}", ec.message()));
  }
  if (head[0] != kSocksVersion) co_return Error(fmt::format("unsupported SOCKS version: {}", head[0]));
  // The count is one byte, so 255 entries hold the longest list. The list must be read even though
  // it is ignored, or its bytes would be taken for the start of the request.
  std::array<std::uint8_t, 255> methods{};
  if (head[1] > 0) {
    // Whatever was offered, the answer is "no authentication required".
    if (auto ec = co_await readExactly(client, asio::buffer(methods.data(), head[1]))) {
      co_return Error(fmt::format("failed to read authentication methods: {}", ec.message()));
    }
  }
  static constexpr std::array<std::uint8_t, 2> reply{kSocksVersion, 0};
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(reply), nothrow);
  (void)n;
  if (ec) co_return Error(fmt::format("failed to write handshake response: {}", ec.message()));
  co_return Error{};
}

// Parses version, command, reserved byte and address type, then an address whose length depends on
// the type, then the port. It writes nothing to the client: the success or failure reply belongs
// to the relay.
awaitable<Result<socks5Request>> handleRequest(tcp::socket& client) {
  std::array<std::uint8_t, 4> head{};
  if (auto ec = co_await readExactly(client, asio::buffer(head))) {
    co_return readFailed("request header", ec);
  }
  if (head[0] != kSocksVersion) co_return Error(fmt::format("unsupported SOCKS version: {}", head[0]));
  if (head[1] != kSocksCmdConnect && head[1] != kSocksCmdUdpAssociate) {
    co_return Error(fmt::format("unsupported command: {}", head[1]));
  }
  if (head[2] != 0) co_return Error(fmt::format("invalid reserved field: {}", head[2]));

  socks5Request req;
  req.command = head[1];
  switch (head[3]) {
    case kAtypIPv4: {
      std::array<std::uint8_t, 4> a{};
      if (auto ec = co_await readExactly(client, asio::buffer(a))) co_return readFailed("IPv4 address", ec);
      req.address = IPv4Text(a);
      break;
    }
    // The name is kept as text and not resolved here; for CONNECT it goes into the tunnel's
    // request header as it stands. A zero length leaves the address empty and parsing goes on to
    // the port.
    case kAtypDomain: {
      std::array<std::uint8_t, 1> len{};
      if (auto ec = co_await readExactly(client, asio::buffer(len))) co_return readFailed("domain length", ec);
      req.address.resize(len[0]);
      if (len[0] > 0) {
        if (auto ec = co_await readExactly(client, asio::buffer(req.address))) co_return readFailed("domain", ec);
      }
      break;
    }
    case kAtypIPv6: {
      std::array<std::uint8_t, 16> a{};
      if (auto ec = co_await readExactly(client, asio::buffer(a))) co_return readFailed("IPv6 address", ec);
      req.address = IPv6Text(a);
      break;
    }
    default:
      co_return Error(fmt::format("unsupported address type: {}", head[3]));
  }
  std::array<std::uint8_t, 2> port{};
  if (auto ec = co_await readExactly(client, asio::buffer(port))) co_return readFailed("port", ec);
  // The port arrives high byte first: 01 BB is 1 * 256 + 187 = 443.
  req.port = readBE16(port.data());

  log::defaultLogger().info(fmt::format("SOCKS5 request: {}:{}", req.address, req.port));
  co_return req;
}

awaitable<Error> handleRelay(tcp::socket& client, socks5Request request, ClientSettingsPtr settings) {
  switch (request.command) {
    case kSocksCmdConnect:
      co_return co_await handleTCPRelay(client, std::move(request), std::move(settings));
    case kSocksCmdUdpAssociate:
      co_return co_await handleUDPRelay(client, std::move(request), std::move(settings));
    // handleRequest has already refused other commands, so this branch matters only to a caller
    // that builds its own request.
    default:
      co_return Error(fmt::format("unsupported command: {}", request.command));
  }
}

// Owns the socket for the whole session while the handlers borrow it by reference, so each is
// awaited here rather than spawned. Handshake, request and relay errors all fall through to the
// closing step; an exception skips it and reaches the handler given to co_spawn.
awaitable<void> handleSocks5Connection(tcp::socket client, ClientSettingsPtr settings) {
  TaskGuard task;
  const auto& logger = log::defaultLogger();
  error_code ec;
  // Turns off Nagle's algorithm so small relayed writes are not held back. A failure is ignored,
  // as the connection works without it.
  client.set_option(tcp::no_delay(true), ec);
  if (log::enabled(log::Level::Debug)) {
    auto peer = client.remote_endpoint(ec);
    logger.debug(fmt::format("New connection from {}", ec ? std::string("unknown") : endpointText(peer)));
  }

  if (Error e = co_await handleHandshake(client)) {
    logger.error(fmt::format("Handshake failed: {}", e));
  } else {
    auto request = co_await handleRequest(client);
    if (!request) {
      logger.error(fmt::format("Request handling failed: {}", request.error()));
    } else if (Error r = co_await handleRelay(client, std::move(*request), settings)) {
      logger.error(fmt::format("Relay failed: {}", r));
    }
  }
  // After the last byte to the client: FIN, then what the client still sends is dropped until
  // it closes or the linger passes, so that the close is not a reset that loses our data.
  co_await closeWithoutReset(client, settings->closeLinger);
}

Socks5Server::Socks5Server(asio::io_context& ioc, ClientSettingsPtr settings, std::vector<asio::io_context*> workers)
    : ioc_(ioc), settings_(std::move(settings)), workers_(std::move(workers)) {
  // Without a worker list, sessions share the accepting context.
  if (workers_.empty()) workers_.push_back(&ioc_);
}

Socks5Server::~Socks5Server() { close(); }

// Each setup step runs only if the one before it succeeded, so ec keeps the first failure.
// acceptor_ is set only at the end, so a failed first call leaves it null.
Error Socks5Server::listen() {
  auto ep = resolveListenAddr(ioc_, settings_->listenAddr);
  if (!ep) return ep.error();
  auto acceptor = std::make_shared<tcp::acceptor>(ioc_);
  error_code ec;
  acceptor->open(ep->protocol(), ec);
  // Must come before bind to have effect; it lets a restarted server bind while old connections on
  // the port are still in TIME_WAIT.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(*ep, ec);
  if (ec) return Error(fmt::format("listen tcp {}: bind: {}", settings_->listenAddr, ec.message()));
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(fmt::format("listen tcp {}: listen: {}", settings_->listenAddr, ec.message()));
  acceptor_ = std::move(acceptor);
  return {};
}

// Gives the port actually bound, which matters when the configured port is 0 and the system picks
// one. Before a successful listen() it gives a default endpoint.
tcp::endpoint Socks5Server::localEndpoint() const {
  error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : tcp::endpoint{};
}

// Requires a successful listen(), as acceptor_ is dereferenced unchecked. The loop only begins to
// accept once the acceptor's context is run.
void Socks5Server::start() {
  auto loop = acceptLoop(acceptor_, workers_, settings_);
  auto onEnd = logIfThrown("SOCKS5 accept loop ended by exception:", [](std::string_view t) { log::defaultLogger().error(t); });
  asio::co_spawn(acceptor_->get_executor(), std::move(loop), onEnd);
}

void Socks5Server::close() {
  if (!acceptor_) return;
  auto acceptor = acceptor_;
  // The close is handed to the acceptor's executor so that it does not race with the accept loop
  // on another thread. The lambda captures the shared pointer and not this, because the destructor
  // also comes through here and the server may be gone when it runs.
  asio::dispatch(acceptor->get_executor(), [acceptor] {
    error_code ec;
    acceptor->close(ec);
  });
}

// Does not return: it exits with status 1 if listening fails, otherwise it sleeps forever, which
// keeps the pool and server locals alive. pause() returns after a handled signal, hence the loop
// around it.
void StartSocks5Server(ClientSettingsPtr settings) {
  const auto& logger = log::defaultLogger();
  // One io_context per usable core; connections are handed to them in turn.
  IoPool pool(usableCores());
  Socks5Server server(pool.main(), settings, pool.contexts());
  if (Error e = server.listen()) {
    logger.error(fmt::format("Failed to start SOCKS5 server: {}", e));
    std::exit(1);
  }
  logger.info(fmt::format("SOCKS5 server started on {}", endpointText(server.localEndpoint())));
  logger.info("Press Ctrl+C to stop the server");
  // Only queues the accept loop; pool.start() then sets the contexts running.
  server.start();
  pool.start();
  // The pool's work guards keep its threads running for the life of the process.
  for (;;) pause();
}

}  // namespace ferry
