// The WebSocket front of the VLESS routes: the pong answer, refused upgrades, and what happens
// to a session before any relay starts (unknown users, bad headers).
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <optional>

#include "support/capture.hpp"
#include "harness.hpp"
#include "support/test_node.hpp"

namespace ferry::test {
namespace {

namespace bhttp = beast::http;

const std::string kUser = "9a0e5f3e-1c7b-4d2a-b6f4-8e1d2c3b4a55";
// Well formed but absent from the node's configuration, so a session with it fails on admission
// and not on parsing.
const std::string kStranger = "11111111-2222-4333-8444-555555555555";
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

struct RawResponse {
  error_code ec;
  unsigned status = 0;
  std::string body;
  // A name that occurs twice keeps only its last value, because the fill in rawExchange assigns by
  // key.
  std::map<std::string, std::string> headers;  // lower-case names
};

// Sends `text` as it is and reads one response.
awaitable<RawResponse> rawExchange(unsigned short port, std::string text) {
  RawResponse out;
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream s(ex);
  // Set once and not renewed, so the five seconds cover connecting, writing and reading together.
  s.expires_after(5s);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  // Unlike the later steps, a failed connect throws and does not land in `ec`.
  co_await s.async_connect(ep, asio::use_awaitable);
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(text), nothrow);
  if (wec) {
    out.ec = wec;
    co_return out;
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.skip(false);
  auto [rec, rn] = co_await bhttp::async_read_header(s, buf, parser, nothrow);
  out.ec = rec;
  if (rec) co_return out;
  // A 101 response has no body, and after it the connection speaks WebSocket, so only other
  // statuses have a body to read.
  if (parser.get().result_int() != 101) {
    std::tie(out.ec, std::ignore) = co_await bhttp::async_read(s, buf, parser, nothrow);
  }
  const auto& res = parser.get();
  out.status = res.result_int();
  out.body = res.body();
  for (const auto& f : res) {
    std::string name(f.name_string());
    // HTTP field names ignore case, so they are lowered here to let the tests look them up with
    // one spelling. The cast to unsigned char is needed because tolower is undefined for negative
    // values.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.headers[name] = std::string(f.value());
  }
  co_return out;
}

// `extra` must consist of whole lines, each with its own CRLF, because the CRLF added at the end
// is the blank line that closes the headers.
std::string upgradeRequest(const std::string& method, const std::string& target, const std::string& extra) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

class WsFrontTest : public ::testing::Test {
 protected:
  TestNode node{makeConfig(kUser)};
  Loop loop;
};

TEST_F(WsFrontTest, PongAndRefusedUpgrades) {
  // A complete, valid set of handshake headers. Cases that add to it, such as the PUT request,
  // therefore have a single reason to be refused.
  const std::string ok = std::string("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n") +
                         "Sec-WebSocket-Key: " + kKey + "\r\n";
  const std::string notWs = "websocket: the client is not using the websocket protocol: ";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string body;         // checked unless empty
    std::string contentType;  // checked unless empty
    std::string printed;      // the refusal line on standard output; empty: no line
  };
  // The value "websocket" in lower case makes the node treat a request as an upgrade and refuse it
  // if something else is wrong, while "WebSocket" only gets the pong. In the early data case, the
  // three bytes after the headers are a WebSocket frame: 0x82 is a final binary frame and 0x01 its
  // length. The last case offers a subprotocol, compression and a foreign origin, and is still
  // accepted.
  const Case cases[] = {
      {"pong", upgradeRequest("GET", "/wsv/abc", ""), 200, "{\"msg\":\"pong\",\"uid\":\"abc\"}\n", "application/json", ""},
      {"pong without uid", upgradeRequest("GET", "/ws-vless", ""), 200, "{\"msg\":\"pong\",\"uid\":\"\"}\n",
       "application/json", ""},
      {"pong escapes html", upgradeRequest("GET", "/wsv/a%3Cb%3E%26", ""), 200,
       "{\"msg\":\"pong\",\"uid\":\"a\\u003cb\\u003e\\u0026\"}\n", "application/json", ""},
      {"pong escapes line separators and repairs bad UTF-8", upgradeRequest("GET", "/wsv/a%E2%80%A8b%E2%80%A9c%FF%C3", ""),
       200, "{\"msg\":\"pong\",\"uid\":\"a\\u2028b\\u2029c\\ufffd\\ufffd\"}\n", "application/json", ""},
      {"pong for other letter case", upgradeRequest("GET", "/wsv/abc", "Connection: Upgrade\r\nUpgrade: WebSocket\r\n"),
       200, "{\"msg\":\"pong\",\"uid\":\"abc\"}\n", "application/json", ""},
      {"pong for any method", upgradeRequest("POST", "/wsv/abc", "Content-Length: 0\r\n"), 200,
       "{\"msg\":\"pong\",\"uid\":\"abc\"}\n", "application/json", ""},
      {"no connection upgrade",
       upgradeRequest("GET", "/wsv/abc",
                      std::string("Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ") + kKey +
                          "\r\n"),
       400, "Bad Request\n", "text/plain; charset=utf-8", notWs + "'upgrade' token not found in 'Connection' header"},
      {"not GET", upgradeRequest("PUT", "/wsv/abc", ok + "Content-Length: 0\r\n"), 405, "Method Not Allowed\n",
       "text/plain; charset=utf-8", notWs + "request method is not GET"},
      {"old version",
       upgradeRequest("GET", "/ws-vless",
                      std::string("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n") +
                          "Sec-WebSocket-Key: " + kKey + "\r\n"),
       400, "Bad Request\n", "", "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {"short key",
       upgradeRequest("GET", "/ws-vless",
                      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: c2hvcnQ=\r\n"),
       400, "Bad Request\n", "",
       "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in "
       "length"},
      {"data before the answer", upgradeRequest("GET", "/ws-vless", ok) + "\x82\x01x", 400, "Bad Request\n", "",
       "websocket: client sent data before handshake is complete"},
      {"token lists accepted",
       upgradeRequest("GET", "/wsv/abc",
                      std::string("Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n") +
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + kKey +
                          "\r\nOrigin: http://elsewhere.example\r\nSec-WebSocket-Protocol: chat\r\n"
                          "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"),
       101, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FdCapture out(STDOUT_FILENO);
    RawResponse r = loop.run(rawExchange(node.port(), c.request));
    const std::string printed = out.take();
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.contentType.empty()) {
      // Indexing a missing name yields an empty string, so an absent header shows up as a
      // mismatch.
      EXPECT_EQ(r.headers["content-type"], c.contentType);
    }
    // Refusals name the supported version whatever their cause, not only when the version was
    // wrong.
    if (c.status == 400 || c.status == 405) {
      EXPECT_EQ(r.headers["sec-websocket-version"], "13");
    }
    EXPECT_EQ(r.headers.count("server"), 0u) << "no server software is named";
    if (c.status == 101) {
      EXPECT_EQ(r.headers.count("sec-websocket-protocol"), 0u) << "no subprotocol is answered";
      EXPECT_EQ(r.headers.count("sec-websocket-extensions"), 0u) << "no compression";
    }
    if (c.printed.empty()) {
      EXPECT_EQ(printed.find("Error upgrading to websocket:"), std::string::npos) << printed;
    } else {
      // The newline is part of the search, so the printed reason must end exactly there.
      EXPECT_NE(printed.find("Error upgrading to websocket: " + c.printed + "\n"), std::string::npos) << printed;
    }
  }
}

// Sessions that end before a relay: the node sends nothing and closes; the line log says why,
// except for a user who is not admitted.
awaitable<Message> firstMessage(unsigned short port, std::string path, Bytes data, bool text, bool closeInstead) {
  auto ws = co_await openWs(port, path);
  if (closeInstead) {
    auto [cec] = co_await ws->async_close(websocket::close_code::normal, nothrow);
    Message m;
    // A clean close leaves no error, so one is filled in to fit the caller's check that the
    // session ended. For this case the log line is the real proof.
    m.ec = cec ? cec : websocket::error::closed;
    co_return m;
  }
  // Chooses between a text and a binary frame for the write below. The bytes themselves stay the
  // same.
  ws->text(text);
  auto [wec, wn] = co_await ws->async_write(asio::buffer(data), nothrow);
  EXPECT_FALSE(wec);
  co_return co_await readMessage(*ws, 5s);
}

TEST_F(WsFrontTest, SessionsThatEndBeforeTheRelay) {
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  // The valid request from which the faulty ones are made. It names a live echo server, so a relay
  // started by mistake would show as a connection there.
  const Bytes good = vlessRequest(kUser, "127.0.0.1", echo.port(), "tcp", bytesOf("hi"));
  // One version byte, 16 ID bytes and one zero byte for the length of the add-ons come first,
  // which puts the command at index 18.
  Bytes mux = good;
  mux[18] = 3;
  struct Case {
    const char* name;
    Bytes data;
    bool text;
    bool closeInstead;
    const char* line;  // nullptr: nothing at all is logged
  };
  // The short header stops at 23 bytes: after the command come two port bytes and the address type
  // at index 21, so the address is cut off.
  const Case cases[] = {
      {"user not admitted", vlessRequest(kStranger, "127.0.0.1", echo.port(), "tcp", bytesOf("hi")), false, false,
       nullptr},
      // (Text must be UTF-8: the WebSocket layer refuses any other.)
      {"text first message", bytesOf("a text message that is no header"), true, false,
       "Error parsing vless data: invalid payload length"},
      {"short header", Bytes(good.begin(), good.begin() + 23), false, false,
       "Error parsing vless data: invalid payload length"},
      {"mux command", mux, false, false,
       "Error parsing vless data: command 3 is not supported, command 01-tcp, 02-udp, 03-mux"},
      {"close before the header", {}, false, true, "Error reading message: websocket: close 1000 (normal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // The path carries the admitted user's ID even in the stranger's case, so the refusal there
    // must come from the ID inside the header data.
    Message m = loop.run(firstMessage(node.port(), "/wsv/" + kUser, c.data, c.text, c.closeInstead));
    EXPECT_TRUE(m.ec) << "the node ended the session";
    // Running into the read limit would also give an error, but it would mean that the node had
    // kept the session open.
    EXPECT_NE(m.ec, beast::error::timeout);
    EXPECT_TRUE(m.data.empty()) << "nothing is sent";
    if (c.line) {
      EXPECT_TRUE(logs.waitFor(c.line)) << logs.text();
    } else {
      EXPECT_FALSE(logs.contains("Error")) << logs.text();
      // The first eight characters are searched for because log lines may carry a shortened ID, as
      // the whole one would not be found in them.
      EXPECT_FALSE(logs.contains(kStranger.substr(0, 8))) << logs.text();
    }
  }
  // Checked after the loop, so it covers all the cases at once, including those with the admitted
  // user's ID.
  EXPECT_EQ(echo.connections(), 0u) << "no destination was contacted";
  EXPECT_EQ(node.app().userUsedTrafficKb.size(), 1u) << "a stranger is not charged";
}

// What the node answers an upgrade with is what Beast's own accept writes for the same request,
// byte for byte, less its Server line (which Beast also puts in a 101 that follows a 100). A
// request Beast would refuse but a standard upgrader takes (HTTP/1.0, no Host, a version list
// holding 13, the upgrade token in a later Connection header) is compared with Beast's answer to
// its plain form. After the 101, the session runs on the connection.
bool answerComplete(const std::string& in) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = in.find("\r\n\r\n", at);
    if (end == std::string::npos) return false;
    const std::string head = in.substr(at, end + 4 - at);
    if (head.starts_with("HTTP/1.1 100 ")) {
      at = end + 4;
      continue;
    }
    if (head.starts_with("HTTP/1.1 101 ")) return true;
    const std::size_t cl = head.find("Content-Length: ");
    const std::size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    return in.size() >= end + 4 + len;
  }
}

std::string withoutServerLine(std::string in) {
  for (std::size_t at; (at = in.find("\r\nServer: ")) != std::string::npos;) {
    in.erase(at, in.find("\r\n", at + 2) - at);
  }
  return in;
}

// Sends `request`, reads the answer; with an echo port, then relays "ping" through the echo (the
// header in a first message unless the request carried it as early data).
awaitable<std::string> answerOf(unsigned short port, std::string request, std::optional<std::uint16_t> echoPort,
                                std::string* echoed, bool early = false) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
  std::string in;
  char b[2048];
  while (!answerComplete(in)) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(b), nothrow);
    if (ec) break;
    in.append(b, n);
  }
  if (echoPort) {
    // One binary message, masked with a zero key: the header and "ping".
    const Bytes header = vlessRequest(kUser, "127.0.0.1", *echoPort, "tcp", bytesOf("ping"));
    std::string frame{'\x82', static_cast<char>(0x80 | header.size()), 0, 0, 0, 0};
    frame.append(header.begin(), header.end());
    if (!early) co_await asio::async_write(s, asio::buffer(frame), asio::use_awaitable);
    std::string reply;
    while (reply.size() < 8) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(b), nothrow);
      if (ec) break;
      reply.append(b, n);
    }
    *echoed = reply;
  }
  co_return in;
}

// Beast's own server: one connection, its request read and accepted as it stands.
awaitable<void> beastAccepts(tcp::acceptor& acceptor) {
  tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
  websocket::stream<beast::tcp_stream> ws(std::move(sock));
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req;
  co_await bhttp::async_read(ws.next_layer(), buf, req, asio::use_awaitable);
  auto [ec] = co_await ws.async_accept(req, nothrow);
  (void)ec;
}

TEST_F(WsFrontTest, UpgradeAnswersAreBeastsLessItsServerLine) {
  const std::string path = "/wsv/" + kUser;
  struct Case {
    const char* name;
    std::string request;
    std::string beastRequest;  // empty: the same
    bool early = false;
  };
  TcpTarget echo(loop, TcpTarget::Mode::Echo);
  const std::string earlyData = base64Url(vlessRequest(kUser, "127.0.0.1", echo.port(), "tcp", bytesOf("ping")));
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key;
  const Case cases[] = {
      {"plain", upgradeRequest("GET", path, upgrade + "Sec-WebSocket-Version: 13\r\n"), ""},
      {"early data, other spellings",
       upgradeRequest("GET", path,
                      "upgrade: websocket\r\nconnection: keep-alive, Upgrade\r\nsec-websocket-key: "
                      "AQIDBAUGBwgJCgsMDQ4PEA==\r\nsec-websocket-version: 13\r\nSec-WebSocket-Protocol: " + earlyData +
                          "\r\n"),
       "", true},
      {"a 100 first", upgradeRequest("GET", path, upgrade + "Sec-WebSocket-Version: 13\r\nExpect: 100-continue\r\n"),
       ""},
      {"repaired", "GET " + path + " HTTP/1.0\r\n" + upgrade + "Sec-WebSocket-Version: 8, 13\r\n\r\n",
       "GET " + path + " HTTP/1.1\r\nHost: \r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"the upgrade in a second Connection header",
       upgradeRequest("GET", path, "Connection: keep-alive\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n"),
       upgradeRequest("GET", path, upgrade + "Sec-WebSocket-Version: 13\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::acceptor beastPort(loop.ioc(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto beastDone = asio::co_spawn(loop.ioc(), beastAccepts(beastPort), asio::use_future);
    const std::string beasts = loop.run(answerOf(beastPort.local_endpoint().port(),
                                                 c.beastRequest.empty() ? c.request : c.beastRequest, std::nullopt, nullptr));
    std::string echoed;
    const std::string ours = loop.run(answerOf(node.port(), c.request, echo.port(), &echoed, c.early));
    ASSERT_NE(beasts.find("HTTP/1.1 101 "), std::string::npos) << beasts;
    EXPECT_EQ(ours.find("\r\nServer: "), std::string::npos) << ours;
    EXPECT_EQ(ours, withoutServerLine(beasts));
    if (c.request.find("dGhlIHNhbXBsZSBub25jZQ==") != std::string::npos) {
      // RFC 6455's own example of a key and its answer.
      EXPECT_NE(ours.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << ours;
    }
    EXPECT_EQ(echoed, std::string("\x82\x06\x00\x00ping", 8));
    loop.run([&]() -> awaitable<void> {
      while (beastDone.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }());
  }
}

}  // namespace
}  // namespace ferry::test
