// The node's frames on their way to the client while a download is in bulk, read by hand over a
// raw socket: every frame must come whole (a pong, a keep-alive ping or a close answer between
// data frames, never inside one), the data byte-exact and counted, whether the client reads at
// once, slowly or not at all for a while, closes in the middle, or the destination ends first.
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "harness.hpp"
#include "support/raw_ws.hpp"
#include "support/test_node.hpp"

namespace ferry::test {
namespace {

const std::string kUser = "8a4e1f0c-3b2d-4c6e-9f1a-7d5b3c2e1a09";

// The pipes this process holds: the node's downstream takes one only while a session is in bulk.
std::size_t pipesOpen() {
  std::set<std::string> pipes;  // both ends of one show the same "pipe:[inode]"
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) pipes.insert(target.string());
  }
  return pipes.size();
}

// An upgraded raw connection with a small receive buffer (so that the node's writes stall as
// soon as the client stops reading) and the VLESS header for the destination sent.
std::unique_ptr<tcp::socket> openSession(asio::io_context& ioc, unsigned short nodePort, unsigned short dstPort,
                                         int receiveBuffer) {
  auto s = std::make_unique<tcp::socket>(ioc);
  s->open(tcp::v4());
  if (receiveBuffer > 0) s->set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
  s->connect({asio::ip::make_address("127.0.0.1"), nodePort});
  s->set_option(tcp::no_delay(true));
  setReadTimeout(*s, 10s);
  const std::string head = wsUpgrade(*s, "/wsv/" + kUser);
  EXPECT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
  sendFrame(*s, 0x2, vlessHeader(kUser, dstPort));
  return s;
}

// What the client saw: the data (after the 2-byte response header) checked against the pattern
// as it came, the control frames in order, and anything out of place.
struct Seen {
  std::uint64_t data = 0;
  bool headerSeen = false;
  bool headerOk = false;
  bool patternOk = true;
  std::vector<std::string> pongs;
  std::size_t pings = 0;
  bool closed = false;  // a close frame came
  bool ended = false;   // the stream ended (or the read timed out) before what was wanted
  std::string fault;
};

// Reads frames on from what `seen` holds until `want` data bytes in all and `pongsWanted` pongs
// have come (or a close, or the stream ends), pausing `pause` after every frame and, once,
// `stall` after `stallAt` data bytes.
void readOn(tcp::socket& s, Seen& seen, std::uint64_t want, std::size_t pongsWanted,
            std::chrono::milliseconds pause = {}, std::uint64_t stallAt = 0, std::chrono::milliseconds stall = {}) {
  bool stalled = false;
  while (seen.data < want || seen.pongs.size() < pongsWanted) {
    auto f = readFrame(s);
    if (!f) {
      seen.ended = true;
      break;
    }
    const std::uint8_t b0 = f->raw[0];
    if ((b0 & 0xf0) != 0x80 || (f->raw[1] & 0x80) != 0) {
      seen.fault = "a frame with FIN unset, reserved bits or a mask";
      break;
    }
    if (f->opcode == 0x2) {
      std::size_t skip = 0;
      if (!seen.headerSeen) {
        seen.headerOk = f->payload.size() >= 2 && f->payload[0] == 0 && f->payload[1] == 0;
        skip = 2;
        seen.headerSeen = true;
      }
      const std::size_t k = f->payload.size() - std::min(skip, f->payload.size());
      if (!Pattern::get().matches(seen.data, f->payload.data() + skip, k)) seen.patternOk = false;
      seen.data += k;
    } else if (f->opcode == 0xa) {
      seen.pongs.emplace_back(f->payload.begin(), f->payload.end());
    } else if (f->opcode == 0x9) {
      ++seen.pings;
    } else if (f->opcode == 0x8) {
      seen.closed = true;
      break;
    } else {
      seen.fault = "opcode " + std::to_string(f->opcode);
      break;
    }
    if (!seen.patternOk) {
      seen.fault = "data changed or out of order near byte " + std::to_string(seen.data);
      break;
    }
    if (!stalled && stall.count() > 0 && seen.data >= stallAt) {
      stalled = true;
      std::this_thread::sleep_for(stall);
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

Seen readDownload(tcp::socket& s, std::uint64_t want, std::size_t pongsWanted, std::chrono::milliseconds pause = {},
                  std::uint64_t stallAt = 0, std::chrono::milliseconds stall = {}) {
  Seen seen;
  readOn(s, seen, want, pongsWanted, pause, stallAt, stall);
  return seen;
}

// Sends `count` pings, "p0", "p1", ..., `every` apart, from a thread of its own.
class Pinger {
 public:
  Pinger(tcp::socket& s, std::size_t count, std::chrono::milliseconds every)
      : thread_([&s, count, every, this] {
          for (std::size_t i = 0; i < count && !stop_; ++i) {
            std::string p = "p";
            p += std::to_string(i);
            error_code ec;
            asio::write(s, asio::buffer(clientFrame(0x9, bytesOf(p))), ec);
            if (ec) return;
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~Pinger() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(std::string("p").append(std::to_string(i)));
  return v;
}

// A large download with the client pinging throughout: every pong comes whole, between whole
// data frames and in order; the data arrives byte-exact and is counted. A slow reader makes the
// node's frames go out in pieces, with the pongs waiting for the frame on the wire to end.
TEST(DownFrames, PongsComeWholeBetweenDataFramesOfABulkDownload) {
  struct Case {
    const char* name;
    std::uint64_t total;
    int receiveBuffer;
    std::chrono::milliseconds pause;
    std::size_t pings;
    std::chrono::milliseconds every;
  };
  const Case cases[] = {
      {"fast reader", 48ull << 20, 0, 0ms, 200, 1ms},
      {"slow reader", 6ull << 20, 16 * 1024, 1ms, 60, 3ms},
  };
  TestNode node(makeConfig(kUser));
  Loop loop;
  asio::io_context ioc;
  const std::size_t pipesBefore = pipesOpen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const std::int64_t kbBefore = node.app().userUsedTrafficKb.get(kUser).value_or(0);
    TcpTarget source(loop, TcpTarget::Mode::Source, c.total);
    auto s = openSession(ioc, node.port(), source.port(), c.receiveBuffer);
    Seen seen;
    {
      Pinger pinger(*s, c.pings, c.every);
      seen = readDownload(*s, c.total, c.pings, c.pause);
    }
    EXPECT_EQ(seen.fault, "");
    EXPECT_TRUE(seen.headerOk);
    EXPECT_TRUE(seen.patternOk);
    EXPECT_EQ(seen.data, c.total);
    EXPECT_EQ(seen.pongs, numbered(c.pings));
    sendFrame(*s, 0x8, Bytes{0x03, 0xe8});
    const Seen end = readDownload(*s, 1, 0);
    EXPECT_TRUE(end.closed) << "no close answer after the download";
    EXPECT_EQ(end.fault, "");
    EXPECT_TRUE(source.waitEnded(0));
    const std::size_t hdr = vlessHeader(kUser, source.port()).size();
    const auto expected = kbBefore + static_cast<std::int64_t>((hdr + c.total) >> 10);
    EXPECT_EQ(waitKb(node.app(), kUser, expected), expected);
    EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
  }
  // The sessions are over: no pipe stays with them.
  for (int i = 0; i < 200 && pipesOpen() > pipesBefore; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pipesOpen(), pipesBefore);
}

// The client stops reading in the middle of a bulk download, so that the node's frame waits
// half-written. What the node writes on its own meanwhile (its keep-alive ping once the session
// has been quiet for the interval, the close answer to the client's close) goes out after that
// frame, whole. A session that only waits holds a pipe; one that ends holds none.
TEST(DownFrames, KeepAlivePingAndCloseAnswerWaitForTheFrameOnTheWire) {
  TestNode node(makeConfig(kUser, {{&Config::PingIntervalSecond, "1"}}));
  Loop loop;
  asio::io_context ioc;
  LogCapture logs;
  const std::size_t pipesBefore = pipesOpen();
  // Larger than the client's window and socket buffers and the destination's together.
  constexpr std::uint64_t kTotal = 32ull << 20;
  TcpTarget source(loop, TcpTarget::Mode::Source, kTotal);
  auto s = openSession(ioc, node.port(), source.port(), 16 * 1024);

  // Stop reading for longer than the ping interval, a few times: the node's frame then waits on
  // the wire, spliced (a pipe held) or, when the session had just left bulk, written by Beast.
  // Either way the ping comes after it. At least one of the stops must find it spliced.
  Seen seen;
  int splicedStops = 0;
  constexpr int kStops = 4;
  for (int i = 1; i <= kStops; ++i) {
    readOn(*s, seen, static_cast<std::uint64_t>(i) * (3 << 20), 0);
    ASSERT_EQ(seen.fault, "");
    std::this_thread::sleep_for(1200ms);
    const std::size_t pipes = pipesOpen();
    EXPECT_LE(pipes, pipesBefore + 1) << "one pipe at most for a session";
    if (pipes == pipesBefore + 1) ++splicedStops;
    if (i == kStops) {
      // The client's close goes in while the node's frame still waits; its answer must follow it.
      sendFrame(*s, 0x8, Bytes{0x03, 0xe8});
    }
  }
  const std::uint64_t before = seen.data;
  readOn(*s, seen, kTotal, 0);
  EXPECT_GE(splicedStops, 1) << "a session in bulk moves its payloads through a pipe";
  EXPECT_EQ(seen.fault, "");
  EXPECT_TRUE(seen.headerOk);
  EXPECT_TRUE(seen.patternOk);
  EXPECT_TRUE(seen.closed) << "the close answer came whole after the data";
  EXPECT_GE(seen.pings, static_cast<std::size_t>(kStops - 1)) << "the keep-alive ping of each quiet interval";
  EXPECT_GT(seen.data, before);
  EXPECT_TRUE(source.waitEnded(0));
  for (int i = 0; i < 200 && pipesOpen() > pipesBefore; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pipesOpen(), pipesBefore);
  EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
}

// The client goes away while a frame is half on the wire (its socket closed, or reset): the
// session ends, the destination is closed, what the node was still writing fails as any write to
// a gone client does, and the node goes on serving.
TEST(DownFrames, ClientGoneInTheMiddleOfAFrameEndsTheSession) {
  TestNode node(makeConfig(kUser));
  Loop loop;
  asio::io_context ioc;
  const std::size_t pipesBefore = pipesOpen();
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    LogCapture logs;
    TcpTarget source(loop, TcpTarget::Mode::Source, 64ull << 20);
    auto s = openSession(ioc, node.port(), source.port(), 16 * 1024);
    Seen first = readDownload(*s, 1 << 20, 0);
    ASSERT_EQ(first.fault, "");
    std::this_thread::sleep_for(100ms);  // the node's frame waits for the window
    if (reset) s->set_option(asio::socket_base::linger(true, 0));
    s->close();
    EXPECT_TRUE(source.waitEnded(0));
    EXPECT_TRUE(logs.waitFor("Error writing to websocket:") || logs.waitFor("Error reading message:")) << logs.text();
    for (int i = 0; i < 200 && pipesOpen() > pipesBefore; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pipesOpen(), pipesBefore);
  }
  // Still serving: a fresh download completes.
  TcpTarget source(loop, TcpTarget::Mode::Source, 4 << 20);
  auto s = openSession(ioc, node.port(), source.port(), 0);
  const Seen seen = readDownload(*s, 4 << 20, 0);
  EXPECT_EQ(seen.data, 4u << 20);
  EXPECT_TRUE(seen.patternOk);
}

// The destination ends in the middle of a bulk download while the client reads slowly: all it
// sent still arrives, whole and in order, and then the node closes the connection (after the
// grace, the client saying nothing).
TEST(DownFrames, DestinationEndingMidStreamDeliversTheRestThenCloses) {
  AppTimings timings = TestNode::shortTimings();
  timings.closeGrace = 200ms;
  TestNode node(makeConfig(kUser), timings);
  Loop loop;
  asio::io_context ioc;
  LogCapture logs;
  for (const std::uint64_t total : {std::uint64_t{5 << 20} + 12345, std::uint64_t{16 << 20}}) {
    SCOPED_TRACE(total);
    TcpTarget source(loop, TcpTarget::Mode::Source, total);
    auto s = openSession(ioc, node.port(), source.port(), 32 * 1024);
    const auto start = std::chrono::steady_clock::now();
    const Seen seen = readDownload(*s, total + 1, 0, 0ms, 1 << 20, 300ms);
    EXPECT_EQ(seen.fault, "");
    EXPECT_TRUE(seen.patternOk);
    EXPECT_EQ(seen.data, total);
    EXPECT_TRUE(seen.ended) << "the node's close after the rest";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "ended by the node, not the read time-out";
  }
  EXPECT_FALSE(logs.contains("ERROR")) << logs.text();
}

}  // namespace
}  // namespace ferry::test
