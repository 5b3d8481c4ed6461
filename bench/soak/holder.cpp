#include "holder.hpp"

#include <boost/asio/post.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <future>
#include <iostream>

#include "number.hpp"
#include "sessions.hpp"
#include "targets.hpp"

namespace ferry::soak {
namespace {

namespace json = boost::json;

struct HoldState {
  // The outer vector gets its full size here and never grows, so each worker can change its own
  // slot without a lock.
  explicit HoldState(std::size_t users, int workers) : tally(users), held(static_cast<std::size_t>(workers)) {}
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> opened{0};
  std::atomic<int> openersDone{0};
  std::atomic<std::int64_t> alive{0};
  std::atomic<std::int64_t> endedEarly{0};
  std::atomic<bool> closing{false};
  Tally tally;
  Failures failures;
  // Per worker, touched on that worker's thread only.
  std::vector<std::vector<std::shared_ptr<WsClient>>> held;
};

// The pending read is what detects a lost session. The coroutine shares ownership of the client,
// so clearing the held list does not destroy it under the read.
awaitable<void> hold(std::shared_ptr<WsClient> c, std::shared_ptr<HoldState> st, std::uint64_t index) {
  std::vector<std::uint8_t> buf(256);
  for (;;) {
    auto [ec, n] = co_await c->readSome(asio::buffer(buf));
    if (ec) {
      // Once closing is set, a read error is the expected result of finish() and is not counted as
      // an early end.
      if (!st->closing.load()) {
        st->endedEarly.fetch_add(1);
        st->failures.add(fmt::format("held session {} ended while held: {}", index, ec.message()));
      }
      break;
    }
    if (n > 0) st->failures.add(fmt::format("held session {}: {} bytes the destination never sent", index, n));
  }
  st->alive.fetch_sub(1);
}

awaitable<void> opener(Worker& w, int wi, std::shared_ptr<HoldState> st, PlanPtr plan, HolderArgs a) {
  while (!st->closing.load()) {
    // Each number is claimed once across all workers. With first 3000, the claim k = 5 becomes
    // session 3005; a failed session's number is not retried.
    const std::int64_t k = st->next.fetch_add(1);
    if (k >= a.count) break;
    const std::uint64_t index = a.first + static_cast<std::uint64_t>(k);
    auto c = std::make_shared<WsClient>(w.ctx.get_executor());
    auto exchange = openWithEcho(*c, plan, index);
    Opened r = co_await std::move(exchange);
    if (!r.error.empty()) {
      st->failures.add(fmt::format("held session {}: {}", index, r.error));
      continue;
    }
    c->clearDeadline();
    // Counted now: a held session is one whose exchange is done; it moves nothing more.
    st->tally.add(plan->userOf(index), r.bytes);
    st->held[static_cast<std::size_t>(wi)].push_back(c);
    st->opened.fetch_add(1);
    // Raised before the reader is spawned, since the reader lowers it on exit and the count must
    // not dip below zero.
    st->alive.fetch_add(1);
    loadgen::spawnLogged(w.ctx.get_executor(), hold(c, st, index));
  }
  st->openersDone.fetch_add(1);
}

void printLine(const json::object& o) {
  std::string line = json::serialize(o);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Output to a pipe is buffered, so without the flush the reader would not see the line while
  // this process goes on holding.
  std::fflush(stdout);
}

// A line on stdin, its end, or the time limit: all mean "close now".
void waitForClose(double maxS) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(maxS));
  while (Clock::now() < until) {
    pollfd p{0, POLLIN, 0};
    // poll also returns above zero on hang-up, so a parent that dies closes the sessions too.
    // Nothing is read from stdin.
    if (::poll(&p, 1, 200) > 0) return;
  }
}

}  // namespace

// The flags must match those parseHolderArgs knows. User names are joined with commas, so none may
// contain one.
std::vector<std::string> holderCommand(const std::string& self, const HolderArgs& a) {
  std::string users;
  for (const auto& u : a.users) users += (users.empty() ? "" : ",") + u;
  return {self,
          "--holder",
          "--node-port", std::to_string(a.nodePort),
          "--path", a.path,
          "--users", users,
          "--dst-port", std::to_string(a.dstPort),
          "--first", std::to_string(a.first),
          "--count", std::to_string(a.count),
          "--open-parallel", std::to_string(a.openParallel),
          "--threads", std::to_string(a.threads),
          "--timeout", fmt::format("{}", a.timeoutS),
          "--max-hold", fmt::format("{}", a.maxHoldS)};
}

bool parseHolderArgs(int argc, char** argv, HolderArgs& a, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view k = argv[i];
    if (k == "--holder") continue;
    if (i + 1 >= argc) {
      error = fmt::format("{} needs a value", k);
      return false;
    }
    const std::string_view v = argv[++i];
    bool ok = true;
    if (k == "--node-port") ok = number(v, a.nodePort);
    else if (k == "--path") a.path = v;
    else if (k == "--users") {
      std::string_view rest = v;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        // Without a comma, find gives npos and substr takes all that is left: "a,b" yields "a",
        // then "b".
        a.users.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
    } else if (k == "--dst-port") ok = number(v, a.dstPort);
    else if (k == "--first") ok = number(v, a.first);
    else if (k == "--count") ok = number(v, a.count);
    else if (k == "--open-parallel") ok = number(v, a.openParallel) && a.openParallel > 0;
    else if (k == "--threads") ok = number(v, a.threads) && a.threads > 0;
    else if (k == "--timeout") ok = number(v, a.timeoutS) && a.timeoutS > 0;
    else if (k == "--max-hold") ok = number(v, a.maxHoldS) && a.maxHoldS > 0;
    else {
      error = fmt::format("unknown holder argument {}", k);
      return false;
    }
    if (!ok) {
      error = fmt::format("bad value {:?} for {}", v, k);
      return false;
    }
  }
  // runHolder divides by the smaller of count and openParallel, so a zero count must not get
  // through.
  if (a.nodePort == 0 || a.dstPort == 0 || a.users.empty() || a.count <= 0) {
    error = "holder needs --node-port, --dst-port, --users and --count";
    return false;
  }
  return true;
}

int runHolder(const HolderArgs& a) {
  const auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.timeoutS));
  auto plan = makePlan(a.nodePort, a.path, a.users, a.dstPort, timeout);
  if (!plan) {
    std::fprintf(stderr, "ferry-soak holder: %s\n", plan.error().message().c_str());
    return 1;
  }
  Pool pool(a.threads);
  auto st = std::make_shared<HoldState>(a.users.size(), pool.size());
  const int openers = static_cast<int>(std::min<std::int64_t>(a.openParallel, a.count));
  const auto t0 = Clock::now();
  for (int i = 0; i < openers; ++i) {
    const int wi = i % pool.size();
    Worker& w = pool.at(wi);
    loadgen::spawnLogged(w.ctx.get_executor(), opener(w, wi, st, *plan, a));
  }
  // Each opener goes through its share one session at a time, each bounded by the time-out.
  const auto openLimit = timeout * (a.count / openers + 2);
  waitUntil([&] { return st->openersDone.load() >= openers; }, t0 + openLimit);
  const double openS = std::chrono::duration<double>(Clock::now() - t0).count();
  {
    json::object o;
    o["opened"] = st->opened.load();
    o["failed"] = st->failures.count();
    o["first_error"] = st->failures.first();
    o["seconds"] = openS;
    printLine(o);
  }

  waitForClose(a.maxHoldS);
  const std::int64_t aliveAtClose = st->alive.load();
  st->closing.store(true);
  std::vector<std::future<void>> closed;
  for (int i = 0; i < pool.size(); ++i) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    asio::post(pool.at(i).ctx, [st, i, done] {
      for (auto& c : st->held[static_cast<std::size_t>(i)]) c->finish();
      st->held[static_cast<std::size_t>(i)].clear();
      done->set_value();
    });
  }
  for (auto& f : closed) f.wait();
  waitUntil([&] { return st->alive.load() == 0; }, Clock::now() + std::chrono::seconds(5));

  json::object o;
  o["alive"] = aliveAtClose;
  o["ended_early"] = st->endedEarly.load();
  o["failed"] = st->failures.count();
  o["first_error"] = st->failures.first();
  json::array bytes;
  for (auto v : st->tally.bytes()) bytes.push_back(v);
  o["bytes"] = std::move(bytes);
  printLine(o);
  pool.stop(std::chrono::milliseconds(500));
  return 0;
}

}  // namespace ferry::soak
