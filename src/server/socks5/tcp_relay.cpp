// CONNECT: one tunnel per request and a copy in each direction until either side ends.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "global/logger.hpp"
#include "server/socks5/socks5.hpp"
#include "server/socks5/target_ws.hpp"

namespace ferry {
namespace {

constexpr std::size_t kCopyBufferSize = 32768;
constexpr std::array<std::uint8_t, 10> kHostUnreachable{5, 4, 0, 1, 0, 0, 0, 0, 0, 0};

// Shared by the two copies of one relay (both run on the connection's one-thread context). The first copy
// to end stops the other: the tunnel is closed and the client's pending operations cancelled.
struct RelayState {
  tcp::socket& client;
  targetWs& tunnel;
  bool ended = false;
  error_code first;
  std::function<void()> onEnd;  // wakes the downstream copy's reader and writer

  void end(const error_code& ec) {
    if (ended) return;
    ended = true;
    first = ec;
    tunnel.close();
    error_code ignored;
    client.cancel(ignored);
    if (onEnd) onEnd();
  }
};

awaitable<void> clientToTunnel(RelayState& st) {
  auto buf = std::make_unique<std::uint8_t[]>(kCopyBufferSize);
  // An operation that completed just before the other copy ended was not cancelled: look at
  // `ended` before starting the next one.
  while (!st.ended) {
    auto [rec, n] = co_await st.client.async_read_some(asio::buffer(buf.get(), kCopyBufferSize), nothrow);
    if (rec) {
      st.end(rec == asio::error::eof ? error_code{} : rec);
      co_return;
    }
    std::span<const std::uint8_t> chunk(buf.get(), n);
    auto [wec, written] = co_await st.tunnel.write(chunk);
    (void)written;
    if (wec) {
      st.end(wec);
      co_return;
    }
  }
}

// Downstream: the node's messages to the client. Some nodes send a bulk stream as many small
// messages (v2ray's are about 2 KB); written one by one, each costs a write of its own. So a
// reader appends each message to `pending`, and a writer sends everything gathered since its
// last write in one write, keeping every byte in order. On a plain tunnel the writer is woken
// when the reader has taken every message that had arrived and must wait for the network (or
// `pending` is full); on TLS, after every message. When the tunnel ends, the writer sends what
// is left before the relay ends.
constexpr std::size_t kMaxPending = 128 * 1024;

struct DownQueue {
  explicit DownQueue(const asio::any_io_executor& ex) : wakeWriter(ex), wakeReader(ex) {}
  std::vector<std::uint8_t> pending;
  bool readerDone = false;
  bool wakeOnWait = false;  // the tunnel wakes the writer when its reads go to the network
  bool flush = false;       // what is pending is to go out now
  error_code readerEnd;  // why the tunnel ended, for the writer to pass on once it has drained
  asio::steady_timer wakeWriter, wakeReader;
};

// Waits until `wake` is cancelled (or the relay ends). The caller checks its condition first:
// both copies run on one strand, so nothing can change between that check and this wait.
awaitable<void> waitFor(asio::steady_timer& wake) {
  wake.expires_at(asio::steady_timer::time_point::max());
  co_await wake.async_wait(nothrow);
}

awaitable<void> tunnelReader(RelayState& st, DownQueue& q) {
  while (!st.ended) {
    if (q.pending.size() >= kMaxPending) {
      co_await waitFor(q.wakeReader);
      continue;
    }
    auto [rec, view] = co_await st.tunnel.readView(kCopyBufferSize);
    if (rec) {
      q.readerEnd = isTunnelEndOfStream(rec) ? error_code{} : rec;
      break;
    }
    if (view.empty()) continue;
    q.pending.insert(q.pending.end(), view.begin(), view.end());
    if (!q.wakeOnWait || q.pending.size() >= kMaxPending) {
      q.flush = true;
      q.wakeWriter.cancel();
    }
  }
  q.readerDone = true;
  q.flush = true;
  q.wakeWriter.cancel();
}

awaitable<void> clientWriter(RelayState& st, DownQueue& q) {
  std::vector<std::uint8_t> sending;
  while (!st.ended) {
    if (q.pending.empty() && q.readerDone) {
      st.end(q.readerEnd);
      co_return;
    }
    if (q.pending.empty() || !q.flush) {
      co_await waitFor(q.wakeWriter);
      continue;
    }
    q.flush = false;
    sending.swap(q.pending);
    q.wakeReader.cancel();
    auto [wec, n] = co_await asio::async_write(st.client, asio::buffer(sending), nothrow);
    (void)n;
    if (wec) {
      st.end(wec);
      co_return;
    }
    sending.clear();
  }
}

awaitable<void> tunnelToClient(RelayState& st) {
  DownQueue q(co_await asio::this_coro::executor);
  st.onEnd = [&q] {
    q.wakeWriter.cancel();
    q.wakeReader.cancel();
  };
  q.wakeOnWait = st.tunnel.onReadWait([&q] {
    if (q.pending.empty()) return;
    q.flush = true;
    q.wakeWriter.cancel();
  });
  using namespace asio::experimental::awaitable_operators;
  co_await (tunnelReader(st, q) && clientWriter(st, q));
  st.tunnel.onReadWait(nullptr);
  st.onEnd = nullptr;
}

}  // namespace

awaitable<Error> handleTCPRelay(tcp::socket& client, socks5Request request, ClientSettingsPtr settings) {
  const auto& logger = log::defaultLogger();
  auto opened = co_await makeTargetWs(settings->wsURL, settings->vlessUUID, request, {}, settings);
  if (!opened) {
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(kHostUnreachable), nothrow);
    (void)ec;
    (void)n;
    co_return Error(fmt::format("failed to connect to target {}:{} {}", request.address, request.port,
                                opened.error()));
  }
  targetWs& tunnel = *opened;

  // The bound address is always 0.0.0.0 and the bound port echoes the requested one.
  const std::array<std::uint8_t, 10> reply{5, 0, 0, 1, 0, 0, 0, 0,
                                           static_cast<std::uint8_t>(request.port >> 8),
                                           static_cast<std::uint8_t>(request.port & 0xff)};
  logger.debug(fmt::format("Using fallback IPv4 address for domain: {}", request.address));
  logger.debug(fmt::format("Response port: {}", request.port));
  auto [wec, wn] = co_await asio::async_write(client, asio::buffer(reply), nothrow);
  (void)wn;
  if (wec) {
    tunnel.close();
    co_return Error(fmt::format("failed to write success response: {}", wec.message()));
  }
  error_code pec;
  auto peer = client.remote_endpoint(pec);
  logger.info(fmt::format("TCP relay established between {} and {}",
                          pec ? std::string("unknown") : endpointText(peer), request.address));

  RelayState st{client, tunnel, false, {}, {}};
  auto up = clientToTunnel(st);
  auto down = tunnelToClient(st);
  using namespace asio::experimental::awaitable_operators;
  co_await (std::move(up) && std::move(down));
  if (st.first) logger.debug(fmt::format("TCP relay error: {}", st.first.message()));
  tunnel.close();
  co_return Error{};
}

}  // namespace ferry
