// The node's server-side WebSocket connection over a real loopback socket: the client's frames
// written by hand (RFC 6455 section 5.7's examples among them), what the connection reads from
// them, and the exact bytes it sends back.
#include "platform/ws_conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/ws_server.hpp"
#include "support/bytes.hpp"
#include "support/loop.hpp"
#include "support/net.hpp"
#include "support/raw_ws.hpp"

namespace ferry {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::bytes;
using test::bytesOf;
using test::concat;
using test::hex;
namespace websocket = beast::websocket;

// A client frame: FIN as given, masked with the RFC's example key.
Bytes frame(std::uint8_t opcode, const Bytes& payload, bool fin = true) {
  Bytes f = test::clientFrame(opcode, payload);
  if (!fin) f[0] &= 0x7f;
  return f;
}

// A connection accepted on loopback, with the client's end as a blocking socket.
struct Pair {
  explicit Pair(std::size_t maxMessage = 1 << 20) {
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    client.set_option(tcp::no_delay(true));
    conn.emplace(acceptor.accept(), maxMessage);
    conn->binary(true);
    test::setReadTimeout(client, 3s);
  }
  void send(const Bytes& b) { asio::write(client, asio::buffer(b)); }
  template <class T>
  T run(awaitable<T> task) {
    std::optional<T> out;
    ioc.restart();
    asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    ioc.run_for(5s);
    EXPECT_TRUE(out) << "the connection's operation did not end";
    return out ? std::move(*out) : T{};
  }
  struct Read {
    error_code ec;
    Bytes message;
    bool binary = false;
  };
  Read read() {
    auto [ec, n] = run(conn->async_read(buffer, nothrow));
    Read r{ec, {}, conn->got_binary()};
    const auto* p = static_cast<const std::uint8_t*>(buffer.data().data());
    r.message.assign(p, p + buffer.size());
    EXPECT_EQ(n, buffer.size());
    buffer.consume(buffer.size());
    return r;
  }
  // Everything the node sent until its FIN (or, with `untilEnd` false, what has come within a
  // moment), and whether the FIN came.
  Bytes received(bool untilEnd, bool* ended = nullptr) {
    Bytes out;
    test::setReadTimeout(client, untilEnd ? 3000ms : 200ms);
    std::uint8_t b[65536];
    // recv itself: Asio's blocking read would wait past the socket's time-out.
    for (;;) {
      const ssize_t n = ::recv(client.native_handle(), b, sizeof b, 0);
      if (n > 0) {
        out.insert(out.end(), b, b + n);
        continue;
      }
      if (ended) *ended = n == 0;
      break;
    }
    return out;
  }

  asio::io_context ioc;
  tcp::socket client{ioc};
  std::optional<WsConn> conn;
  beast::flat_buffer buffer;
};

const Bytes kHello = bytesOf("Hello");

// RFC 6455 section 5.7's examples as a client sends them (masked; its own masked "Hello" byte for
// byte), with a ping and a pong between fragments: the message read whole, and the pongs the node
// sends back unmasked, as the RFC writes them.
TEST(WsConn, ReadsTheRfcExamples) {
  const Bytes long256 = test::Pattern::get().make(0, 256);
  const Bytes long64k = test::Pattern::get().make(7, 65536);
  const Bytes longer = test::Pattern::get().make(3, 300 * 1024);  // more than the read-ahead store
  const Bytes pongHello = bytes({0x8a, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f});
  struct Case {
    const char* name;
    Bytes wire;
    Bytes message;
    bool binary;
    Bytes sentBack;
  };
  const Case cases[] = {
      {"a single-frame masked text message",
       bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), kHello, false, {}},
      {"a fragmented text message", concat({frame(0x1, bytesOf("Hel"), false), frame(0x0, bytesOf("lo"))}), kHello,
       false, {}},
      {"a ping between the fragments",
       concat({frame(0x1, bytesOf("Hel"), false), frame(0x9, kHello), frame(0x0, bytesOf("lo"))}), kHello, false,
       pongHello},
      {"the RFC's masked pong, ignored",
       concat({bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), frame(0x2, kHello)}), kHello,
       true, {}},
      {"256 bytes, a 16-bit length", frame(0x2, long256), long256, true, {}},
      {"64 KiB, a 64-bit length", frame(0x2, long64k), long64k, true, {}},
      {"300 KiB in three fragments and empty ones",
       concat({frame(0x2, Bytes(longer.begin(), longer.begin() + 100000), false), frame(0x0, {}, false),
               frame(0x0, Bytes(longer.begin() + 100000, longer.end() - 1), false),
               frame(0x0, Bytes(longer.end() - 1, longer.end()))}),
       longer, true, {}},
      {"an empty message", frame(0x2, {}), {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::thread writer([&] { p.send(c.wire); });
    const Pair::Read r = p.read();
    writer.join();
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.message.size(), c.message.size());
    EXPECT_TRUE(r.message == c.message);
    EXPECT_EQ(r.binary, c.binary);
    EXPECT_EQ(hex(p.received(false)), hex(c.sentBack));
    EXPECT_TRUE(p.conn->is_open());
  }
}

// Two messages in one segment are read one after the other, the second from the bytes held.
TEST(WsConn, ReadsMessagesThatCameTogetherInTurn) {
  Pair p;
  p.send(concat({frame(0x2, bytesOf("one")), frame(0x1, bytesOf("two"))}));
  const Pair::Read first = p.read();
  const Pair::Read second = p.read();
  EXPECT_EQ(first.message, bytesOf("one"));
  EXPECT_TRUE(first.binary);
  EXPECT_EQ(second.message, bytesOf("two"));
  EXPECT_FALSE(second.binary);
}

// The client's close: its code echoed (none with none), then the FIN; the read ends with closed
// and the client's code and reason, in the text the sessions log.
TEST(WsConn, AnswersACloseInKindAndSendsTheFin) {
  struct Case {
    const char* name;
    Bytes payload;
    Bytes answer;
    std::string text;
  };
  const Case cases[] = {
      {"going away, with a reason", concat({bytes({0x03, 0xe9}), bytesOf("bye")}), bytes({0x88, 0x02, 0x03, 0xe9}),
       "websocket: close 1001 (going away): bye"},
      {"normal", bytes({0x03, 0xe8}), bytes({0x88, 0x02, 0x03, 0xe8}), "websocket: close 1000 (normal)"},
      {"no status code", {}, bytes({0x88, 0x00}), "websocket: close 1005 (no status)"},
      {"an application's code", bytes({0x0f, 0xa0}), bytes({0x88, 0x02, 0x0f, 0xa0}), "websocket: close 4000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.send(concat({frame(0x2, bytesOf("last")), frame(0x8, c.payload), frame(0x2, bytesOf("never read"))}));
    EXPECT_EQ(p.read().message, bytesOf("last"));
    const Pair::Read r = p.read();
    EXPECT_EQ(r.ec, websocket::error::closed) << r.ec.message();
    EXPECT_EQ(wsReadErrorText(*p.conn, r.ec), c.text);
    bool ended = false;
    EXPECT_EQ(hex(p.received(true, &ended)), hex(c.answer));
    EXPECT_TRUE(ended) << "the FIN follows the close";
    EXPECT_EQ(p.conn->fin(), WsConn::Fin::Sent);
    EXPECT_FALSE(p.conn->is_open());
    auto [wec, wn] = p.run(p.conn->async_write(asio::buffer(kHello), nothrow));
    EXPECT_EQ(wec, asio::error::operation_aborted) << "nothing is written after the close";
  }
}

// A faulty frame, or a message over the limit, ends the read with its error after a close frame
// with the matching code and the FIN; what came before it was read.
TEST(WsConn, AFaultEndsTheConnectionWithItsCloseCode) {
  struct Case {
    const char* name;
    Bytes wire;
    error_code error;
    std::uint16_t code;
  };
  Bytes reserved = frame(0x2, kHello);
  reserved[0] |= 0x40;
  const Bytes unmasked = bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f});  // the RFC's, as from a server
  const Case cases[] = {
      {"an unmasked frame", unmasked, websocket::error::bad_unmasked_frame, 1002},
      {"a reserved bit", reserved, websocket::error::bad_reserved_bits, 1002},
      {"a reserved opcode", frame(0x3, kHello), websocket::error::bad_opcode, 1002},
      {"a continuation without a message", frame(0x0, kHello), websocket::error::bad_continuation, 1002},
      {"a new message inside a fragmented one", concat({frame(0x2, kHello, false), frame(0x2, kHello)}),
       websocket::error::bad_data_frame, 1002},
      {"a fragmented ping", frame(0x9, kHello, false), websocket::error::bad_control_fragment, 1002},
      {"a ping over 125 bytes", concat({bytes({0x89, 0xfe, 0x00, 0x7e, 0, 0, 0, 0}), Bytes(126, 1)}),
       websocket::error::bad_control_size, 1002},
      {"a 16-bit length for a short payload", concat({bytes({0x82, 0xfe, 0x00, 0x05, 0, 0, 0, 0}), kHello}),
       websocket::error::bad_size, 1002},
      {"a one-byte close", frame(0x8, bytes({0x03})), websocket::error::bad_close_size, 1002},
      {"a reserved close code", frame(0x8, bytes({0x03, 0xed})), websocket::error::bad_close_code, 1002},
      {"a close reason that is not UTF-8", frame(0x8, bytes({0x03, 0xe8, 0xc3, 0x28})),
       websocket::error::bad_close_payload, 1002},
      {"text that is not UTF-8", frame(0x1, bytes({'a', 0xed, 0xa0, 0x80})), websocket::error::bad_frame_payload, 1007},
      {"text cut inside a character", concat({frame(0x1, bytes({'a', 0xe2, 0x82}))}),
       websocket::error::bad_frame_payload, 1007},
      {"a message over the limit", frame(0x2, Bytes(1001, 7)), websocket::error::message_too_big, 1009},
      {"fragments over the limit together", concat({frame(0x2, Bytes(600, 7), false), frame(0x0, Bytes(401, 7))}),
       websocket::error::message_too_big, 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(1000);
    p.send(concat({frame(0x2, bytesOf("before")), c.wire}));
    EXPECT_EQ(p.read().message, bytesOf("before"));
    const Pair::Read r = p.read();
    EXPECT_EQ(r.ec, c.error) << r.ec.message();
    bool ended = false;
    const Bytes close = bytes({0x88, 0x02, c.code >> 8, c.code & 0xff});
    EXPECT_EQ(hex(p.received(true, &ended)), hex(close));
    EXPECT_TRUE(ended);
    EXPECT_FALSE(p.conn->is_open());
  }
}

// Until the node admits the client, nothing goes out: no pong, no close answer; the FIN still does.
TEST(WsConn, WhileMutedSendsNothing) {
  Pair p;
  p.conn->mute(true);
  p.send(concat({frame(0x9, kHello), frame(0x8, bytes({0x03, 0xe8}))}));
  EXPECT_EQ(p.read().ec, websocket::error::closed);
  bool ended = false;
  EXPECT_EQ(hex(p.received(true, &ended)), "");
  EXPECT_TRUE(ended);
}

// The node's messages: one unmasked frame of all the buffers, its length in the shortest form
// (the RFC's "Hello" and its 256-byte and 64 KiB headers), and a ping.
TEST(WsConn, WritesOneFrameOfAllTheBuffers) {
  const Bytes long256 = test::Pattern::get().make(0, 256);
  const Bytes long64k = test::Pattern::get().make(1, 65536);
  struct Case {
    const char* name;
    bool binary;
    std::vector<Bytes> parts;
    Bytes head;
  };
  const Case cases[] = {
      {"the RFC's unmasked text", false, {kHello}, bytes({0x81, 0x05})},
      {"256 bytes in two parts", true, {Bytes(long256.begin(), long256.begin() + 100), Bytes(long256.begin() + 100, long256.end())},
       bytes({0x82, 0x7e, 0x01, 0x00})},
      {"64 KiB", true, {long64k}, bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0x01, 0, 0})},
      {"many parts", true, std::vector<Bytes>(100, bytesOf("ab")), bytes({0x82, 0x7e, 0x00, 0xc8})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.conn->binary(c.binary);
    std::vector<asio::const_buffer> parts;
    Bytes want = c.head;
    for (const Bytes& b : c.parts) {
      parts.push_back(asio::buffer(b));
      want.insert(want.end(), b.begin(), b.end());
    }
    auto [ec, n] = p.run(p.conn->async_write(parts, nothrow));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, want.size() - c.head.size());
    EXPECT_EQ(hex(p.received(false)), hex(want));
  }
  Pair p;
  auto [ec] = p.run(p.conn->async_ping(nothrow));
  EXPECT_FALSE(ec);
  EXPECT_EQ(hex(p.received(false)), hex(bytes({0x89, 0x00})));
}

// One writer at a time: a pong the reader owes waits for the message being written (more than the
// sockets' buffers hold, to a client that starts reading late), then follows it; the frames never
// interleave.
TEST(WsConn, APongWaitsForTheMessageInProgress) {
  Pair p;
  const Bytes big = test::Pattern::get().make(0, 32 << 20);  // more than the socket buffers hold
  p.send(frame(0x9, kHello));
  p.ioc.restart();
  std::optional<error_code> wrote;
  std::optional<error_code> readEnd;
  asio::co_spawn(p.ioc, [&]() -> awaitable<void> {
    auto [ec, n] = co_await p.conn->async_write(asio::buffer(big), nothrow);
    wrote = ec;
  }, asio::detached);
  asio::co_spawn(p.ioc, [&]() -> awaitable<void> {
    auto [ec, n] = co_await p.conn->async_read(p.buffer, nothrow);
    readEnd = ec;
  }, asio::detached);
  Bytes got;
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);  // the write is under way and the ping has been read
    got = p.received(false);
  });
  while (!wrote && p.ioc.run_one_for(5s) > 0) {
  }
  p.ioc.run_for(100ms);  // the pong
  reader.join();
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote) << wrote->message();
  EXPECT_FALSE(readEnd) << "the read goes on after the pong";
  Bytes head(ws::kMaxHeadSize);
  head.resize(ws::writeHead(head.data(), true, ws::kBinary, big.size()));
  ASSERT_EQ(got.size(), head.size() + big.size() + 7);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin()));
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + static_cast<std::ptrdiff_t>(head.size())));
  EXPECT_EQ(hex(Bytes(got.end() - 7, got.end())), hex(bytes({0x8a, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f})));
  p.conn->cancel();
  p.ioc.run_for(100ms);
}

// The client's stream ending inside a frame, or a reset, ends the read with the socket's error;
// nothing more is sent.
TEST(WsConn, TheStreamEndingInsideAFrameEndsTheRead) {
  Pair p;
  const Bytes f = frame(0x2, Bytes(500, 1));
  p.send(Bytes(f.begin(), f.begin() + 100));
  p.client.shutdown(tcp::socket::shutdown_send);
  const Pair::Read r = p.read();
  EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
  EXPECT_FALSE(p.conn->is_open());
  EXPECT_EQ(p.conn->fin(), WsConn::Fin::None);
}

}  // namespace
}  // namespace ferry
