// ferry-muxbench: one multiplexed session (16 TCP downloads as Mux.Cool sub-connections, or one
// UDP sub-connection with a window of packets to an echo) or one long-lived UDP session (a window
// of packets to an echo) through a VLESS-over-WebSocket node, with its own destinations
// in-process. Prints one JSON line per run.
//
//   ferry-muxbench --port P --path /ws --uuid U --mode mux-down|mux-udp|udp-pps [--subs 16]
//                  [--seconds 2] [--warmup 0.5] [--size 1200] [--window 64] [--xudp 0|1]
//                  [--sessions 1] [--threads 4]
//
// With --sessions N, N such sessions run at once (on up to --threads client threads), and the
// figures are their sums. A packet session's sends go from a thread of its own (WindowWriter),
// and each echo answers on its own thread in batches (UdpEcho): the node, not the client, is
// what a figure measures. "all" counts every reply (or byte) of the run, warm-up included, for a
// server's CPU time per packet.
//
// Its frame code is its own (as the load generator's VLESS code is), so a codec fault in the node
// cannot hide behind the same fault here.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "client.hpp"
#include "wire.hpp"

using namespace ferry;
using namespace ferry::loadgen;
using namespace std::chrono_literals;

namespace {

struct Options {
  unsigned short port = 0;
  std::string path = "/";
  std::string uuid;
  std::string mode = "mux-down";
  int subs = 16;
  double seconds = 2;
  double warmup = 0.5;
  std::size_t size = 1200;
  int window = 64;
  bool xudp = false;  // mux-udp: the sub-connection is XUDP (a global ID, an address on every packet)
  int sessions = 1;
  int threads = 4;
};

// An endless source: every connection gets 64 KiB writes until it goes away.
awaitable<void> sourceConn(tcp::socket s) {
  std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
  for (;;) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), nothrow);
    if (ec) co_return;
  }
}
awaitable<void> sourceAccept(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(nothrow);
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), sourceConn(std::move(s)), asio::detached);
  }
}
// An echo destination on a thread of its own: every datagram goes back to its source, those that
// are waiting taken and answered in one call each way (recvmmsg, sendmmsg). An echo that answered
// one datagram per asynchronous receive and send, two threads taking turns on its one socket,
// topped out near 185 000 packets/s, and the figure measured it, not the node.
class UdpEcho {
 public:
  explicit UdpEcho(udp::socket& s) : fd_(s.native_handle()), thread_([this] { run(); }) {}
  ~UdpEcho() {
    done_ = true;
    thread_.join();
  }
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

 private:
  static constexpr unsigned kBatch = 64;
  static constexpr std::size_t kSlot = 65536;
  void run() {
    std::vector<std::uint8_t> bufs(kBatch * kSlot);
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_storage, kBatch> from{};
    std::array<mmsghdr, kBatch> msgs{};
    while (!done_) {
      for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {bufs.data() + i * kSlot, kSlot};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      // Waits for the first (at most 100 ms, to see done_), then takes what else is there.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int got = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) continue;
      for (int i = 0; i < got; ++i) iov[static_cast<std::size_t>(i)].iov_len = msgs[static_cast<std::size_t>(i)].msg_len;
      for (int sent = 0; sent < got;) {
        const int n = ::sendmmsg(fd_, msgs.data() + sent, static_cast<unsigned>(got - sent), 0);
        if (n <= 0) break;  // a datagram the kernel would not take is lost, as on a network
        sent += n;
      }
    }
  }

  const int fd_;
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: starts once the rest is made
};

// High byte first, as the frames need it: 12 becomes 00 0c. v has to fit in 16 bits.
void put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

struct Result {
  double units = 0;  // bytes (mux-down) or packets (udp-pps) in the window
  double all = 0;    // the same over the whole run
  double secs = 0;
  std::string error;
  std::uint64_t ends = 0;
};

Dial dialOf(const Options& o) {
  Dial d;
  d.server = tcp::endpoint(asio::ip::make_address("127.0.0.1"), o.port);
  d.hostHeader = "127.0.0.1:" + std::to_string(o.port);
  d.path = o.path;
  return d;
}

// Opens the WebSocket session with the request `req`; false, with r.error set, when it could not
// be opened.
awaitable<bool> openSession(WsClient& ws, const Options& o, const Bytes& req, Result& r) {
  if (error_code ec = co_await ws.open(dialOf(o), req, 5s)) {
    r.error = "open: " + ec.message();
    co_return false;
  }
  ws.clearDeadline();
  co_return true;
}

// The VLESS header of a multiplexed session: version 0, the user (checked by main), no add-ons,
// command 3 (the destinations are in the frames).
Bytes muxHeader(const std::string& uuid) {
  const auto id = parseUserId(uuid);
  Bytes req(1 + id->size() + 2, 0);
  std::copy(id->begin(), id->end(), req.begin() + 1);
  req.back() = 3;
  return req;
}

awaitable<Result> muxDown(Options o, unsigned short sourcePort) {
  Result r;
  auto ex = co_await asio::this_coro::executor;
  Bytes req = muxHeader(o.uuid);
  for (int i = 0; i < o.subs; ++i) {
    // New, TCP, 127.0.0.1:sourcePort, no data.
    put16(req, 12);
    put16(req, static_cast<std::size_t>(i + 1));
    req.push_back(1);
    req.push_back(0);
    req.push_back(1);
    put16(req, sourcePort);
    req.push_back(1);
    for (std::uint8_t b : {127, 0, 0, 1}) req.push_back(b);
  }
  WsClient ws(ex);
  if (!co_await openSession(ws, o, req, r)) co_return r;
  // Frames: counted by their data; the stream is read as it comes, frames spanning reads.
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t have = 0;
  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  const auto until = measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::size_t dataLeft = 0;  // of the frame being read
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) break;
    auto [ec, n] = co_await ws.readSome(asio::buffer(buf.data() + have, buf.size() - have));
    if (ec) {
      r.error = "read: " + ec.message();
      break;
    }
    have += n;
    std::size_t at = 0;
    const bool counting = Clock::now() >= measureFrom;
    for (;;) {
      if (dataLeft > 0) {
        const std::size_t k = std::min(dataLeft, have - at);
        if (counting) r.units += static_cast<double>(k);
        r.all += static_cast<double>(k);
        dataLeft -= k;
        at += k;
        if (dataLeft > 0) break;
      }
      if (have - at < 2) break;
      const std::size_t meta = std::size_t{buf[at]} << 8 | buf[at + 1];
      if (have - at < 2 + meta) break;
      const std::uint8_t status = buf[at + 4];
      const std::uint8_t option = buf[at + 5];
      std::size_t need = 2 + meta;
      if (option & 1) {
        if (have - at < need + 2) break;
        dataLeft = std::size_t{buf[at + need]} << 8 | buf[at + need + 1];
        need += 2;
      }
      if (status == 3) ++r.ends;
      at += need;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
  r.secs = o.seconds;
  ws.finish();
  co_return r;
}

// What a look at the replies received so far found: the bytes of the whole replies at the
// front, how many of them count, and an error that ends the run.
struct Replies {
  std::size_t consumed = 0;
  int count = 0;
  std::string error;
};

// The window's sends, on a thread of their own through a second descriptor of the connection:
// one thread that both read the replies and sent a packet for each was busy all the time (99% of
// a core at 155 000 packets/s), and the figure measured it, not the node. The reader adds a
// credit per reply; the writer sends that many copies of the frame in one send. (The node must
// not ping this session: the reader's pong would interleave with these frames.)
class WindowWriter {
 public:
  WindowWriter(int fd, Bytes frame) : fd_(::dup(fd)), frame_(std::move(frame)), thread_([this] { run(); }) {}
  ~WindowWriter() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  WindowWriter(const WindowWriter&) = delete;
  WindowWriter& operator=(const WindowWriter&) = delete;
  void add(std::size_t n) {
    if (n == 0) return;
    {
      std::lock_guard lock(mu_);
      credits_ += n;
    }
    cv_.notify_one();
  }
  bool failed() const { return failed_.load(); }

 private:
  void run() {
    std::vector<std::uint8_t> out;
    for (;;) {
      std::size_t n = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return credits_ > 0 || done_; });
        if (done_) return;
        n = credits_;
        credits_ = 0;
      }
      out.clear();
      for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), frame_.begin(), frame_.end());
      std::size_t at = 0;
      while (at < out.size()) {
        const ssize_t w = ::send(fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (w >= 0) {
          at += static_cast<std::size_t>(w);
          continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, 100);
          std::lock_guard lock(mu_);
          if (done_) return;
          continue;
        }
        failed_ = true;
        return;
      }
    }
  }

  const int fd_;
  const Bytes frame_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t credits_ = 0;
  bool done_ = false;
  std::atomic<bool> failed_{false};
  std::thread thread_;  // last: starts once the rest is made
};

// Keeps o.window packets in flight (the first went with the request): sends the rest of the
// window, then one more `packet` for every reply `parse` finds, until the measured window ends,
// counting the replies inside it.
template <class Parse>
awaitable<void> keepWindowFull(WsClient& ws, const Options& o, const Bytes& packet, Result& r, Parse parse) {
  WindowWriter writer(ws.socket().native_handle(), ws.maskedFrame(asio::buffer(packet)));
  writer.add(static_cast<std::size_t>(std::max(0, o.window - 1)));
  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  const auto until = measureFrom +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t have = 0;
  while (Clock::now() < until) {
    auto [ec, n] = co_await ws.readSome(asio::buffer(buf.data() + have, buf.size() - have));
    if (ec) {
      r.error = "read: " + ec.message();
      co_return;
    }
    have += n;
    const Replies got = parse(std::span<const std::uint8_t>(buf.data(), have));
    if (!got.error.empty()) {
      r.error = got.error;
      co_return;
    }
    std::memmove(buf.data(), buf.data() + got.consumed, have - got.consumed);
    have -= got.consumed;
    if (Clock::now() >= measureFrom) r.units += got.count;
    r.all += got.count;
    if (writer.failed()) {
      r.error = "write";
      co_return;
    }
    writer.add(static_cast<std::size_t>(got.count));
  }
}

awaitable<Result> udpPps(Options o, unsigned short echoPort) {
  Result r;
  auto ex = co_await asio::this_coro::executor;
  const auto id = parseUserId(o.uuid);
  Bytes packet(o.size);
  fillPattern(packet, 1);
  Bytes first;
  appendUdpFrame(first, packet);
  const auto req = vlessRequest(*id, Command::Udp, "127.0.0.1", echoPort, first);
  WsClient ws(ex);
  if (!co_await openSession(ws, o, *req, r)) co_return r;
  Bytes framed;
  appendUdpFrame(framed, packet);
  co_await keepWindowFull(ws, o, framed, r, [](std::span<const std::uint8_t> held) {
    Replies got;
    while (held.size() - got.consumed >= 2) {
      const std::size_t len = std::size_t{held[got.consumed]} << 8 | held[got.consumed + 1];
      if (held.size() - got.consumed < 2 + len) break;
      got.consumed += 2 + len;
      ++got.count;
    }
    return got;
  });
  r.secs = o.seconds;
  ws.finish();
  co_return r;
}

// One Mux.Cool UDP sub-connection (New with the first packet, then Keep frames of one packet
// each), the window kept full from the reader: each reply frame sends one more packet.
awaitable<Result> muxUdp(Options o, unsigned short echoPort) {
  Result r;
  auto ex = co_await asio::this_coro::executor;
  Bytes packet(o.size);
  fillPattern(packet, 3);
  Bytes req = muxHeader(o.uuid);
  // New, sub-connection 1, with data, UDP, 127.0.0.1:echoPort (and XUDP's global ID); then the
  // packet.
  put16(req, o.xudp ? 20 : 12);
  put16(req, 1);
  req.push_back(1);
  req.push_back(1);
  req.push_back(2);
  put16(req, echoPort);
  req.push_back(1);
  for (std::uint8_t b : {127, 0, 0, 1}) req.push_back(b);
  if (o.xudp) {
    for (std::uint8_t b : {1, 2, 3, 4, 5, 6, 7, 8}) req.push_back(b);
  }
  put16(req, packet.size());
  req.insert(req.end(), packet.begin(), packet.end());
  WsClient ws(ex);
  if (!co_await openSession(ws, o, req, r)) co_return r;
  // Keep, sub-connection 1, with data (XUDP: and the packet's address).
  Bytes keep;
  put16(keep, o.xudp ? 12 : 4);
  put16(keep, 1);
  keep.push_back(2);
  keep.push_back(1);
  if (o.xudp) {
    keep.push_back(2);
    put16(keep, echoPort);
    keep.push_back(1);
    for (std::uint8_t b : {127, 0, 0, 1}) keep.push_back(b);
  }
  put16(keep, packet.size());
  keep.insert(keep.end(), packet.begin(), packet.end());
  const std::size_t size = packet.size();
  co_await keepWindowFull(ws, o, keep, r, [size](std::span<const std::uint8_t> held) {
    Replies got;
    for (;;) {
      const std::span<const std::uint8_t> rest = held.subspan(got.consumed);
      if (rest.size() < 2) break;
      const std::size_t meta = std::size_t{rest[0]} << 8 | rest[1];
      if (meta < 4 || rest.size() < 2 + meta) break;
      const std::uint8_t status = rest[4];
      const std::uint8_t option = rest[5];
      std::size_t need = 2 + meta;
      std::size_t data = 0;
      if (option & 1) {
        if (rest.size() < need + 2) break;
        data = std::size_t{rest[need]} << 8 | rest[need + 1];
        need += 2 + data;
        if (rest.size() < need) break;
      }
      if (status == 3) {
        got.error = "the node ended the sub-connection";
        break;
      }
      if (data == size) ++got.count;
      got.consumed += need;
    }
    return got;
  });
  r.secs = o.seconds;
  ws.finish();
  co_return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--path") o.path = v;
    else if (k == "--uuid") o.uuid = v;
    else if (k == "--mode") o.mode = v;
    else if (k == "--subs") o.subs = std::stoi(v);
    else if (k == "--seconds") o.seconds = std::stod(v);
    else if (k == "--warmup") o.warmup = std::stod(v);
    else if (k == "--size") o.size = static_cast<std::size_t>(std::stoul(v));
    else if (k == "--window") o.window = std::stoi(v);
    else if (k == "--xudp") o.xudp = v == "1";
    else if (k == "--sessions") o.sessions = std::max(1, std::stoi(v));
    else if (k == "--threads") o.threads = std::max(1, std::stoi(v));
    else {
      std::fprintf(stderr, "muxbench: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (!parseUserId(o.uuid) || o.port == 0) {
    std::fprintf(stderr, "muxbench: --port and --uuid are needed\n");
    return 2;
  }
  // Destinations on threads of their own: the download source on two or more, and an echo
  // socket per session, each with a thread of its own (UdpEcho), so that no echo's
  // read-and-answer loop is what sets the rate.
  const int nThreads = std::min(o.sessions, o.threads);
  asio::io_context dst;
  tcp::acceptor source(dst, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::unique_ptr<udp::socket>> echoes;
  std::vector<std::unique_ptr<UdpEcho>> echoThreads;
  for (int i = 0; i < o.sessions; ++i) {
    echoes.push_back(std::make_unique<udp::socket>(dst, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    echoes.back()->set_option(asio::socket_base::receive_buffer_size(4 << 20));
    echoThreads.push_back(std::make_unique<UdpEcho>(*echoes.back()));
  }
  asio::co_spawn(dst, sourceAccept(source), asio::detached);
  auto work = asio::make_work_guard(dst);
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(2, nThreads); ++i) threads.emplace_back([&] { dst.run(); });

  // A node that stops answering (a lost packet in every window slot) must not hang the run.
  std::thread([limit = o.warmup + o.seconds + 10, mode = o.mode] {
    std::this_thread::sleep_for(std::chrono::duration<double>(limit));
    std::printf("{\"mode\":\"%s\",\"error\":\"no progress\"}\n", mode.c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }).detach();
  // The sessions, spread over the client threads, each thread with a context of its own.
  std::vector<std::unique_ptr<asio::io_context>> clients;
  for (int t = 0; t < nThreads; ++t) clients.push_back(std::make_unique<asio::io_context>(1));
  std::vector<std::future<Result>> futs;
  for (int i = 0; i < o.sessions; ++i) {
    asio::io_context& ioc = *clients[static_cast<std::size_t>(i % nThreads)];
    if (o.mode == "mux-down") {
      futs.push_back(asio::co_spawn(ioc, muxDown(o, source.local_endpoint().port()), asio::use_future));
    } else if (o.mode == "mux-udp") {
      futs.push_back(asio::co_spawn(ioc, muxUdp(o, echoes[static_cast<std::size_t>(i)]->local_endpoint().port()), asio::use_future));
    } else {
      futs.push_back(asio::co_spawn(ioc, udpPps(o, echoes[static_cast<std::size_t>(i)]->local_endpoint().port()), asio::use_future));
    }
  }
  std::vector<std::thread> clientThreads;
  for (auto& c : clients) clientThreads.emplace_back([&ioc = *c] { ioc.run(); });
  for (auto& t : clientThreads) t.join();
  Result r;
  for (auto& f : futs) {
    Result one = f.get();
    r.units += one.units;
    r.all += one.all;
    r.secs = one.secs;
    r.ends += one.ends;
    if (r.error.empty()) r.error = one.error;
  }
  work.reset();
  dst.stop();
  for (auto& t : threads) t.join();
  echoThreads.clear();
  const double rate = r.secs > 0 ? r.units / r.secs : 0;
  if (o.mode == "mux-down") {
    std::printf("{\"mode\":\"mux-down\",\"sessions\":%d,\"subs\":%d,\"MBps\":%.1f,\"all\":%.0f,\"ends\":%llu,"
                "\"error\":\"%s\"}\n",
                o.sessions, o.subs, rate / 1e6, r.all, static_cast<unsigned long long>(r.ends), r.error.c_str());
  } else if (o.mode == "mux-udp") {
    std::printf("{\"mode\":\"mux-udp\",\"sessions\":%d,\"xudp\":%s,\"size\":%zu,\"window\":%d,\"pps\":%.0f,"
                "\"all\":%.0f,\"error\":\"%s\"}\n",
                o.sessions, o.xudp ? "true" : "false", o.size, o.window, rate, r.all, r.error.c_str());
  } else {
    std::printf("{\"mode\":\"udp-pps\",\"sessions\":%d,\"size\":%zu,\"window\":%d,\"pps\":%.0f,\"all\":%.0f,"
                "\"error\":\"%s\"}\n",
                o.sessions, o.size, o.window, rate, r.all, r.error.c_str());
  }
  return r.error.empty() ? 0 : 1;
}
