#pragma once
// ferry's HTTP/1.1 front: accept loop, one coroutine per connection on the context it was handed
// to, the router, read/write/idle time-outs, graceful shutdown, and the hand-off of a connection
// to a WebSocket session (after which the server neither waits for it nor closes it).
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/asio.hpp"
#include "platform/error.hpp"
#include "platform/router.hpp"

namespace ferry::http {

namespace bhttp = beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

struct ServerOptions {
  std::chrono::milliseconds readTimeout{std::chrono::seconds(180)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(180)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(180)};
  std::uint32_t headerLimit = 64 * 1024;  // room for 2560 bytes of early data plus what proxies add
  std::uint64_t bodyLimit = 1024 * 1024;
  // Keep-alive and user time-out of every accepted connection (see setPeerTimeout); zero: none.
  std::chrono::seconds peerTimeout{0};
  // What the read buffers of all connections not yet upgraded may hold together, shared evenly by
  // the contexts (at least 256 KiB each); past a context's share, its connection that has held an
  // incomplete request longest is closed (zero: no bound).
  std::size_t requestHeadsMax = 0;
  // Where the server's own error reports go (accept errors, a handler that threw), one line per
  // call with the server's source position; none: they are dropped. The node passes its line log.
  std::function<void(const char* file, int line, std::string_view text)> errorLog;
};

// Fills `res` with the plain error reply: status, "text/plain; charset=utf-8", the message and a
// newline.
void plainError(Response& res, bhttp::status status, std::string_view message);

// One request as a handler sees it.
class Exchange {
 public:
  Exchange(Request& req, beast::tcp_stream& stream, beast::flat_buffer& buffer,
           std::vector<std::pair<std::string, std::string>> values, std::function<void()> onUpgrade)
      : req_(req), stream_(stream), buffer_(buffer), values_(std::move(values)),
        onUpgrade_(std::move(onUpgrade)) {}

  const Request& request() const { return req_; }
  Response& response() { return res_; }
  // The peer of the connection (a front, when there is one); unspecified when it is gone.
  tcp::endpoint remoteEndpoint() const {
    error_code ec;
    return stream_.socket().remote_endpoint(ec);
  }
  // The percent-decoded value of a `{name}` segment; empty when the pattern has none.
  std::string_view pathValue(std::string_view name) const;

  // Bytes the server read past the end of the request (a client that did not wait for the
  // handshake answer).
  std::size_t bufferedBytes() const { return buffer_.size(); }

  // Takes the connection out of the server's hands for a protocol upgrade: its deadlines are
  // cleared, and the server will neither write a response nor wait for or close it. The
  // returned stream is the connection; the handler owns it from now on.
  beast::tcp_stream takeStream();
  bool upgraded() const { return upgraded_; }

 private:
  Request& req_;
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  std::vector<std::pair<std::string, std::string>> values_;
  std::function<void()> onUpgrade_;
  Response res_;
  bool upgraded_ = false;
};

using Handler = std::function<awaitable<void>(Exchange&)>;

class Server {
 public:
  // Each of `workers` (`ioc` when there are none) gets a listener of its own on the one port
  // (SO_REUSEPORT; the kernel spreads new connections over them by their addresses), accepts on
  // its own thread, and keeps what it accepted for life: no connection is handed between threads.
  // Every one of these contexts must be run by exactly one thread: a connection's coroutines and
  // its entry in the connection table rely on that instead of a strand or a lock (an IoPool's
  // contexts are run that way). `ioc` runs the server's own work.
  Server(asio::io_context& ioc, std::vector<asio::io_context*> workers, ServerOptions options = {});
  ~Server();

  // Routes are registered before listen().
  void handle(std::string_view pattern, Handler handler);

  // Binds and listens on "host:port" text (an empty port lets the system choose). The error text
  // reads like "listen tcp 0.0.0.0:80: bind: address already in use": the first listener binds
  // alone (a port anyone listens on refuses it, another ferry's included) and opens the port to
  // its siblings only once it holds it. After stop() has begun
  // it opens nothing and returns no error (serve() then returns at once), so a stop that comes
  // during start-up leaves no listener behind whichever thread gets there first.
  Error listen(const std::string& address);
  // Blocks until listen() has returned, on whichever thread it runs.
  void waitListened();
  // Port actually bound (after listen()).
  unsigned short port() const;
  // Serves until stop(); blocks the calling thread. Returns an error when accepting failed
  // for good; no error after stop().
  Error serve();

  // Graceful stop: closes the listener and idle connections, waits for requests in progress
  // until `deadline`. Upgraded connections are neither waited for nor closed. Returns
  // "context deadline exceeded" when the deadline came first. Callable from any thread but the
  // io threads.
  Error stop(std::chrono::steady_clock::time_point deadline);

 private:
  struct Conn;
  struct Table;
  awaitable<void> acceptLoop(Table& table);
  void closeListeners();
  awaitable<void> serveConn(std::shared_ptr<Conn> conn);
  enum class ConnState : std::uint8_t { Idle, Active, Upgraded, Gone };
  void setState(Conn& conn, ConnState state);
  void wakeShutdown();
  bool quiet() const;
  void reportError(int line, std::string_view text) const;
  class CountedBuffer;
  // The bound on what connections hold before their upgrade (requestHeadsMax); each runs on the
  // connection's own thread.
  void account(Conn& conn);
  void markPartial(Conn& conn, bool partial);
  void evictOldestPartial(Table& table);

  asio::io_context& ioc_;
  ServerOptions options_;
  Router router_;
  std::vector<Handler> handlers_;
  // One listener and connection table per context, touched only by that context's thread: the
  // per-connection path takes no lock shared with other threads. A shutdown posts its work to each.
  std::vector<std::unique_ptr<Table>> tables_;

  std::atomic<bool> shuttingDown_{false};
  std::atomic<std::uint64_t> evictions_{0};  // connections closed for the bound on request heads
  std::mutex mu_;                     // guards serving_, listened_, serveError_; orders listen() and stop()
  std::condition_variable serveCv_;   // serving_ or listened_ changed
  std::condition_variable quietCv_;   // during a shutdown: a table swept, or its last request ended
  std::size_t serving_ = 0;  // accept loops running
  bool listenersClosed_ = false;  // after one accept loop failed for good
  bool listened_ = false;
  Error serveError_;
};

}  // namespace ferry::http
