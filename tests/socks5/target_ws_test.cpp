// Tunnels: the request header a node receives, and the node's messages read back as one byte
// stream, against a scripted WebSocket node on loopback.
#include "schema/vless.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include "server/socks5/target_ws.hpp"
#include "harness.hpp"

namespace ferry::sockstest {
namespace {

// Blocks the calling thread until the coroutine ends, so other threads must be running ioc. The
// strand keeps the task's handlers from overlapping however many threads those are, and get()
// rethrows an exception that escaped the task.
void run(asio::io_context& ioc, awaitable<void> task) {
  auto done = asio::co_spawn(asio::make_strand(ioc), std::move(task), asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "test coroutine did not finish";
  done.get();
}

ClientSettingsPtr settings() {
  return std::make_shared<const ClientSettings>(Client::settingsFor(""));
}

// Written by readStream and looked at by the test only after run has returned, so it needs no
// lock. end stays unset when the read limit stops the loop.
struct Reads {
  std::vector<Bytes> chunks;
  error_code end;  // the error that ended the reads
};

// Opens a tunnel and reads until an error or `limit` reads, with a buffer of `size` bytes.
awaitable<void> readStream(std::string url, std::size_t size, std::size_t limit, Reads* out) {
  socks5Request req{kSocksCmdConnect, "192.0.2.1", 80};
  auto t = co_await makeTargetWs(url, kUuid, req, {}, settings());
  if (!t) {
    // The ASSERT macros contain a plain return, which a coroutine may not have, so the failure is
    // recorded and co_return leaves.
    ADD_FAILURE() << t.error().message();
    co_return;
  }
  std::vector<std::uint8_t> buf(size);
  for (std::size_t i = 0; i < limit; ++i) {
    auto [ec, n] = co_await t->read(buf);
    if (ec) {
      out->end = ec;
      break;
    }
    // A copy, since the next read overwrites buf. A read of 0 bytes without an error is kept as an
    // empty chunk and does not end the loop.
    out->chunks.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  t->close();
}

TEST(TargetWs, ReadTurnsTheNodesMessagesIntoAByteStream) {
  const Bytes big(40000, 'x');
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    std::size_t bufferSize;
    // Boundaries count too: the 40000 data bytes come back as 32768 and 7232, and the "z" behind
    // them gets a read of its own although the buffer had room left.
    std::vector<Bytes> reads;
  };
  // Stripping stops with the first message even if that is shorter than two bytes: {0} yields no
  // read, and the "ab" after it arrives whole.
  const Case cases[] = {
      {"response header in front of the first data", {bytes({0, 0, 'h', 'i'})}, 32768, {bytes("hi")}},
      {"only the first message loses two bytes", {bytes({0, 0, 'a'}), bytes({0, 0, 'b'})}, 32768,
       {bytes("a"), bytes({0, 0, 'b'})}},
      {"bare response header, then data", {bytes({0, 0}), bytes("ab")}, 32768, {bytes("ab")}},
      {"one-byte first message", {bytes({0}), bytes("ab")}, 32768, {bytes("ab")}},
      {"a message longer than the buffer", {concat({bytes({0, 0}), big}), bytes("z")}, 32768,
       {Bytes(32768, 'x'), Bytes(40000 - 32768, 'x'), bytes("z")}},
      {"small buffer", {bytes({0, 0, 'a', 'b', 'c', 'd', 'e'})}, 2, {bytes("ab"), bytes("cd"), bytes("e")}},
      {"an empty message reads as 0 bytes", {bytes({0, 0, 'a'}), Bytes{}, bytes("b")}, 32768,
       {bytes("a"), Bytes{}, bytes("b")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode node({c.messages, /*dropAfter=*/true});
    Loop io(2);
    Reads got;
    // The limit of 100 is above the read count of every case, so an opened tunnel is read until
    // the error checked below.
    run(io.ioc(), readStream(node.url(), c.bufferSize, 100, &got));
    ASSERT_EQ(got.chunks.size(), c.reads.size());
    for (std::size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(got.chunks[i], c.reads[i]) << "read " << i;
    // The node dropped the connection after its messages: the next read fails.
    EXPECT_TRUE(got.end);
    EXPECT_FALSE(isTunnelEndOfStream(got.end)) << got.end.message();
  }
}

awaitable<void> openAndWrite(std::string url, socks5Request req, Bytes payload, std::vector<Bytes> writes,
                             Error* err) {
  auto t = co_await makeTargetWs(url, kUuid, req, payload, settings());
  if (!t) {
    *err = t.error();
    co_return;
  }
  for (const auto& w : writes) {
    // Each write is awaited before the next starts, which fixes the message order, and it must
    // take the whole buffer, as nothing here resends a remainder.
    auto [ec, n] = co_await t->write(w);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, w.size());
  }
  t->close();
}

TEST(TargetWs, SendsTheRequestHeaderThenOneMessagePerWrite) {
  struct Case {
    std::uint8_t command;
    const char* address;
    std::uint16_t port;
    // Expected behind the header in the same message. The UDP case brings its own length prefix,
    // {0, 3} for "abc", which must arrive unchanged.
    Bytes payload;
    const char* network;
  };
  const Case cases[] = {
      {kSocksCmdConnect, "example.com", 443, {}, "tcp"},
      {kSocksCmdConnect, "2001:db8::1", 80, {}, "tcp"},
      {kSocksCmdUdpAssociate, "192.0.2.1", 53, bytes({0, 3, 'a', 'b', 'c'}), "udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    socks5Request req;
    req.command = c.command;
    req.address = c.address;
    req.port = c.port;
    ScriptedNode node({});
    Loop io(2);
    Error err;
    // 70000 bytes are more than a 16-bit WebSocket length field can hold, yet the node must see
    // them as one message.
    run(io.ioc(), openAndWrite(node.url(), req, c.payload, {bytes("one"), Bytes(70000, 'y'), bytes("two")}, &err));
    ASSERT_FALSE(err) << err.message();
    node.waitEnded(1);
    auto got = node.received();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 4u);
    EXPECT_EQ(hex(got[0][0]), hex(test::vlessRequest(kUuid, c.address, c.port, c.network, c.payload)));
    EXPECT_EQ(got[0][1], bytes("one"));
    EXPECT_EQ(got[0][2], Bytes(70000, 'y'));
    EXPECT_EQ(got[0][3], bytes("two"));
  }
}

TEST(TargetWs, DialFailuresNameTheTunnelUrl) {
  const std::string refused = "ws://127.0.0.1:" + std::to_string(closedPort()) + "/wsv/x";
  const std::pair<std::string, std::string> cases[] = {
      {refused, "failed to connect to target " + refused + ": dial tcp 127.0.0.1:"},
      {"http://127.0.0.1:80/wsv/x", "failed to connect to target http://127.0.0.1:80/wsv/x: malformed ws or wss URL"},
  };
  for (const auto& [url, text] : cases) {
    Loop io(2);
    Error err;
    run(io.ioc(), openAndWrite(url, {kSocksCmdConnect, "192.0.2.1", 80}, {}, {}, &err));
    ASSERT_TRUE(err);
    // Only the start is compared, because the refused port and the system's error text come after
    // it.
    EXPECT_EQ(err.message().substr(0, text.size()), text) << err.message();
  }
}

}  // namespace
}  // namespace ferry::sockstest
