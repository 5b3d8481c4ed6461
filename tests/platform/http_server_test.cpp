// The HTTP front: routing, redirects, time-outs, graceful shutdown and the upgrade hand-off,
// over real loopback sockets.
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http_server.hpp"
#include "platform/io_pool.hpp"
#include "platform/router.hpp"

namespace ferry::http {
namespace {

using namespace std::chrono_literals;

TEST(Router, PathsReachTheMostSpecificPattern) {
  Router r;
  // Registered in the node's order; "/" first here too, to show order does not matter.
  size_t root = r.add("/");
  size_t wsv = r.add("/wsv/{uid}");
  size_t sub = r.add("/sub/{uid}");
  size_t wsvless = r.add("/ws-vless");
  struct Case {
    const char* target;
    RouteMatch::Kind kind;
    size_t index;
    const char* uid;
    const char* location;
  };
  const Case cases[] = {
      {"/", RouteMatch::Kind::Handler, root, "", ""},
      {"/wsv/abc", RouteMatch::Kind::Handler, wsv, "abc", ""},
      {"/wsv/abc?ed=2560", RouteMatch::Kind::Handler, wsv, "abc", ""},
      {"/wsv/a%20b", RouteMatch::Kind::Handler, wsv, "a b", ""},
      {"/wsv/a%2Fb", RouteMatch::Kind::Handler, wsv, "a/b", ""},
      {"/sub/U", RouteMatch::Kind::Handler, sub, "U", ""},
      {"/ws-vless", RouteMatch::Kind::Handler, wsvless, "", ""},
      {"/wsv/", RouteMatch::Kind::Handler, root, "", ""},
      {"/wsv/a/b", RouteMatch::Kind::Handler, root, "", ""},
      {"/sub/", RouteMatch::Kind::Handler, root, "", ""},
      {"/ws-vless/", RouteMatch::Kind::Handler, root, "", ""},
      {"/wsv", RouteMatch::Kind::Handler, root, "", ""},
      {"/anything/else", RouteMatch::Kind::Handler, root, "", ""},
      {"/wsv//x", RouteMatch::Kind::Redirect, 0, "", "/wsv/x"},
      {"/wsv/./x?a=1", RouteMatch::Kind::Redirect, 0, "", "/wsv/x?a=1"},
      {"/a/../sub/u", RouteMatch::Kind::Redirect, 0, "", "/sub/u"},
      {"/x/..", RouteMatch::Kind::Redirect, 0, "", "/"},
      // Judged decoded, as the segments are matched.
      {"/wsv/%2E%2E", RouteMatch::Kind::Redirect, 0, "", "/"},
      {"/wsv/%2e/x", RouteMatch::Kind::Redirect, 0, "", "/wsv/x"},
      {"/wsv/a%2F%2Fb", RouteMatch::Kind::Redirect, 0, "", "/wsv/a/b"},
      {"/wsv/a%2F..%2Fb?ed=1", RouteMatch::Kind::Redirect, 0, "", "/wsv/b?ed=1"},
      {"/a%20b//c%3Fd", RouteMatch::Kind::Redirect, 0, "", "/a%20b/c%3Fd"},
      {"/wsv/%2E%2Ex", RouteMatch::Kind::Handler, wsv, "..x", ""},
      {"/wsv/%zz", RouteMatch::Kind::BadRequest, 0, "", ""},
      {"*", RouteMatch::Kind::BadRequest, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RouteMatch m = r.match(c.target);
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == RouteMatch::Kind::Handler) {
      EXPECT_EQ(m.index, c.index);
      std::string uid;
      for (auto& [k, v] : m.values)
        if (k == "uid") uid = v;
      EXPECT_EQ(uid, c.uid);
    }
    if (c.kind == RouteMatch::Kind::Redirect) {
      EXPECT_EQ(m.location, c.location);
    }
  }
}

TEST(Router, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"}, {"//", "/"}, {"/a//b/", "/a/b/"}, {"/a/./b", "/a/b"}, {"/a/b/..", "/a/"},
      {"/../a", "/a"}, {"/a/b/../../..", "/"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

ServerOptions withLog(ServerOptions opt, std::function<void(std::string_view)> log) {
  opt.errorLog = [log = std::move(log)](const char* file, int, std::string_view text) {
    log(std::string(std::strrchr(file, '/') ? std::strrchr(file, '/') + 1 : file) + ": " + std::string(text));
  };
  return opt;
}

// A node front with test handlers, run as the node runs it: a listener on each context of a
// pool, one thread per context.
class Front {
 public:
  explicit Front(ServerOptions opt = {}, unsigned contexts = 3)
      : pool_(contexts),
        server_(pool_.main(), pool_.contexts(), withLog(opt, [this](std::string_view line) {
          std::lock_guard lock(mu_);
          errors_.emplace_back(line);
        })) {
    server_.handle("/", [this](Exchange& ex) -> awaitable<void> {
      ++hits_;
      auto& res = ex.response();
      res.result(bhttp::status::ok);
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = "root " + std::string(ex.request().method_string());
      co_return;
    });
    // Records the thread each request of the client named in X-Client ran on.
    server_.handle("/where", [this](Exchange& ex) -> awaitable<void> {
      {
        std::lock_guard lock(mu_);
        threads_[std::string(ex.request()["X-Client"])].insert(std::this_thread::get_id());
      }
      ex.response().result(bhttp::status::ok);
      co_return;
    });
    // The socket options the accepted connection came with, as the kernel reports them.
    server_.handle("/options", [](Exchange& ex) -> awaitable<void> {
      beast::tcp_stream taken = ex.takeStream();
      const int fd = taken.socket().native_handle();
      auto get = [fd](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        ::getsockopt(fd, level, name, &v, &len);
        return v;
      };
      const std::string text =
          fmt::format("nodelay={} keepalive={} idle={} interval={} count={} user_timeout={}\n",
                      get(IPPROTO_TCP, TCP_NODELAY), get(SOL_SOCKET, SO_KEEPALIVE), get(IPPROTO_TCP, TCP_KEEPIDLE),
                      get(IPPROTO_TCP, TCP_KEEPINTVL), get(IPPROTO_TCP, TCP_KEEPCNT), get(IPPROTO_TCP, TCP_USER_TIMEOUT));
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      co_return;  // the taken stream closes the connection
    });
    server_.handle("/throw", [](Exchange&) -> awaitable<void> {
      throw std::runtime_error("bad\nline \"quoted\"");
      co_return;
    });
    server_.handle("/slow/{ms}", [this](Exchange& ex) -> awaitable<void> {
      ++hits_;
      int ms = std::stoi(std::string(ex.pathValue("ms")));
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
      co_await t.async_wait(nothrow);
      ex.response().result(bhttp::status::ok);
      ex.response().body() = "slow";
    });
    server_.handle("/hijack", [this](Exchange& ex) -> awaitable<void> {
      beast::tcp_stream s = ex.takeStream();
      std::string_view hello = "hijacked\n";
      co_await asio::async_write(s, asio::buffer(hello), nothrow);
      // Hold the connection until the client closes it.
      char b[64];
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(b), nothrow);
        if (ec) break;
      }
      ++hijackEnded_;
    });
    Error e = server_.listen("127.0.0.1:0");
    EXPECT_FALSE(e) << e.message();
    pool_.start();
    serving_ = std::async(std::launch::async, [this] { return server_.serve(); });
  }
  ~Front() {
    server_.stop(std::chrono::steady_clock::now() + 1s);
    if (serving_.valid()) serving_.wait();
    pool_.stop();
  }
  unsigned short port() const { return server_.port(); }
  Server& server() { return server_; }
  std::future<Error>& serving() { return serving_; }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::map<std::string, std::set<std::thread::id>> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  std::atomic<int> hits_{0};
  std::atomic<int> hijackEnded_{0};

 private:
  IoPool pool_;
  std::mutex mu_;
  std::vector<std::string> errors_;
  std::map<std::string, std::set<std::thread::id>> threads_;
  Server server_;
  std::future<Error> serving_;
};

// A blocking client connection.
struct Client {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  explicit Client(unsigned short port) { sock.connect({asio::ip::make_address("127.0.0.1"), port}); }
  void send(std::string_view s) { asio::write(sock, asio::buffer(s)); }
  // Reads one response (head and Content-Length body), or everything until EOF.
  std::string readResponse(bool headOnly = false) {
    std::string out;
    char b[4096];
    for (;;) {
      auto head = out.find("\r\n\r\n");
      if (head != std::string::npos) {
        auto cl = out.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
        if (headOnly || out.size() >= head + 4 + len) return out;
      }
      error_code ec;
      size_t n = sock.read_some(asio::buffer(b), ec);
      if (ec) return out;
      out.append(b, n);
    }
  }
  // True when the server closed the connection (EOF or reset) within `within`.
  bool closedWithin(std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    sock.non_blocking(true);
    char b[256];
    while (std::chrono::steady_clock::now() < until) {
      error_code ec;
      sock.read_some(asio::buffer(b), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) return true;
    }
    return false;
  }
};

TEST(HttpServer, AnswersEveryMethodAndRedirectsUncleanPaths) {
  Front f;
  struct Case {
    std::string request;
    std::string statusLine;
    std::string contains;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "root GET"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 OK", "root POST"},
      {"PUT /ws-vless/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "root PUT"},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "Content-Length: 9"},
      {"GET /wsv//x?ed=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 301 Moved Permanently", "Location: /wsv/x?ed=1"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client cl(f.port());
    cl.send(c.request);
    std::string res = cl.readResponse(c.request.starts_with("HEAD"));
    EXPECT_EQ(res.substr(0, res.find("\r\n")), c.statusLine);
    EXPECT_NE(res.find(c.contains), std::string::npos) << res;
    if (c.request.starts_with("HEAD")) {
      EXPECT_EQ(res.find("root"), std::string::npos);
    }
  }
}

TEST(HttpServer, LargeHeadersFitAndKeepAliveServesSeveralRequests) {
  Front f;
  Client cl(f.port());
  std::string big(20000, 'a');
  cl.send("GET / HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Protocol: " + big + "\r\n\r\n");
  EXPECT_NE(cl.readResponse().find("200 OK"), std::string::npos);
  cl.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(cl.readResponse().find("root GET"), std::string::npos);
  EXPECT_EQ(f.hits_.load(), 2);
}

TEST(HttpServer, IdleAndReadTimeoutsCloseConnections) {
  ServerOptions opt;
  opt.idleTimeout = 150ms;
  opt.readTimeout = 150ms;
  Front f(opt);
  Client idle(f.port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.readResponse();
  EXPECT_TRUE(idle.closedWithin(1000ms));
  Client partial(f.port());
  partial.send("GET / HTTP/1.1\r\nHost:");
  EXPECT_TRUE(partial.closedWithin(1000ms));
}

// The read time-out covers the whole first request from the accept on, not from its first byte;
// on a kept-alive connection the idle wait comes first and the read time-out starts after it.
TEST(HttpServer, TheReadTimeoutRunsFromTheAcceptForAFirstRequest) {
  ServerOptions opt;
  opt.idleTimeout = 2000ms;
  opt.readTimeout = 400ms;
  Front f(opt);
  Client late(f.port());
  std::this_thread::sleep_for(300ms);
  late.send("GET / HTTP/1.1\r\n");  // 300 ms after the accept...
  std::this_thread::sleep_for(200ms);
  late.send("Host: x\r\n\r\n");  // ...complete at 500 ms: too late
  EXPECT_EQ(late.readResponse(), "");
  EXPECT_EQ(f.hits_.load(), 0);

  Client kept(f.port());
  kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(kept.readResponse().find("200 OK"), std::string::npos);
  std::this_thread::sleep_for(600ms);  // idle longer than the read time-out, within the idle one
  kept.send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(200ms);
  kept.send("Host: x\r\n\r\n");
  EXPECT_NE(kept.readResponse().find("200 OK"), std::string::npos);
}

// The listeners of one server share the port; nobody else joins them, neither a server with one
// listener nor another with a listener per context (the way a second node would try), whether
// the first has one context or several.
TEST(HttpServer, SecondListenOnTheSamePortFails) {
  for (unsigned firstContexts : {1u, 3u}) {
    for (unsigned otherContexts : {1u, 2u}) {
      SCOPED_TRACE(fmt::format("{} contexts, then {}", firstContexts, otherContexts));
      Front f({}, firstContexts);
      IoPool pool(otherContexts);
      Server other(pool.main(), pool.contexts());
      std::string addr = "127.0.0.1:" + std::to_string(f.port());
      Error e = other.listen(addr);
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), "listen tcp " + addr + ": bind: address already in use");
      EXPECT_EQ(other.port(), 0);  // nothing of it left listening
      // The first still serves every connection.
      for (int i = 0; i < 8; ++i) {
        Client c(f.port());
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(c.readResponse().find("root GET"), std::string::npos);
      }
    }
  }
  asio::io_context ioc;
  EXPECT_EQ(Server(ioc, {}).listen("127.0.0.1:nosuchservice").message(),
            "listen tcp 127.0.0.1:nosuchservice: lookup tcp/nosuchservice: unknown port");
}

// Options set once on the listeners reach every accepted connection (the kernel copies them), on
// every context's listener.
TEST(HttpServer, AcceptedConnectionsInheritTheListenersOptions) {
  ServerOptions opt;
  opt.peerTimeout = std::chrono::seconds(300);
  Front f(opt, 3);
  for (int i = 0; i < 12; ++i) {
    Client c(f.port());
    c.send("GET /options HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.readResponse(), "nodelay=1 keepalive=1 idle=60 interval=30 count=10 user_timeout=300000\n");
  }
  Front plain({}, 2);  // no peer time-out: no keep-alive, but still no delay
  Client c(plain.port());
  c.send("GET /options HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readResponse().substr(0, 24), "nodelay=1 keepalive=0 id");
}

TEST(HttpServer, ShutdownClosesIdleAndWaitsForRequestsInProgress) {
  Front f;
  Client idle(f.port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.readResponse();
  Client fresh(f.port());  // connected, nothing sent
  Client busy(f.port());
  busy.send("GET /slow/300 HTTP/1.1\r\nHost: x\r\n\r\n");
  while (f.hits_.load() < 2) std::this_thread::sleep_for(1ms);

  auto start = std::chrono::steady_clock::now();
  Error e = f.server().stop(start + 3s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(e);
  EXPECT_GE(took, 250ms);  // waited for the slow request
  std::string res = busy.readResponse();
  EXPECT_NE(res.find("slow"), std::string::npos);
  EXPECT_NE(res.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(idle.closedWithin(200ms));
  EXPECT_TRUE(fresh.closedWithin(200ms));
  EXPECT_FALSE(f.serving().get());
}

TEST(HttpServer, ShutdownPastItsDeadlineReportsIt) {
  Front f;
  Client busy(f.port());
  busy.send("GET /slow/2000 HTTP/1.1\r\nHost: x\r\n\r\n");
  while (f.hits_.load() < 1) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  Error e = f.server().stop(start + 200ms);
  EXPECT_EQ(e.message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(HttpServer, UpgradedConnectionsAreNeitherWaitedForNorClosed) {
  Front f;
  Client ws(f.port());
  ws.send("GET /hijack HTTP/1.1\r\nHost: x\r\n\r\n");
  char b[9];
  asio::read(ws.sock, asio::buffer(b));
  EXPECT_EQ(std::string(b, 9), "hijacked\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.server().stop(start + 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(ws.closedWithin(200ms));  // still open after the shutdown
  EXPECT_EQ(f.hijackEnded_.load(), 0);
  ws.sock.close();
  for (int i = 0; i < 200 && f.hijackEnded_.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.hijackEnded_.load(), 1);
}

// Connections spread over every context's listener (the kernel picks one by the connection's
// addresses), and every request of a connection runs on its context's thread: the
// per-connection state relies on it instead of a lock.
TEST(HttpServer, EachConnectionStaysOnOneContextAndEveryContextTakesConnections) {
  Front f({}, 3);
  constexpr int kClients = 60;  // a context left out by chance: 3 * (2/3)^60, about 1e-10
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(f.port()));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kClients; ++i) {
      clients[i]->send("GET /where HTTP/1.1\r\nHost: x\r\nX-Client: " + std::to_string(i) + "\r\n\r\n");
      ASSERT_NE(clients[i]->readResponse().find("200 OK"), std::string::npos);
    }
  }
  auto threads = f.threads();
  ASSERT_EQ(threads.size(), static_cast<std::size_t>(kClients));
  std::map<std::thread::id, int> perThread;
  for (const auto& [client, ids] : threads) {
    EXPECT_EQ(ids.size(), 1u) << "client " << client << " moved between threads";
    ++perThread[*ids.begin()];
  }
  EXPECT_EQ(perThread.size(), 3u);
}

// Idle connections on every context are closed and requests in progress on several contexts are
// all waited for: the shutdown sweeps each context's table on its own thread.
TEST(HttpServer, ShutdownSweepsEveryContext) {
  Front f({}, 3);
  std::vector<std::unique_ptr<Client>> idle, busy;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<Client>(f.port()));
    busy.push_back(std::make_unique<Client>(f.port()));
    busy.back()->send("GET /slow/" + std::to_string(200 + 50 * i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  while (f.hits_.load() < 6) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.server().stop(start + 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);  // the slowest began 450 ms before
  for (auto& c : busy) EXPECT_NE(c->readResponse().find("slow"), std::string::npos);
  for (auto& c : idle) EXPECT_TRUE(c->closedWithin(200ms));
}

// A stop that comes before the listener is open (the node's start-up) keeps it from opening:
// nothing is left listening and serving ends at once.
TEST(HttpServer, ListenAfterShutdownOpensNothing) {
  IoPool pool(2);
  pool.start();
  Server s(pool.main(), pool.contexts());
  EXPECT_FALSE(s.stop(std::chrono::steady_clock::now() + 1s));
  EXPECT_FALSE(s.listen("127.0.0.1:0"));
  s.waitListened();
  EXPECT_EQ(s.port(), 0);
  EXPECT_FALSE(s.serve());
}

// A handler that throws costs its connection only; the error goes to the caller's log, the text
// quoted, and the shutdown does not wait for the connection that threw.
TEST(HttpServer, AHandlerThatThrowsIsLoggedAndTheServerGoesOn) {
  Front f;
  Client bad(f.port());
  bad.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bad.readResponse(), "");
  Client good(f.port());
  good.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(good.readResponse().find("root GET"), std::string::npos);
  for (int i = 0; i < 200 && f.errors().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(f.errors().size(), 1u);
  EXPECT_EQ(f.errors()[0], R"(http_server.cpp: http: panic serving connection: "bad\nline \"quoted\"")");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.server().stop(start + 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

}  // namespace
}  // namespace ferry::http
