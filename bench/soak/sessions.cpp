#include "sessions.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "targets.hpp"

namespace ferry::soak {
namespace {

using loadgen::Closing;
using loadgen::fillPattern;
using loadgen::readExactly;
using loadgen::spawnLogged;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentileUs(std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(std::floor(q * static_cast<double>(sorted.size() - 1)));
  return static_cast<double>(sorted[i]) / 1e3;
}

// Ends whatever the sessions of a phase still have open once its deadline has passed, then
// waits (bounded) for their tasks to see it.
template <class Pred>
bool finishPhase(Pool& pool, Pred allDone, Clock::time_point deadline) {
  if (waitUntil(allDone, deadline)) return true;
  pool.closeClients();
  waitUntil(allDone, Clock::now() + std::chrono::seconds(5));
  return false;
}

// ---------------------------------------------------------------------------------------------
// Churn

struct ChurnState {
  ChurnState(std::uint64_t first, std::int64_t count, int loops, Tally& tally, Failures& failures)
      : first(first), count(count), latencies(static_cast<std::size_t>(loops)), tally(tally), failures(failures) {}
  const std::uint64_t first;
  const std::int64_t count;
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> done{0};
  std::atomic<int> loopsDone{0};
  std::vector<std::vector<std::int64_t>> latencies;  // per loop, ns
  Tally& tally;
  Failures& failures;
};

awaitable<void> churnLoop(Worker& w, std::shared_ptr<ChurnState> st, PlanPtr plan, int loop) {
  auto& lat = st->latencies[static_cast<std::size_t>(loop)];
  for (;;) {
    const std::int64_t k = st->next.fetch_add(1);
    if (k >= st->count) break;
    const std::uint64_t index = st->first + static_cast<std::uint64_t>(k);
    const std::int64_t start = nowNs();
    WsClient c(w.ctx.get_executor());
    Closing closing(w.clients, [&c] { c.close(); });
    auto exchange = openWithEcho(c, plan, index);
    Opened r = co_await std::move(exchange);
    c.finish();
    if (!r.error.empty()) {
      st->failures.add(fmt::format("churn session {}: {}", index, r.error));
      continue;
    }
    lat.push_back(nowNs() - start);
    st->tally.add(plan->userOf(index), r.bytes);
    st->done.fetch_add(1);
  }
  st->loopsDone.fetch_add(1);
}

// ---------------------------------------------------------------------------------------------
// Streams

struct StreamState {
  StreamState(Tally& tally, Failures& failures) : tally(tally), failures(failures) {}
  std::atomic<int> finished{0};  // sessions past their end, good or not
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> verified{0};
  Tally& tally;
  Failures& failures;
};

std::uint64_t chunkSeq(std::uint64_t stream, std::uint64_t k) { return (stream << 32) | k; }

awaitable<void> pumpOut(WsClient* c, std::uint64_t stream, std::int64_t total, std::size_t chunk,
                        std::string* error) {
  std::vector<std::uint8_t> buf(chunk);
  std::int64_t sent = 0;
  for (std::uint64_t k = 0; sent < total; ++k) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(chunk), total - sent));
    fillPattern(std::span(buf.data(), n), chunkSeq(stream, k));
    auto [ec, wn] = co_await c->write(asio::buffer(buf.data(), n));
    (void)wn;
    if (ec) {
      *error = fmt::format("write at byte {}: {}", sent, ec.message());
      c->close();
      co_return;
    }
    sent += static_cast<std::int64_t>(n);
  }
}

// Reads the echo and compares it with the pattern the other pump sent, wherever the node cut
// it into messages.
awaitable<void> pumpIn(WsClient* c, std::uint64_t stream, std::int64_t total, std::size_t chunk,
                       std::string* error, std::int64_t* got) {
  std::vector<std::uint8_t> in(64 * 1024);
  std::vector<std::uint8_t> expect(chunk);
  std::int64_t expectChunk = -1;
  while (*got < total) {
    auto [ec, n] = co_await c->readSome(asio::buffer(in));
    if (ec) {
      *error = fmt::format("read at byte {} of {}: {}", *got, total, ec.message());
      c->close();
      co_return;
    }
    if (*got + static_cast<std::int64_t>(n) > total) {
      *error = fmt::format("{} bytes came back, {} were sent", *got + static_cast<std::int64_t>(n), total);
      c->close();
      co_return;
    }
    std::size_t at = 0;
    while (at < n) {
      const std::int64_t k = *got / static_cast<std::int64_t>(chunk);
      const auto off = static_cast<std::size_t>(*got % static_cast<std::int64_t>(chunk));
      if (k != expectChunk) {
        const auto len = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(chunk), total - k * static_cast<std::int64_t>(chunk)));
        fillPattern(std::span(expect.data(), len), chunkSeq(stream, static_cast<std::uint64_t>(k)));
        expectChunk = k;
      }
      const std::size_t take = std::min(n - at, chunk - off);
      if (std::memcmp(in.data() + at, expect.data() + off, take) != 0) {
        std::size_t i = 0;
        while (in[at + i] == expect[off + i]) ++i;
        *error = fmt::format("byte {} of {} differs: got {:#04x}, sent {:#04x}", *got + static_cast<std::int64_t>(i),
                             total, in[at + i], expect[off + i]);
        c->close();
        co_return;
      }
      at += take;
      *got += static_cast<std::int64_t>(take);
    }
  }
}

awaitable<void> streamSession(Worker& w, std::shared_ptr<StreamState> st, PlanPtr plan, std::uint64_t index,
                              std::int64_t total, std::size_t chunk) {
  WsClient c(w.ctx.get_executor());
  Closing closing(w.clients, [&c] { c.close(); });
  // The header alone opens the stream; all data follows as messages of their own.
  const Bytes req = plan->request(index, {});
  Dial dial = plan->dial;
  dial.writeBuffer = chunk;  // one write per message
  error_code oec = co_await c.open(dial, req, plan->timeout);
  if (oec) {
    st->failures.add(fmt::format("stream {}: open: {}", index, oec.message()));
    st->finished.fetch_add(1);
    co_return;
  }
  c.clearDeadline();
  std::string outError;
  std::string inError;
  std::int64_t got = 0;
  {
    using namespace asio::experimental::awaitable_operators;
    auto out = pumpOut(&c, index, total, chunk, &outError);
    auto in = pumpIn(&c, index, total, chunk, &inError, &got);
    auto both = std::move(out) && std::move(in);
    co_await std::move(both);
  }
  c.finish();
  st->verified.fetch_add(got);
  if (!inError.empty() || !outError.empty()) {
    st->failures.add(fmt::format("stream {}: {}", index, inError.empty() ? outError : inError));
  } else {
    st->tally.add(plan->userOf(index), static_cast<std::int64_t>(req.size()) + 2 * total);
    st->done.fetch_add(1);
  }
  st->finished.fetch_add(1);
}

}  // namespace

Result<PlanPtr> makePlan(std::uint16_t nodePort, const std::string& path, const std::vector<std::string>& users,
                         std::uint16_t dstPort, Clock::duration timeout) {
  auto plan = std::make_shared<SessionPlan>();
  plan->dial.server = tcp::endpoint(asio::ip::make_address("127.0.0.1"), nodePort);
  plan->dial.hostHeader = fmt::format("127.0.0.1:{}", nodePort);
  plan->dial.path = path;
  // Client frames are masked through this buffer: small messages need no more.
  plan->dial.writeBuffer = 4096;
  plan->dialEarly = plan->dial;
  plan->dialEarly.earlyData = true;
  for (const auto& u : users) {
    auto id = loadgen::parseUserId(u);
    if (!id) return Error(fmt::format("user ID {:?} is not a UUID", u));
    plan->users.push_back(*id);
  }
  if (plan->users.empty()) return Error("no user IDs");
  plan->dstHost = "127.0.0.1";
  plan->dstPort = dstPort;
  plan->timeout = timeout;
  return PlanPtr(plan);
}

Bytes SessionPlan::request(std::uint64_t index, std::span<const std::uint8_t> payload) const {
  return loadgen::vlessRequest(users[userOf(index)], loadgen::Command::Tcp, dstHost, dstPort, payload)
      .value_or(Bytes{});
}

void Tally::merge(const std::vector<std::int64_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size() && i < bytes_.size(); ++i) bytes_[i].fetch_add(bytes[i]);
}

std::vector<std::int64_t> Tally::bytes() const {
  std::vector<std::int64_t> out;
  for (const auto& v : bytes_) out.push_back(v.load());
  return out;
}

std::vector<std::int64_t> Tally::kb() const {
  std::vector<std::int64_t> out;
  for (const auto& v : bytes_) out.push_back(v.load() >> 10);
  return out;
}

void Failures::add(const std::string& what) {
  n_.fetch_add(1);
  std::lock_guard lock(m_);
  if (first_.empty()) first_ = what;
}

std::string Failures::first() const {
  std::lock_guard lock(m_);
  return first_;
}

awaitable<Opened> openWithEcho(WsClient& c, PlanPtr plan, std::uint64_t index) {
  Bytes payload(SessionPlan::messageSize(index));
  fillPattern(payload, index);
  const Bytes req = plan->request(index, payload);
  const Dial& dial = plan->dialFor(index);
  error_code ec = co_await c.open(dial, req, plan->timeout);
  if (ec) co_return Opened{fmt::format("open: {}", ec.message())};
  Bytes back(payload.size());
  ec = co_await readExactly(c, back);
  if (ec) co_return Opened{fmt::format("echo: {}", ec.message())};
  if (back != payload) co_return Opened{"echo came back with different bytes"};
  co_return Opened{{}, static_cast<std::int64_t>(req.size() + back.size())};
}

ChurnResult runChurn(Pool& pool, PlanPtr plan, std::uint64_t firstIndex, std::int64_t count, int parallel,
                     Clock::time_point deadline, Tally& tally, Failures& failures) {
  parallel = static_cast<int>(std::clamp<std::int64_t>(parallel, 1, std::max<std::int64_t>(count, 1)));
  auto st = std::make_shared<ChurnState>(firstIndex, count, parallel, tally, failures);
  const auto t0 = Clock::now();
  for (int i = 0; i < parallel; ++i) {
    Worker& w = pool.at(i);
    spawnLogged(w.ctx.get_executor(), churnLoop(w, st, plan, i));
  }
  const bool inTime = finishPhase(pool, [&] { return st->loopsDone.load() >= parallel; }, deadline);
  ChurnResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!inTime) failures.add(fmt::format("churn: not finished within its time ({} of {} done)", st->done.load(), count));
  r.done = st->done.load();
  if (st->loopsDone.load() < parallel) return r;  // the loops still own their latency lists
  std::vector<std::int64_t> lat;
  for (auto& v : st->latencies) lat.insert(lat.end(), v.begin(), v.end());
  std::sort(lat.begin(), lat.end());
  r.p50us = percentileUs(lat, 0.50);
  r.p99us = percentileUs(lat, 0.99);
  return r;
}

StreamResult runStreams(Pool& pool, PlanPtr plan, std::uint64_t firstIndex, int count, std::int64_t bytes,
                        std::size_t chunk, Clock::time_point deadline, Tally& tally, Failures& failures) {
  auto st = std::make_shared<StreamState>(tally, failures);
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    Worker& w = pool.at(i);
    spawnLogged(w.ctx.get_executor(),
                streamSession(w, st, plan, firstIndex + static_cast<std::uint64_t>(i), bytes, chunk));
  }
  const bool inTime = finishPhase(pool, [&] { return st->finished.load() >= count; }, deadline);
  StreamResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!inTime) failures.add(fmt::format("streams: not finished within their time ({} of {} done)", st->done.load(), count));
  r.done = st->done.load();
  r.verified = st->verified.load();
  return r;
}

}  // namespace ferry::soak
