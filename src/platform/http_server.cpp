#include "platform/http_server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <netdb.h>

#include <cctype>
#include <charconv>
#include <limits>

#include "platform/log_if_thrown.hpp"
#include "platform/task_counter.hpp"
#include "platform/tcp_options.hpp"

namespace ferry::http {
namespace {

// System error texts in the lower-case form operators know from other servers' logs.
std::string errText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
      std::islower(static_cast<unsigned char>(m[1]))) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::timed_out || ec.value() == ENFILE;
}

Error parsePort(std::string_view text, unsigned short& port) {
  if (text.empty()) {
    port = 0;
    return {};
  }
  bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v > 65535) {
      return Error(fmt::format("address {}: invalid port", text));
    }
    port = static_cast<unsigned short>(v);
    return {};
  }
  std::string name(text);
  servent se{};
  servent* result = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &result) == 0 && result) {
    port = ntohs(static_cast<uint16_t>(result->s_port));
    return {};
  }
  return Error(fmt::format("lookup tcp/{}: unknown port", text));
}

}  // namespace

void plainError(Response& res, bhttp::status status, std::string_view message) {
  res.result(status);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(message);
  res.body().push_back('\n');
}

std::string_view Exchange::pathValue(std::string_view name) const {
  for (const auto& [k, v] : values_) {
    if (k == name) return v;
  }
  return {};
}

beast::tcp_stream Exchange::takeStream() {
  stream_.expires_never();
  // The request buffer stays with the server's connection state for the life of the upgraded
  // connection; when nothing in it is still unread, its memory goes now.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  upgraded_ = true;
  if (onUpgrade_) onUpgrade_();
  return std::move(stream_);
}

// The live connections of one context, in a list threaded through them. Only that context's
// thread touches the list and the states; `busy` and `swept` are also read by a shutdown waiting
// on another thread. Aligned to a cache line of its own, so contexts never share one.
struct alignas(64) Server::Table {
  explicit Table(asio::io_context& c) : ioc(c), acceptor(c) {}
  asio::io_context& ioc;
  tcp::acceptor acceptor;  // this context's listener
  Conn* head = nullptr;
  // Connections reading a request, oldest first.
  Conn* partialHead = nullptr;
  Conn* partialTail = nullptr;
  std::size_t headBytes = 0;  // read buffers of this context's connections not yet upgraded
  std::atomic<std::size_t> busy{0};  // connections with a request in progress
  std::atomic<bool> swept{false};    // a shutdown has closed the idle connections here
};

struct Server::Conn {
  Conn(tcp::socket s, Table& t) : stream(std::move(s)), table(t) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  Table& table;
  ConnState state = ConnState::Idle;
  Conn* prev = nullptr;
  Conn* next = nullptr;
  std::size_t held = 0;  // the buffer's capacity as last counted in its table's headBytes
  bool partial = false;
  bool evicted = false;
  std::weak_ptr<Conn> self;
  Conn* partialPrev = nullptr;
  Conn* partialNext = nullptr;
};

// The connection's read buffer as the HTTP reader sees it, counting each growth in the server's
// total as it happens (the reader grows the buffer while a head arrives, before it returns).
class Server::CountedBuffer {
 public:
  using const_buffers_type = beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;
  CountedBuffer(Server& s, Conn& c) : s_(s), c_(c) {}
  std::size_t size() const { return c_.buffer.size(); }
  std::size_t max_size() const { return c_.buffer.max_size(); }
  std::size_t capacity() const { return c_.buffer.capacity(); }
  const_buffers_type data() const { return c_.buffer.data(); }
  mutable_buffers_type data() { return c_.buffer.data(); }
  const_buffers_type cdata() const { return c_.buffer.cdata(); }
  mutable_buffers_type prepare(std::size_t n) {
    auto b = c_.buffer.prepare(n);
    s_.account(c_);
    return b;
  }
  void commit(std::size_t n) { c_.buffer.commit(n); }
  void consume(std::size_t n) { c_.buffer.consume(n); }

 private:
  Server& s_;
  Conn& c_;
};

namespace {
// The least each context may hold however small the bound: room for two heads at the limit.
constexpr std::size_t kMinHeadShare = 256 * 1024;
}  // namespace

void Server::account(Conn& conn) {
  if (options_.requestHeadsMax == 0 || conn.evicted) return;
  const bool counted = conn.state != ConnState::Upgraded && conn.state != ConnState::Gone;
  const std::size_t now = counted ? conn.buffer.capacity() : 0;
  Table& t = conn.table;
  t.headBytes = t.headBytes - conn.held + now;
  const bool grew = now > conn.held;
  conn.held = now;
  if (grew) evictOldestPartial(t);
}

void Server::markPartial(Conn& conn, bool partial) {
  if (options_.requestHeadsMax == 0 || conn.partial == partial) return;
  Table& t = conn.table;
  conn.partial = partial;
  if (partial) {
    conn.partialPrev = t.partialTail;
    conn.partialNext = nullptr;
    if (t.partialTail) {
      t.partialTail->partialNext = &conn;
    } else {
      t.partialHead = &conn;
    }
    t.partialTail = &conn;
  } else {
    (conn.partialPrev ? conn.partialPrev->partialNext : t.partialHead) = conn.partialNext;
    (conn.partialNext ? conn.partialNext->partialPrev : t.partialTail) = conn.partialPrev;
    conn.partialPrev = conn.partialNext = nullptr;
  }
}

// Each context keeps its share of the bound, so a growth is answered on the spot, on the thread
// that saw it: the oldest incomplete requests of this context are closed until its share holds.
// A closed connection's buffer counts as given back at once (it is freed when its reader, woken by
// the close, ends); it leaves the list of incomplete requests then.
void Server::evictOldestPartial(Table& t) {
  const std::size_t share = std::max<std::size_t>(options_.requestHeadsMax / tables_.size(), kMinHeadShare);
  for (Conn* c = t.partialHead; c && t.headBytes > share; c = c->partialNext) {
    if (c->evicted) continue;
    c->evicted = true;
    t.headBytes -= c->held;
    c->held = 0;
    const std::uint64_t n = evictions_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % 1000 == 0) {
      reportError(__LINE__, fmt::format("http: connections not yet upgraded hold over {} bytes: closed the one whose "
                                        "request was incomplete longest ({} so far)",
                                        options_.requestHeadsMax, n));
    }
    // Closed from the queue: the reader that is growing the buffer now may be this very one. A
    // request that came whole meanwhile is not closed for it: the connection is counted again.
    std::shared_ptr<Conn> keep = c->self.lock();
    asio::post(t.ioc, [this, keep] {
      if (!keep) return;
      if (!keep->partial) {
        keep->evicted = false;
        account(*keep);
        return;
      }
      error_code ignored;
      keep->stream.socket().close(ignored);
    });
  }
}

Server::Server(asio::io_context& ioc, std::vector<asio::io_context*> workers, ServerOptions options)
    : ioc_(ioc), options_(std::move(options)) {
  if (workers.empty()) workers.push_back(&ioc);
  for (asio::io_context* w : workers) tables_.push_back(std::make_unique<Table>(*w));
}

Server::~Server() = default;

void Server::handle(std::string_view pattern, Handler handler) {
  router_.add(pattern);
  handlers_.push_back(std::move(handler));
}

void Server::reportError(int line, std::string_view text) const {
  if (options_.errorLog) options_.errorLog(__FILE__, line, text);
}

Error Server::listen(const std::string& address) {
  // Held throughout, so a shutdown either finds the listener open (and closes it) or finds none
  // and keeps this from opening one.
  std::lock_guard lock(mu_);
  struct MarkListened {
    Server& s;
    ~MarkListened() {
      s.listened_ = true;
      s.serveCv_.notify_all();
    }
  } markListened{*this};
  if (shuttingDown_.load()) return {};
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Error(fmt::format("listen tcp {}: address {}: missing port in address", address, address));
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned short port = 0;
  if (Error e = parsePort(std::string_view(address).substr(colon + 1), port)) {
    return Error(fmt::format("listen tcp {}: {}", address, e.message()));
  }
  error_code ec;
  asio::ip::address ip = host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                      : asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) {
      return Error(fmt::format("listen tcp {}: lookup {}: no such host", address, host));
    }
    ip = results.begin()->endpoint().address();
  }
  tcp::endpoint ep(ip, port);
  // The first listener binds without SO_REUSEPORT, so the bind fails while anything listens on
  // the port; only then is the port opened to the other contexts' listeners (the kernel keeps the
  // option's value at bind time for the bind's own check, and groups the listeners when they
  // listen). A second node on the port therefore fails as with a single listener.
  const bool several = tables_.size() > 1;
  auto fail = [&](std::string_view step, const error_code& e) {
    for (auto& t : tables_) {
      error_code ignored;
      t->acceptor.close(ignored);
    }
    return Error(fmt::format("listen tcp {}: {}: {}", address, step, errText(e)));
  };
  const int on = 1;
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    tcp::acceptor& a = tables_[i]->acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && i > 0 && ::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      ec = error_code(errno, asio::error::get_system_category());
    }
    if (!ec) a.bind(ep, ec);
    if (ec) return fail("bind", ec);
    if (i == 0) {
      ep.port(a.local_endpoint(ec).port());  // the port the system chose, for the others
      if (!ec && several && ::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        ec = error_code(errno, asio::error::get_system_category());
      }
      if (ec) return fail("bind", ec);
    }
    // Accepted connections inherit these from the listener (Linux copies them to the accepted
    // socket): no system call per connection.
    a.set_option(tcp::no_delay(true), ec);
    setPeerTimeout(a.native_handle(), options_.peerTimeout);
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
  }
  return {};
}

void Server::waitListened() {
  std::unique_lock lock(mu_);
  serveCv_.wait(lock, [this] { return listened_; });
}

unsigned short Server::port() const {
  error_code ec;
  auto ep = tables_.front()->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Each listener is closed on its own context's thread.
void Server::closeListeners() {
  for (const auto& t : tables_) {
    Table* table = t.get();
    asio::post(table->ioc, [table] {
      error_code ignored;
      table->acceptor.close(ignored);
    });
  }
}

Error Server::serve() {
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_) return {};
    serving_ = tables_.size();
  }
  for (const auto& t : tables_) {
    asio::co_spawn(t->ioc, acceptLoop(*t), [this](std::exception_ptr e) {
      if (e) reportError(__LINE__, thrownText("http: accept loop failed:", e));
      std::lock_guard lock(mu_);
      if (e && !serveError_) serveError_ = Error("accept loop failed");
      // One listener failing for good ends serving: the others are closed too.
      if (serveError_ && !shuttingDown_ && !listenersClosed_) {
        listenersClosed_ = true;
        closeListeners();
      }
      --serving_;
      serveCv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  serveCv_.wait(lock, [this] { return serving_ == 0; });
  if (shuttingDown_) return {};
  return serveError_;
}

awaitable<void> Server::acceptLoop(Table& table) {
  TaskGuard task;
  tcp::acceptor& acceptor = table.acceptor;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(nothrow);
    if (ec) {
      if (shuttingDown_.load()) co_return;
      if (isTemporaryAcceptError(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        reportError(__LINE__, fmt::format("http: Accept error: accept tcp: {}; retrying in {}ms", errText(ec), backoff.count()));
        asio::steady_timer t(acceptor.get_executor(), backoff);
        co_await t.async_wait(nothrow);
        continue;
      }
      std::lock_guard lock(mu_);
      if (!serveError_) serveError_ = Error(fmt::format("accept tcp: {}", errText(ec)));
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    auto conn = std::make_shared<Conn>(std::move(sock), table);
    conn->self = conn;
    auto onEnd = logIfThrown("http: panic serving connection:", [this](std::string_view t) { reportError(__LINE__, t); });
    asio::co_spawn(table.ioc, serveConn(std::move(conn)), std::move(onEnd));
  }
}

// Runs on the connection's own context. Nobody is woken while the server serves (a wake-up per
// state change costs a futex call and a context switch per connection); during a shutdown, a
// table whose last request in progress ended wakes the waiting shutdown.
void Server::setState(Conn& conn, ConnState state) {
  const bool was = conn.state == ConnState::Active;
  const bool is = state == ConnState::Active;
  conn.state = state;
  if (was == is) return;
  Table& t = conn.table;
  const std::size_t busy = t.busy.load(std::memory_order_relaxed) + (is ? 1 : std::size_t(-1));
  t.busy.store(busy, std::memory_order_release);
  if (busy == 0 && shuttingDown_.load()) wakeShutdown();
}

void Server::wakeShutdown() {
  { std::lock_guard lock(mu_); }  // the waiter is either before its check or asleep
  quietCv_.notify_all();
}

// Every table swept, and no request in progress anywhere. A table's thread sees the shutdown flag
// from its sweep on, so each later change of `busy` to zero wakes the waiter.
bool Server::quiet() const {
  for (const auto& t : tables_) {
    if (!t->swept.load(std::memory_order_acquire) || t->busy.load(std::memory_order_acquire) != 0) return false;
  }
  return true;
}

awaitable<void> Server::serveConn(std::shared_ptr<Conn> conn) {
  TaskGuard task;
  auto& stream = conn->stream;
  auto& buffer = conn->buffer;
  bool upgraded = false;
  Table& table = conn->table;
  conn->next = table.head;
  if (table.head) table.head->prev = conn.get();
  table.head = conn.get();

  // Only a handler is expected to throw; whatever throws, the connection leaves its table before
  // the exception goes on to the completion handler that logs it.
  std::exception_ptr thrown;
  try {
    // The whole request must arrive within the read time-out counted from the start of reading it:
    // from the accept for a connection's first request; for a kept-alive connection, the wait for
    // its next request runs under the idle time-out, and the read time-out starts with its first
    // byte.
    bool firstRequest = true;
    for (;;) {
      setState(*conn, ConnState::Idle);
      if (shuttingDown_.load()) break;
      if (firstRequest) stream.expires_after(options_.readTimeout);
      if (buffer.size() == 0) {
        if (!firstRequest) stream.expires_after(options_.idleTimeout);
        auto space = buffer.prepare(4096);
        account(*conn);
        auto [ec, n] = co_await stream.async_read_some(space, nothrow);
        if (ec) break;
        buffer.commit(n);
      }
      setState(*conn, ConnState::Active);

      if (!firstRequest) stream.expires_after(options_.readTimeout);
      firstRequest = false;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(options_.headerLimit);
      parser.body_limit(options_.bodyLimit);
      markPartial(*conn, true);
      CountedBuffer counted(*this, *conn);
      auto [rec, rn] = co_await bhttp::async_read(stream, counted, parser, nothrow);
      markPartial(*conn, false);
      if (rec) {
        const char* answer = nullptr;
        if (rec == bhttp::error::header_limit) {
          answer = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Connection: close\r\n\r\n431 Request Header Fields Too Large";
        } else if (rec == bhttp::error::body_limit) {
          answer = "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Connection: close\r\n\r\n413 Request Entity Too Large";
        } else if (rec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() && rec != bhttp::error::end_of_stream &&
                   rec != bhttp::error::partial_message) {
          answer = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Connection: close\r\n\r\n400 Bad Request";
        }
        if (answer) {
          stream.expires_after(options_.writeTimeout);
          co_await asio::async_write(stream, asio::buffer(std::string_view(answer)), nothrow);
        }
        break;
      }
      Request req = parser.release();
      stream.expires_after(options_.writeTimeout);

      RouteMatch m = router_.match(req.target());
      Exchange ex(req, stream, buffer, std::move(m.values), [&] {
        setState(*conn, ConnState::Upgraded);
        account(*conn);
      });
      Response& res = ex.response();
      res.version(req.version());
      switch (m.kind) {
        case RouteMatch::Kind::Handler: {
          auto& handler = handlers_[m.index];
          co_await handler(ex);
          break;
        }
        case RouteMatch::Kind::Redirect: {
          res.result(bhttp::status::moved_permanently);
          res.set(bhttp::field::location, m.location);
          if (req.method() == bhttp::verb::get || req.method() == bhttp::verb::head) {
            res.set(bhttp::field::content_type, "text/html; charset=utf-8");
            res.body() = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", m.location);
          }
          break;
        }
        case RouteMatch::Kind::BadRequest:
          plainError(res, bhttp::status::bad_request, "400 Bad Request");
          res.keep_alive(false);
          break;
        case RouteMatch::Kind::NotFound:
          plainError(res, bhttp::status::not_found, "404 page not found");
          break;
      }
      if (ex.upgraded()) {
        upgraded = true;
        break;
      }
      bool keepAlive = req.keep_alive() && res.keep_alive();
      if (shuttingDown_.load()) keepAlive = false;
      if (m.kind == RouteMatch::Kind::BadRequest) keepAlive = false;
      res.keep_alive(keepAlive);
      res.prepare_payload();
      error_code wec;
      if (req.method() == bhttp::verb::head) {
        bhttp::response_serializer<bhttp::string_body> sr(res);
        std::tie(wec, std::ignore) = co_await bhttp::async_write_header(stream, sr, nothrow);
      } else {
        std::tie(wec, std::ignore) = co_await bhttp::async_write(stream, res, nothrow);
      }
      if (wec || !keepAlive) break;
      // A large head's buffer is not kept for the next request of a kept-alive connection.
      if (buffer.size() == 0 && buffer.capacity() > 16 * 1024) {
        buffer.shrink_to_fit();
        account(*conn);
      }
    }
  } catch (...) {
    thrown = std::current_exception();
  }

  if (!upgraded) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }
  if (conn->prev) {
    conn->prev->next = conn->next;
  } else {
    table.head = conn->next;
  }
  if (conn->next) conn->next->prev = conn->prev;
  markPartial(*conn, false);
  setState(*conn, ConnState::Gone);
  account(*conn);
  if (thrown) std::rethrow_exception(thrown);
}

Error Server::stop(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    shuttingDown_.store(true);
  }
  closeListeners();
  // Each table is swept on its own thread. A connection idle now is closed; one that was busy
  // sees the flag when its request ends and closes itself; one not yet in its table when the sweep
  // runs sees the flag before it reads anything.
  for (const auto& t : tables_) {
    Table* table = t.get();
    asio::post(table->ioc, [this, table] {
      for (Conn* c = table->head; c; c = c->next) {
        if (c->state != ConnState::Idle) continue;
        error_code ignored;
        c->stream.socket().close(ignored);
      }
      table->swept.store(true, std::memory_order_release);
      wakeShutdown();
    });
  }
  std::unique_lock lock(mu_);
  if (!quietCv_.wait_until(lock, deadline, [this] { return quiet(); })) return Error("context deadline exceeded");
  return {};
}

}  // namespace ferry::http
