#include "run.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "client.hpp"
#include "pool.hpp"
#include "proc_sample.hpp"
#include "targets.hpp"
#include "wire.hpp"

namespace ferry::loadgen {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::int64_t nowNs() { return duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count(); }
Clock::duration seconds(double s) { return duration_cast<Clock::duration>(duration<double>(s)); }
Clock::time_point fromNs(std::int64_t ns) { return Clock::time_point(duration_cast<Clock::duration>(nanoseconds(ns))); }

// Shared by the sessions of one run. Counters are atomics; the window and the latency lists
// are written before the gate opens or by one worker thread only.
struct RunState {
  explicit RunState(int workers) : latencies(static_cast<std::size_t>(workers)) {}

  std::atomic<int> ready{0};  // sessions opened and waiting for the gate
  std::atomic<int> failedOpen{0};
  std::atomic<int> done{0};  // sessions or loops past their work loop
  std::atomic<bool> stop{false};
  std::atomic<bool> closing{false};  // the run closes the sockets now: errors are expected
  std::atomic<std::int64_t> tx{0};
  std::atomic<std::int64_t> rx{0};
  std::atomic<std::int64_t> windowOps{0};  // round trips or sessions inside the window
  std::atomic<std::int64_t> ops{0};        // all of them, bounded by maxOps
  std::atomic<std::int64_t> failures{0};
  std::int64_t t0 = 0;
  std::int64_t t1 = std::numeric_limits<std::int64_t>::max();
  std::vector<std::vector<std::int64_t>> latencies;  // per worker, ns

  void fail(const std::string& what) {
    failures.fetch_add(1);
    std::lock_guard lock(m_);
    if (firstError_.empty()) firstError_ = what;
  }
  void failUnlessClosing(const std::string& what) {
    if (!closing.load()) fail(what);
  }
  std::string firstError() {
    std::lock_guard lock(m_);
    return firstError_;
  }
  bool inWindow(std::int64_t start, std::int64_t end) const { return start >= t0 && end <= t1; }
  bool takeOp(std::int64_t maxOps) { return ops.fetch_add(1, std::memory_order_relaxed) < maxOps; }
  void record(int worker, std::int64_t start, std::int64_t end) {
    if (!inWindow(start, end)) return;
    windowOps.fetch_add(1, std::memory_order_relaxed);
    latencies[static_cast<std::size_t>(worker)].push_back(end - start);
  }

 private:
  std::mutex m_;
  std::string firstError_;
};

struct Plan {
  Options o;
  Dial dial;
  UserId id{};
  std::string targetHost;
  std::uint16_t targetPort = 0;
  Clock::duration timeout{};

  std::vector<std::uint16_t> udpPorts;  // loop i sends to udpPorts[i % size]

  // What opens a session: a VLESS header with its first data, or for a plain relay the data.
  Bytes request(Command cmd, std::span<const std::uint8_t> payload, std::uint16_t port = 0) const {
    if (o.raw || o.socks5) return Bytes(payload.begin(), payload.end());
    return vlessRequest(id, cmd, targetHost, port ? port : targetPort, payload).value_or(Bytes{});
  }
};

// Names what came back: another exchange's message (misdelivered) or altered bytes.
std::string describeMismatch(bool udp, std::span<const std::uint8_t> sent, std::span<const std::uint8_t> got,
                             std::size_t offset) {
  const char* what = udp ? "udp reply differs from the datagram sent" : "echo came back with different bytes";
  if (sent.size() < offset + 8 || got.size() != sent.size()) return what;
  std::uint64_t want = patternSeq(sent.subspan(offset));
  std::uint64_t seq = patternSeq(got.subspan(offset));
  if (seq == want) return fmt::format("{} (altered bytes)", what);
  Bytes other(sent.size() - offset);
  fillPattern(other, seq);
  bool whole = std::equal(other.begin(), other.end(), got.begin() + static_cast<std::ptrdiff_t>(offset));
  std::uint32_t wantLoop = static_cast<std::uint32_t>(want >> 32);
  std::uint32_t gotLoop = static_cast<std::uint32_t>(seq >> 32);
  if (!whole) return fmt::format("{} (altered bytes)", what);
  return fmt::format("{} (got message {} of loop {}, expected message {} of loop {})", what,
                     static_cast<std::uint32_t>(seq), gotLoop, static_cast<std::uint32_t>(want), wantLoop);
}

using StatePtr = std::shared_ptr<RunState>;
using PlanPtr = std::shared_ptr<const Plan>;

// Opens a stream session (a TCP request, nothing sent with it) and counts it ready; false, with the
// failure counted and kept, when it could not be opened.
template <class C>
awaitable<bool> openStream(C& c, RunState& st, const Plan& plan) {
  Bytes req = plan.request(Command::Tcp, {});
  error_code oec = co_await c.open(plan.dial, req, plan.timeout);
  if (oec) {
    st.failedOpen.fetch_add(1);
    st.fail(fmt::format("session open: {}", oec.message()));
    co_return false;
  }
  c.clearDeadline();
  st.ready.fetch_add(1);
  co_return true;
}

template <class C>
awaitable<void> upSession(Pool& pool, Worker& w, StatePtr st, PlanPtr plan) {
  C c(w.ctx.get_executor());
  Closing closing(w.clients, [&c] { c.close(); });
  if (!co_await openStream(c, *st, *plan)) co_return;
  co_await waitGate(pool, w);

  std::vector<std::uint8_t> buf(plan->o.chunk);
  fillPattern(buf, 1);
  while (!st->stop.load(std::memory_order_relaxed)) {
    auto [ec, n] = co_await c.writeAgain(asio::buffer(buf));
    if (ec) {
      st->failUnlessClosing(fmt::format("write: {}", ec.message()));
      break;
    }
    st->tx.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  }
  st->done.fetch_add(1);
  // Held open until the run has counted what arrived; a response header may still come.
  std::vector<std::uint8_t> sinkBuf(4096);
  for (;;) {
    auto [ec, n] = co_await c.readSome(asio::buffer(sinkBuf));
    (void)n;
    if (ec) break;
  }
}

template <class C>
awaitable<void> downSession(Pool&, Worker& w, StatePtr st, PlanPtr plan) {
  C c(w.ctx.get_executor());
  Closing closing(w.clients, [&c] { c.close(); });
  if (!co_await openStream(c, *st, *plan)) co_return;
  std::vector<std::uint8_t> buf(std::max<std::size_t>(plan->o.chunk, 64 * 1024));
  for (;;) {
    auto [ec, n] = co_await c.readSome(asio::buffer(buf));
    if (ec) {
      st->failUnlessClosing(fmt::format("read: {}", ec.message()));
      break;
    }
    st->rx.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  }
  st->done.fetch_add(1);
}

template <class C>
awaitable<void> echoSession(Pool& pool, Worker& w, StatePtr st, PlanPtr plan, int wi, std::uint64_t seq) {
  C c(w.ctx.get_executor());
  Closing closing(w.clients, [&c] { c.close(); });
  if (!co_await openStream(c, *st, *plan)) co_return;
  co_await waitGate(pool, w);

  std::vector<std::uint8_t> msg(plan->o.message);
  std::vector<std::uint8_t> back(plan->o.message);
  while (!st->stop.load(std::memory_order_relaxed) && st->takeOp(plan->o.maxOps)) {
    fillPattern(msg, seq++);
    std::int64_t start = nowNs();
    auto [wec, wn] = co_await c.write(asio::buffer(msg));
    (void)wn;
    if (wec) {
      st->failUnlessClosing(fmt::format("write: {}", wec.message()));
      break;
    }
    error_code rec = co_await readExactly(c, std::span(back));
    if (rec) {
      st->failUnlessClosing(fmt::format("read: {}", rec.message()));
      break;
    }
    std::int64_t end = nowNs();
    if (msg != back) {
      st->fail(describeMismatch(false, msg, back, 0));
      break;
    }
    st->record(wi, start, end);
  }
  st->done.fetch_add(1);
}

// One session after another: open with the first message as data, one exchange, close.
template <class C>
awaitable<void> repeatLoop(Pool& pool, Worker& w, StatePtr st, PlanPtr plan, int wi, int loop,
                           std::uint64_t seq, bool udp) {
  co_await waitGate(pool, w);
  std::vector<std::uint8_t> msg(plan->o.message);
  Bytes expect;
  std::vector<std::uint8_t> back;
  while (!st->stop.load(std::memory_order_relaxed) && st->takeOp(plan->o.maxOps)) {
    fillPattern(msg, seq++);
    expect.clear();
    if (udp) {
      appendUdpFrame(expect, msg);  // the reply is one framed datagram
    } else {
      expect.assign(msg.begin(), msg.end());
    }
    back.assign(expect.size(), 0);
    std::uint16_t port = udp ? plan->udpPorts[static_cast<std::size_t>(loop) % plan->udpPorts.size()] : 0;
    Bytes req = plan->request(udp ? Command::Udp : Command::Tcp, expect, port);
    std::int64_t start = nowNs();
    C c(w.ctx.get_executor());
    Closing closing(w.clients, [&c] { c.close(); });
    error_code oec = co_await c.open(plan->dial, req, plan->timeout);
    if (oec) {
      st->failUnlessClosing(fmt::format("session open: {}", oec.message()));
      continue;
    }
    error_code rec = co_await readExactly(c, std::span(back));
    c.finish();
    std::int64_t end = nowNs();
    if (rec) {
      st->failUnlessClosing(fmt::format("reply: {}", rec.message()));
      continue;
    }
    if (back != expect) {
      st->fail(describeMismatch(udp, expect, back, udp ? 2 : 0));
      continue;
    }
    st->record(wi, start, end);
  }
  st->done.fetch_add(1);
}

template <class C>
awaitable<void> idleHold(Worker& w, StatePtr st, std::shared_ptr<C> c) {
  Closing closing(w.clients, [cp = c.get()] { cp->close(); });
  c->clearDeadline();
  std::vector<std::uint8_t> buf(256);
  for (;;) {
    auto [ec, n] = co_await c->readSome(asio::buffer(buf));
    (void)n;
    if (ec) {
      st->failUnlessClosing(fmt::format("idle session ended by the node: {}", ec.message()));
      break;
    }
  }
}

// Opens sessions one by one until `total` are open; each is then held by its own task.
template <class C>
awaitable<void> idleOpener(Worker& w, StatePtr st, PlanPtr plan, std::shared_ptr<std::atomic<int>> next,
                           int total, std::uint64_t seq) {
  std::vector<std::uint8_t> msg(plan->o.message);
  std::vector<std::uint8_t> back(plan->o.message);
  while (next->fetch_add(1) < total && !st->closing.load()) {
    fillPattern(msg, seq++);
    Bytes req = plan->request(Command::Tcp, msg);
    auto c = std::make_shared<C>(w.ctx.get_executor());
    Closing closing(w.clients, [cp = c.get()] { cp->close(); });
    error_code oec = co_await c->open(plan->dial, req, plan->timeout);
    if (!oec) oec = co_await readExactly(*c, std::span(back));
    if (oec) {
      st->failedOpen.fetch_add(1);
      st->failUnlessClosing(fmt::format("idle session open: {}", oec.message()));
      continue;
    }
    if (back != msg) {
      st->failedOpen.fetch_add(1);
      st->fail(describeMismatch(false, msg, back, 0));
      continue;
    }
    st->ready.fetch_add(1);
    spawnLogged(w.ctx.get_executor(), idleHold<C>(w, st, c));
  }
  st->done.fetch_add(1);
}

// Waits until pred() holds or the time is up; true when it holds.
template <class Pred>
bool waitFor(Pred pred, Clock::duration limit, milliseconds step = milliseconds(2)) {
  auto until = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

// Samples the server in the background for its peak resident memory.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid) : pid_(pid) {
    if (pid_ <= 0) return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        auto s = sampleProcessTree(pid_);
        if (s.ok) peak_.store(std::max(peak_.load(), s.rssKb));
        std::this_thread::sleep_for(milliseconds(100));
      }
    });
  }
  ~PeakSampler() { finish(); }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  std::int64_t finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> peak_{0};
  std::thread thread_;
};

// Counters and clocks at one edge of the measurement window.
struct Edge {
  std::int64_t ns = 0;
  std::int64_t bytes = 0;
  double selfCpu = 0;
  ProcSample server;
};

Edge takeEdge(std::int64_t bytes, pid_t pid) {
  Edge e;
  e.ns = nowNs();
  e.bytes = bytes;
  e.selfCpu = selfCpuSeconds();
  e.server = sampleProcessTree(pid);
  return e;
}

double percentile(std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto i = static_cast<std::size_t>(std::floor(q * static_cast<double>(sorted.size() - 1)));
  return static_cast<double>(sorted[i]);
}

double round3(double v) { return std::round(v * 1000) / 1000; }

struct Outcome {
  std::string error;  // empty: the figures stand
  Edge a, b;          // window edges
  double windowS = 0;
};

class Runner {
 public:
  Runner(Options o, Report& r) : o_(std::move(o)), r_(r), pool_(o_.threads > 0 ? o_.threads : availableCpus()) {
    st_ = std::make_shared<RunState>(pool_.size());
  }
  ~Runner() { pool_.stop(milliseconds(0)); }

  void run();

 private:
  template <class C>
  void spawnSessions();
  Outcome runWindow(const std::function<std::int64_t()>& bytes);
  void finishStreams(Outcome& out);
  void runIdle();
  void serverFigures(const Outcome& out, double units, const char* key, double scale);
  void endRun();

  Options o_;
  Report& r_;
  Pool pool_;
  StatePtr st_;
  std::shared_ptr<Plan> plan_;
  std::shared_ptr<TcpTarget> tcpTarget_;
  std::shared_ptr<UdpEchoTarget> udpTarget_;
};

template <class C>
void Runner::spawnSessions() {
  PlanPtr plan = plan_;
  int n = o_.sessions;
  auto next = std::make_shared<std::atomic<int>>(0);
  int openers = std::min(n, std::max(1, o_.openParallel));
  for (int i = 0; i < (o_.mode == Mode::Idle ? openers : n); ++i) {
    Worker& w = pool_.at(i);
    int wi = i % pool_.size();
    auto ex = w.ctx.get_executor();
    std::uint64_t seq = static_cast<std::uint64_t>(i) << 32;
    switch (o_.mode) {
      case Mode::Up: spawnLogged(ex, upSession<C>(pool_, w, st_, plan)); break;
      case Mode::Down: spawnLogged(ex, downSession<C>(pool_, w, st_, plan)); break;
      case Mode::Echo: spawnLogged(ex, echoSession<C>(pool_, w, st_, plan, wi, seq)); break;
      case Mode::Connect: spawnLogged(ex, repeatLoop<C>(pool_, w, st_, plan, wi, i, seq, false)); break;
      case Mode::Udp: spawnLogged(ex, repeatLoop<C>(pool_, w, st_, plan, wi, i, seq, true)); break;
      case Mode::Idle: spawnLogged(ex, idleOpener<C>(w, st_, plan, next, n, seq)); break;
    }
  }
}

Outcome Runner::runWindow(const std::function<std::int64_t()>& bytes) {
  Outcome out;
  std::int64_t go = nowNs();
  st_->t0 = go + duration_cast<nanoseconds>(seconds(o_.warmupS)).count();
  st_->t1 = st_->t0 + duration_cast<nanoseconds>(seconds(o_.durationS)).count();
  pool_.openGate();
  std::this_thread::sleep_until(fromNs(st_->t0));
  out.a = takeEdge(bytes(), o_.serverPid);
  std::this_thread::sleep_until(fromNs(st_->t1));
  out.b = takeEdge(bytes(), o_.serverPid);
  st_->stop.store(true);
  if (tcpTarget_) tcpTarget_->counters().stopWriting.store(true);
  out.windowS = static_cast<double>(out.b.ns - out.a.ns) / 1e9;
  return out;
}

void Runner::serverFigures(const Outcome& out, double units, const char* key, double scale) {
  auto& j = r_.json;
  double self = out.b.selfCpu - out.a.selfCpu;
  j.set("loadgen_cpu_s", round3(self));
  j.set("loadgen_cores", round3(self / out.windowS));
  if (!out.a.server.ok || !out.b.server.ok) return;
  double cpu = out.b.server.cpuSeconds - out.a.server.cpuSeconds;
  j.set("server_cpu_s", round3(cpu));
  j.set("server_cores", round3(cpu / out.windowS));
  if (units > 0) j.set(key, round3(cpu / units * scale));
}

void Runner::run() {
  auto& j = r_.json;
  if (o_.sessions <= 0) o_.sessions = defaultSessions(o_.mode);
  j.set("tool", "ferry-loadgen");
  j.set("label", o_.label);
  j.set("mode", modeName(o_.mode));
  j.set("transport", o_.socks5 ? "socks5" : o_.raw ? "tcp-relay" : "vless-ws");
  j.set("early_data", !o_.raw && !o_.socks5 && o_.earlyData);
  j.set("sessions", o_.sessions);
  j.set("threads", pool_.size());
  j.set("server_pid", o_.serverPid);
  if (o_.mode == Mode::Up || o_.mode == Mode::Down) j.set("chunk", o_.chunk);
  if (o_.mode != Mode::Up && o_.mode != Mode::Down) j.set("message", o_.message);

  auto fail = [&](const std::string& e) {
    r_.ok = false;
    j.set("ok", false);
    j.set("error", e);
  };

  auto plan = std::make_shared<Plan>();
  plan->o = o_;
  plan->timeout = seconds(o_.timeoutS);
  error_code ec;
  auto serverAddr = asio::ip::make_address(o_.serverHost, ec);
  if (ec) return fail(fmt::format("server address {}: {}", o_.serverHost, ec.message()));
  plan->dial.server = tcp::endpoint(serverAddr, o_.serverPort);
  plan->dial.hostHeader = serverAddr.is_v6() ? fmt::format("[{}]:{}", o_.serverHost, o_.serverPort)
                                             : fmt::format("{}:{}", o_.serverHost, o_.serverPort);
  plan->dial.path = o_.path;
  plan->dial.earlyData = o_.earlyData;
  plan->dial.writeBuffer = std::max<std::size_t>(o_.chunk, 4096);
  if (!o_.raw && !o_.socks5) {
    auto id = parseUserId(o_.uuid);
    if (!id) return fail(fmt::format("user ID {:?} is not a UUID", o_.uuid));
    plan->id = *id;
  }

  if (o_.mode == Mode::Udp) {
    int sockets = o_.udpTargets > 0 ? o_.udpTargets : o_.sessions;
    auto t = UdpEchoTarget::start(pool_, o_.targetHost, o_.targetPort, sockets);
    if (!t) return fail(t.error().message());
    udpTarget_ = *t;
    plan->udpPorts = udpTarget_->ports();
    plan->targetPort = plan->udpPorts.front();
    j.set("udp_destinations", plan->udpPorts.size());
  } else {
    TargetKind kind = o_.mode == Mode::Up ? TargetKind::Sink : o_.mode == Mode::Down ? TargetKind::Source : TargetKind::Echo;
    auto t = TcpTarget::start(pool_, kind, o_.targetHost, o_.targetPort, o_.chunk);
    if (!t) return fail(t.error().message());
    tcpTarget_ = *t;
    plan->targetPort = tcpTarget_->port();
  }
  plan->targetHost = o_.targetHost;
  if (o_.socks5) {
    auto targetAddr = asio::ip::make_address(o_.targetHost, ec);
    if (ec) return fail(fmt::format("target address {}: {}", o_.targetHost, ec.message()));
    plan->dial.socksTarget = tcp::endpoint(targetAddr, plan->targetPort);
    plan->dial.socksNudge = o_.mode == Mode::Down;  // the source destination ignores what it reads
  }
  j.set("target_port", plan->targetPort);
  plan_ = plan;

  PeakSampler peak(o_.serverPid);
  if (o_.mode == Mode::Idle) {
    runIdle();
  } else {
    if (o_.socks5) {
      spawnSessions<Socks5Client>();
    } else if (o_.raw) {
      spawnSessions<RawClient>();
    } else {
      spawnSessions<WsClient>();
    }
    Outcome out;
    bool streams = o_.mode == Mode::Up || o_.mode == Mode::Down || o_.mode == Mode::Echo;
    if (streams) {
      auto limit = plan->timeout + milliseconds(500);
      waitFor([&] { return st_->ready.load() + st_->failedOpen.load() >= o_.sessions; }, limit);
      if (st_->ready.load() < o_.sessions) {
        std::string e = st_->firstError();
        out.error = fmt::format("only {} of {} sessions opened{}{}", st_->ready.load(), o_.sessions,
                                e.empty() ? "" : ": ", e);
      } else if (o_.mode == Mode::Down &&
                 !waitFor([&] { return tcpTarget_->counters().accepted.load() >= o_.sessions; }, limit)) {
        out.error = fmt::format("the node dialled only {} of {} destinations",
                                tcpTarget_->counters().accepted.load(), o_.sessions);
      }
    }
    if (out.error.empty()) {
      std::function<std::int64_t()> bytes = [] { return std::int64_t{0}; };
      if (o_.mode == Mode::Up) bytes = [t = tcpTarget_] { return t->counters().bytesIn.load(); };
      if (o_.mode == Mode::Down) bytes = [st = st_] { return st->rx.load(); };
      out = runWindow(bytes);
      finishStreams(out);
    }
    if (!out.error.empty()) {
      fail(out.error);
    } else {
      r_.ok = true;
      j.set("ok", true);
      j.set("window_s", round3(out.windowS));
    }
    if (r_.ok) {
      std::vector<std::int64_t> lat;
      for (auto& v : st_->latencies) lat.insert(lat.end(), v.begin(), v.end());
      std::sort(lat.begin(), lat.end());
      double w = out.windowS;
      switch (o_.mode) {
        case Mode::Up:
        case Mode::Down: {
          double bytesIn = static_cast<double>(out.b.bytes - out.a.bytes);
          j.set("bytes", out.b.bytes - out.a.bytes);
          j.set("mb_per_s", round3(bytesIn / w / 1e6));
          serverFigures(out, bytesIn / 1e9, "server_cpu_s_per_gb", 1);
          break;
        }
        case Mode::Echo:
        case Mode::Connect:
        case Mode::Udp: {
          double n = static_cast<double>(st_->windowOps.load());
          bool echo = o_.mode == Mode::Echo;
          j.set(echo ? "round_trips" : "sessions_done", st_->windowOps.load());
          j.set(echo ? "rt_per_s" : "sessions_per_s", round3(n / w));
          j.set("p50_us", round3(percentile(lat, 0.50) / 1e3));
          j.set("p99_us", round3(percentile(lat, 0.99) / 1e3));
          if (echo) {
            serverFigures(out, n, "server_cpu_us_per_rt", 1e6);
          } else {
            serverFigures(out, n / 1000, "server_cpu_s_per_1k_sessions", 1);
          }
          break;
        }
        case Mode::Idle: break;
      }
      if (st_->windowOps.load() == 0 && o_.mode != Mode::Up && o_.mode != Mode::Down) {
        fail("no exchange completed inside the window");
      }
    }
  }
  std::int64_t peakKb = peak.finish();
  if (o_.serverPid > 0) j.set("server_rss_peak_kb", peakKb);
  endRun();
}

void Runner::finishStreams(Outcome& out) {
  auto drain = seconds(o_.drainTimeoutS);
  int live = o_.sessions;
  if (o_.mode == Mode::Up) {
    waitFor([&] { return st_->done.load() >= live; }, drain);
    auto& c = tcpTarget_->counters();
    bool same = waitFor([&] { return c.bytesIn.load() == st_->tx.load(); }, drain);
    if (!same && out.error.empty()) {
      out.error = fmt::format("lost bytes: sent {}, the destination received {}", st_->tx.load(), c.bytesIn.load());
    }
    r_.json.set("bytes_verified", c.bytesIn.load());
  } else if (o_.mode == Mode::Down) {
    auto& c = tcpTarget_->counters();
    // Once every source has left its write loop, all it wrote must come out of the node.
    waitFor([&] { return c.writersDone.load() >= c.accepted.load(); }, drain);
    bool same = waitFor([&] { return st_->rx.load() == c.bytesOut.load(); }, drain);
    if (!same && out.error.empty()) {
      out.error = fmt::format("lost bytes: the destination sent {}, received {}", c.bytesOut.load(), st_->rx.load());
    }
    r_.json.set("bytes_verified", st_->rx.load());
  } else {
    waitFor([&] { return st_->done.load() >= live; }, seconds(o_.timeoutS) + drain);
  }
  std::int64_t failures = st_->failures.load();
  if (failures > 0) {
    r_.json.set("failures", failures);
    r_.json.set("first_failure", st_->firstError());
  }
  // A broken stream loses data, so only single exchanges may be let through (--max-failures).
  bool repeated = o_.mode == Mode::Connect || o_.mode == Mode::Udp;
  if (out.error.empty() && failures > (repeated ? o_.maxFailures : 0)) {
    out.error = fmt::format("{} failures; first: {}", failures, st_->firstError());
  }
}

void Runner::runIdle() {
  auto& j = r_.json;
  ProcSample base = sampleProcessTree(o_.serverPid);
  double self0 = selfCpuSeconds();
  pool_.openGate();
  if (o_.raw) {
    spawnSessions<RawClient>();
  } else {
    spawnSessions<WsClient>();
  }
  int openers = std::min(o_.sessions, std::max(1, o_.openParallel));
  // Each opener works through its share one session at a time, each bounded by the time-out.
  auto limit = seconds(o_.timeoutS) * (o_.sessions / openers + 1) + seconds(o_.drainTimeoutS);
  waitFor([&] { return st_->done.load() >= openers; }, limit, milliseconds(10));
  std::string error;
  if (st_->ready.load() < o_.sessions) {
    std::string e = st_->firstError();
    error = fmt::format("only {} of {} idle sessions opened{}{}", st_->ready.load(), o_.sessions,
                        e.empty() ? "" : ": ", e);
  }
  std::this_thread::sleep_for(seconds(o_.settleS));
  ProcSample loaded = sampleProcessTree(o_.serverPid);
  std::int64_t destOpen = tcpTarget_->counters().active.load();
  if (error.empty() && st_->failures.load() > 0) {
    error = fmt::format("{} failures; first: {}", st_->failures.load(), st_->firstError());
  }

  // Close our ends only: the node must notice and close its destination connections.
  st_->closing.store(true);
  pool_.closeClients();
  auto& c = tcpTarget_->counters();
  bool destClosed = waitFor([&] { return c.active.load() == 0; }, seconds(o_.drainTimeoutS), milliseconds(10));
  bool fdsBack = !base.ok || waitFor(
                                 [&] {
                                   auto s = sampleProcessTree(o_.serverPid);
                                   return s.ok && s.fds <= base.fds;
                                 },
                                 seconds(o_.drainTimeoutS), milliseconds(50));
  std::this_thread::sleep_for(seconds(o_.settleS));
  ProcSample after = sampleProcessTree(o_.serverPid);
  double self = selfCpuSeconds() - self0;

  j.set("idle_sessions", st_->ready.load());
  j.set("destinations_open", destOpen);
  j.set("destinations_closed_after", destClosed);
  j.set("loadgen_cpu_s", round3(self));
  if (base.ok && loaded.ok && after.ok) {
    j.set("rss_baseline_kb", base.rssKb);
    j.set("rss_loaded_kb", loaded.rssKb);
    j.set("rss_after_kb", after.rssKb);
    if (st_->ready.load() > 0) {
      j.set("kb_per_session", round3(static_cast<double>(loaded.rssKb - base.rssKb) / st_->ready.load()));
    }
    j.set("fds_baseline", base.fds);
    j.set("fds_loaded", loaded.fds);
    j.set("fds_after", after.fds);
    j.set("fds_released", fdsBack);
    j.set("server_cpu_s", round3(after.cpuSeconds - base.cpuSeconds));
  }
  if (!error.empty()) {
    r_.ok = false;
    j.set("ok", false);
    j.set("error", error);
  } else {
    r_.ok = true;
    j.set("ok", true);
  }
}

void Runner::endRun() {
  st_->closing.store(true);
  st_->stop.store(true);
  if (tcpTarget_) tcpTarget_->counters().stopWriting.store(true);
  pool_.closeClients();
  pool_.closeTargets();
  pool_.stop(milliseconds(2000));
}

std::string human(const Report& r) {
  const JsonLine& j = r.json;
  auto num = [&](const char* k) { return j.number(k); };
  std::string label = j.text("label");
  std::string mode = j.text("mode");
  std::string head = fmt::format("{}{}{} x{} ({}{})", label, label.empty() ? "" : " ", mode, num("sessions"),
                                 j.text("transport"), j.flag("early_data") ? ", early data" : "");
  if (!r.ok) return fmt::format("{}: ERROR {}", head, j.text("error"));
  std::string fig;
  std::string tail;
  if (j.has("failures")) tail = fmt::format(" | {:.0f} FAILED, first: {}", num("failures"), j.text("first_failure"));
  std::string srv;
  if (mode == "up" || mode == "down") {
    fig = fmt::format("{:.1f} MB/s", num("mb_per_s"));
    if (j.has("server_cpu_s_per_gb")) srv = fmt::format(", {:.2f} CPU-s/GB", num("server_cpu_s_per_gb"));
  } else if (mode == "echo") {
    fig = fmt::format("{:.0f} rt/s, p50 {:.0f} us, p99 {:.0f} us", num("rt_per_s"), num("p50_us"), num("p99_us"));
    if (j.has("server_cpu_us_per_rt")) srv = fmt::format(", {:.1f} CPU-us/rt", num("server_cpu_us_per_rt"));
  } else if (mode == "connect" || mode == "udp") {
    fig = fmt::format("{:.0f} sessions/s, p50 {:.0f} us, p99 {:.0f} us", num("sessions_per_s"), num("p50_us"),
                      num("p99_us"));
    if (j.has("server_cpu_s_per_1k_sessions"))
      srv = fmt::format(", {:.3f} CPU-s/1k sessions", num("server_cpu_s_per_1k_sessions"));
  } else if (mode == "idle") {
    if (j.has("kb_per_session")) {
      fig = fmt::format("{:.1f} KB/session (RSS {:.1f} -> {:.1f} -> {:.1f} MB, fds {:.0f} -> {:.0f} -> {:.0f}{})",
                        num("kb_per_session"), num("rss_baseline_kb") / 1024, num("rss_loaded_kb") / 1024,
                        num("rss_after_kb") / 1024, num("fds_baseline"), num("fds_loaded"), num("fds_after"),
                        j.flag("fds_released") ? ", released" : ", NOT released");
    } else {
      fig = fmt::format("{:.0f} sessions held", num("idle_sessions"));
    }
    if (!j.flag("destinations_closed_after")) fig += ", destinations left open";
    return fmt::format("{}: {}", head, fig);
  }
  std::string server;
  if (j.has("server_cores")) {
    server = fmt::format(" | server {:.2f} cores{}, peak RSS {:.1f} MB", num("server_cores"), srv,
                         num("server_rss_peak_kb") / 1024);
  }
  std::string self = fmt::format(" | loadgen {:.2f} of {:.0f} cores", num("loadgen_cores"), num("threads"));
  return fmt::format("{}: {}{}{}{}", head, fig, server, self, tail);
}

}  // namespace

const char* modeName(Mode m) {
  switch (m) {
    case Mode::Up: return "up";
    case Mode::Down: return "down";
    case Mode::Echo: return "echo";
    case Mode::Connect: return "connect";
    case Mode::Udp: return "udp";
    case Mode::Idle: return "idle";
  }
  return "?";
}

int defaultSessions(Mode m) {
  switch (m) {
    case Mode::Up:
    case Mode::Down: return 16;
    case Mode::Echo: return 1;
    case Mode::Connect:
    case Mode::Udp: return 32;
    case Mode::Idle: return 1000;
  }
  return 1;
}

Report runLoad(const Options& opts) {
  Report r;
  {
    Runner runner(opts, r);
    runner.run();
  }
  if (!r.json.has("ok")) {
    r.json.set("ok", false);
    r.json.set("error", "run ended without a result");
    r.ok = false;
  }
  r.human = human(r);
  return r;
}

}  // namespace ferry::loadgen
