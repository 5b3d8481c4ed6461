#include "platform/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/net_test_support.hpp"

namespace ferry {
namespace {
using namespace nettest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// One scripted exchange: the server records the raw request, writes `answer`, and then either
// closes or, with `hold`, keeps the connection open and silent.
struct Script {
  std::string answer;
  bool hold = false;
  std::string received{};
};

std::size_t contentLength(const std::string& head) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto pos = lower.find("\r\ncontent-length:");
  return pos == std::string::npos ? 0 : std::stoul(head.substr(pos + 17));
}

template <class Stream>
awaitable<void> play(Stream& stream, std::shared_ptr<Script> script) {
  std::string rest;
  std::string head = co_await readHead(stream, rest);
  const std::size_t want = contentLength(head);
  char buf[4096];
  while (rest.size() < want) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), nothrow);
    if (ec) break;
    rest.append(buf, n);
  }
  script->received = head + rest;
  co_await asio::async_write(stream, asio::buffer(script->answer), nothrow);
  if (script->hold) co_await sleepFor(60s);
}

awaitable<void> playPlain(tcp::socket sock, std::shared_ptr<Script> script) { co_await play(sock, script); }

awaitable<void> playTls(tcp::socket sock, std::shared_ptr<ssl::context> ctx, std::shared_ptr<Script> script) {
  beast::ssl_stream<tcp::socket> tls(std::move(sock), *ctx);
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, nothrow);
  if (ec) co_return;
  co_await play(tls, script);
}

TestServer::Handler scripted(std::shared_ptr<Script> script, std::shared_ptr<ssl::context> tls = nullptr) {
  if (tls) return [script, tls](tcp::socket s) { return playTls(std::move(s), tls, script); };
  return [script](tcp::socket s) { return playPlain(std::move(s), script); };
}

HttpClientOptions noProxy(std::chrono::milliseconds timeout = 5000ms) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.proxy = ProxyConfig();
  return o;
}

// Runs one request on a fresh context with the given servers already listening.
struct Call {
  std::optional<Result<HttpResponse>> result;
  Clock::duration took{};
};

awaitable<void> callInto(HttpRequest req, HttpClientOptions opts, Call* out) {
  const auto t0 = Clock::now();
  auto r = co_await httpRequest(std::move(req), std::move(opts));
  out->took = Clock::now() - t0;
  out->result.emplace(std::move(r));
}

Call call(asio::io_context& ctx, HttpRequest req, HttpClientOptions opts) {
  Call c;
  runTest(ctx, callInto(std::move(req), std::move(opts), &c));
  return c;
}

std::string url(const std::string& scheme, const std::string& host, std::uint16_t port, const std::string& path) {
  return scheme + "://" + host + ":" + std::to_string(port) + path;
}

TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheAnswer) {
  struct Case {
    std::string name, method, path;
    HttpHeaders headers;
    std::string body;
    std::string expectedAfterHost;  // the request bytes after the Host line
    std::string answer;
    int status;
    std::string body_back;
  };
  const std::string json = "{\"traffic\":{}}\n";
  const std::vector<Case> cases = {
      {"post with body", "POST", "/api/node?x=1&y=%2F",
       {{"Content-Type", "application/json"}, {"Authorization", "tok en"}}, json,
       "Content-Type: application/json\r\nAuthorization: tok en\r\nContent-Length: 15\r\n\r\n" + json,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n{}\n",
       500, "{}\n"},
      {"empty header value and empty post body", "POST", "/api/node", {{"Authorization", ""}}, "",
       "Authorization: \r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnull", 200,
       "null"},
      {"get, chunked answer", "GET", "", {}, "", "\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "abcde"},
      {"answer ended by close", "GET", "/x", {}, "", "\r\n", "HTTP/1.1 201 Created\r\n\r\nto the end", 201,
       "to the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto script = std::make_shared<Script>(Script{c.answer});
    TestServer server(ctx, scripted(script));
    const std::string target = url("http", "127.0.0.1", server.port(), c.path);
    auto got = call(ctx, HttpRequest{c.method, target, c.headers, c.body}, noProxy());
    ASSERT_TRUE(got.result->ok()) << got.result->error().message();
    const std::string requestLine = c.method + " " + (c.path.empty() ? "/" : c.path) + " HTTP/1.1\r\n";
    EXPECT_EQ(script->received,
              requestLine + "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n" + c.expectedAfterHost);
    const auto& res = got.result->value();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body_back);
    EXPECT_FALSE(res.bodyError) << res.bodyError.message();
  }
}

TEST(HttpClient, AnswerHeadersAreKept) {
  asio::io_context ctx;
  auto script = std::make_shared<Script>(
      Script{"HTTP/1.1 404 Not Found\r\nX-One: 1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nno"});
  TestServer server(ctx, scripted(script));
  auto got = call(ctx, HttpRequest{"GET", url("http", "127.0.0.1", server.port(), "/")}, noProxy());
  ASSERT_TRUE(got.result->ok());
  const auto& res = got.result->value();
  EXPECT_EQ(res.reason, "Not Found");
  EXPECT_EQ(res.header("x-one"), "1");
  EXPECT_EQ(res.header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(res.header("absent"), "");
}

TEST(HttpClient, HttpsVerifiesTheServerAgainstTheTrustStore) {
  const auto& pki = TestPki::get();
  struct Case {
    std::string host;
    bool otherCert;
    bool ok;
  };
  const std::vector<Case> cases = {{"localhost", false, true}, {"127.0.0.1", false, true},
                                   {"localhost", true, false}, {"127.0.0.1", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.otherCert ? " with a certificate for other.example" : ""));
    asio::io_context ctx;
    auto script = std::make_shared<Script>(Script{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    TestServer server(ctx, scripted(script, pki.serverContext(c.otherCert)));
    const std::string target = url("https", c.host, server.port(), "/api/node");
    auto got = call(ctx, HttpRequest{"POST", target, {{"Authorization", "secret-token"}}, "{}"}, noProxy());
    if (c.ok) {
      ASSERT_TRUE(got.result->ok()) << got.result->error().message();
      EXPECT_EQ(got.result->value().body, "ok");
      EXPECT_THAT(script->received, HasSubstr("\r\n\r\n{}"));
    } else {
      ASSERT_FALSE(got.result->ok());
      EXPECT_THAT(got.result->error().message(),
                  StartsWith("Post \"" + target + "\": tls: failed to verify certificate: "));
      EXPECT_THAT(got.result->error().message(), Not(HasSubstr("secret-token")));
      EXPECT_EQ(script->received, "");
    }
  }
}

TEST(HttpClient, OneBudgetCoversTheHeadAndTheBody) {
  const auto& pki = TestPki::get();
  constexpr auto budget = 300ms;
  const std::string headTimeout = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  const std::string bodyTimeout =
      "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
  struct Case {
    std::string name;
    bool tls;
    std::string answer;
    bool hold;
    std::size_t maxBody;
    std::string headError;  // expected error text after the prefix, or empty
    std::string body, bodyError;
    bool waitsForBudget;
  };
  const std::vector<Case> cases = {
      {"no head", false, "", true, 1024, headTimeout, "", "", true},
      {"no head over TLS", true, "", true, 1024, headTimeout, "", "", true},
      {"half a head", false, "HTTP/1.1 200 OK\r\nContent-", true, 1024, headTimeout, "", "", true},
      {"body still arriving", false, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true, 1024, "",
       "0123456789", bodyTimeout, true},
      {"body still arriving over TLS", true, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true,
       1024, "", "0123456789", bodyTimeout, true},
      {"declared body over the limit", false, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n123456789", false, 8,
       "", "", "http: response body too large (limit 8 bytes)", false},
      {"chunked body over the limit", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n", false, 8, "",
       "", "http: response body too large (limit 8 bytes)", false},
      {"body cut short", false, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", false, 1024, "", "short",
       "unexpected EOF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto script = std::make_shared<Script>(Script{c.answer, c.hold});
    TestServer server(ctx, scripted(script, c.tls ? pki.serverContext() : nullptr));
    const std::string target = url(c.tls ? "https" : "http", "localhost", server.port(), "/api/node");
    auto opts = noProxy(budget);
    opts.maxBodyBytes = c.maxBody;
    auto got = call(ctx, HttpRequest{"POST", target, {{"Authorization", "secret-token"}}, "{}"}, opts);
    if (c.waitsForBudget) {
      EXPECT_GE(got.took, budget);
      EXPECT_LT(got.took, budget + 2s);
    } else {
      EXPECT_LT(got.took, budget);
    }
    if (!c.headError.empty()) {
      ASSERT_FALSE(got.result->ok());
      EXPECT_EQ(got.result->error().message(), "Post \"" + target + "\": " + c.headError);
      continue;
    }
    ASSERT_TRUE(got.result->ok()) << got.result->error().message();
    const auto& res = got.result->value();
    EXPECT_EQ(res.status, 200);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(res.bodyError.message(), c.bodyError);
  }
}

TEST(HttpClient, GoesThroughTheHttpProxy) {
  const auto& pki = TestPki::get();
  // Plain http is forwarded in absolute form, https tunnelled with CONNECT; the target name
  // resolves only at the proxy.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    asio::io_context ctx;
    auto script = std::make_shared<Script>(Script{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n{}\r\n"});
    TestServer server(ctx, scripted(script, tls ? pki.serverContext() : nullptr));
    TestProxy proxy(ctx);
    auto opts = noProxy();
    opts.proxy = ProxyConfig(proxy.url("user:p%40ss"), proxy.url("user:p%40ss"), "other.example");
    const std::string target = url(tls ? "https" : "http", kProxiedName, server.port(), "/api/node");
    auto got = call(ctx, HttpRequest{"POST", target, {{"Authorization", "tok"}}, "{}"}, opts);
    ASSERT_TRUE(got.result->ok()) << got.result->error().message();
    EXPECT_EQ(got.result->value().body, "{}\r\n");
    const std::string authority = std::string(kProxiedName) + ":" + std::to_string(server.port());
    ASSERT_EQ(proxy.requestLines().size(), 1u);
    EXPECT_EQ(proxy.requestLines()[0], tls ? "CONNECT " + authority + " HTTP/1.1"
                                           : "POST http://" + authority + "/api/node HTTP/1.1");
    EXPECT_EQ(proxy.authorizations()[0], "Basic dXNlcjpwQHNz");  // user:p@ss
    EXPECT_THAT(script->received, HasSubstr("\r\nHost: " + authority + "\r\n"));
  }
}

TEST(HttpClient, ErrorsNameTheUrlWithoutSecrets) {
  asio::io_context ctx;
  TestProxy proxy(ctx);
  const std::uint16_t closed = closedPort();
  const std::string c = std::to_string(closed);
  struct Case {
    std::string url;
    std::string proxy;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http://user:pw-secret@127.0.0.1:" + c + "/x", "",
       "Post \"http://127.0.0.1:" + c + "/x\": dial tcp 127.0.0.1:" + c + ": connect: connection refused"},
      {"ftp://127.0.0.1/x", "", "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"https://node.ferry.invalid/", "http://127.0.0.1:" + c,
       "Post \"https://node.ferry.invalid/\": proxyconnect tcp: dial tcp 127.0.0.1:" + c +
           ": connect: connection refused"},
      {"https://unknown.ferry.invalid/", proxy.url(),
       "Post \"https://unknown.ferry.invalid/\": proxyconnect tcp: proxy refused CONNECT "
       "unknown.ferry.invalid:443: 502 Bad Gateway"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    auto opts = noProxy();
    opts.proxy = ProxyConfig(k.proxy, k.proxy, "");
    ctx.restart();
    auto got = call(ctx, HttpRequest{"POST", k.url, {{"Authorization", "hunter2"}}, "{}"}, opts);
    ASSERT_FALSE(got.result->ok());
    EXPECT_EQ(got.result->error().message(), k.expected);
    EXPECT_THAT(got.result->error().message(), Not(HasSubstr("hunter2")));
  }
}

}  // namespace
}  // namespace ferry
