// The node report push: the snapshot goes to the registration service as JSON, and the service's
// answer (user ID -> KB still available) becomes, with the configured users, the admitted set.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "global/logger.hpp"
#include "platform/http_client.hpp"
#include "platform/json_text.hpp"
#include "platform/log_if_thrown.hpp"
#include "platform/task_counter.hpp"
#include "server/app.hpp"

namespace ferry {
namespace {

namespace json = boost::json;

// The report as one compact line: members in declared order, traffic sorted by user ID (the
// map's order), a newline at the end.
std::string encodeReport(const AppStat& st) {
  std::string out;
  out.reserve(128 + st.Traffic.size() * 56);
  out += "{\"traffic\":{";
  bool first = true;
  for (const auto& [uid, kb] : st.Traffic) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, uid);
    out.push_back(':');
    out += std::to_string(kb);
  }
  out += "},\"hostname\":";
  appendJsonString(out, st.Hostname);
  out += ",\"sub_addresses\":[";
  for (std::size_t i = 0; i < st.SubAddresses.size(); ++i) {
    if (i) out.push_back(',');
    appendJsonString(out, st.SubAddresses[i]);
  }
  out += "],\"goroutine\":";
  out += std::to_string(st.Goroutine);
  out += ",\"version_info\":";
  appendJsonString(out, st.VersionInfo);
  out += "}\n";
  return out;
}

std::string_view kindText(json::kind k) {
  switch (k) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

bool onlyBlanks(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}


}  // namespace

// The answer: one JSON value from the start of the body (whatever follows it is not read), an
// object of user ID -> integer that fits int64; null stands for an empty object and a null
// member for 0.
Result<std::map<std::string, std::int64_t>> decodeAvailable(std::string_view body) {
  if (onlyBlanks(body)) return Error("EOF");
  json::stream_parser parser;
  json::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  // The whole body is at hand: a value still open here (a number at the very end) ends now.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec == json::error::incomplete) return Error("unexpected EOF");
  if (ec) return Error(fmt::format("invalid JSON: {}", ec.message()));
  const json::value v = parser.release();

  std::map<std::string, std::int64_t> out;
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return Error(fmt::format("cannot decode {} as an object of user ID to integer", kindText(v.kind())));
  }
  for (const auto& member : v.get_object()) {
    const std::string uid(member.key());
    const json::value& amount = member.value();
    switch (amount.kind()) {
      case json::kind::int64:
        out[uid] = amount.get_int64();
        break;
      case json::kind::null:
        out[uid] = 0;
        break;
      case json::kind::uint64:
        return Error(fmt::format("value of \"{}\": number {} out of range for int64", uid,
                                 amount.get_uint64()));
      case json::kind::double_:
        return Error(fmt::format("value of \"{}\": number is not an integer that fits int64", uid));
      default:
        return Error(fmt::format("value of \"{}\": cannot decode {} as an integer", uid,
                                 kindText(amount.kind())));
    }
  }
  return out;
}

void App::PushNode() {
  auto done = asio::co_spawn(pushStrand_, pushReport(), asio::use_future);
  try {
    done.get();
  } catch (const std::exception& e) {
    FERRY_LOG("Error registering:", e.what());
  }
  // A failed start-up push is retried by the loop (see tickAndPush).
  asio::post(pushStrand_, [this] {
    if (wakePushLoop_) wakePushLoop_();
  });
}

void App::PushNow() {
  pushNow_ = true;
  asio::post(pushStrand_, [this] {
    if (wakePushLoop_) wakePushLoop_();
  });
}

std::chrono::steady_clock::time_point App::retryAt() const {
  // 5 s after the first failure, doubling with each one after it, never longer than the interval.
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.pushInterval);
  std::chrono::steady_clock::duration wait = std::chrono::seconds(5);
  for (int i = 1; i < push_.failures && wait < period; ++i) wait *= 2;
  return lastFailure_ + std::min(wait, period);
}

awaitable<bool> App::pushReport(std::chrono::steady_clock::time_point deadline) {
  if (cfg->RegisterUrl.empty()) co_return false;
  // One exchange at a time (all pushes run on the push strand): a report is never sent twice at
  // once.
  if (pushing_) co_return false;
  pushing_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{pushing_};
  TaskGuard task;
  PushOutcome outcome(metrics);

  // The report: the one that has not succeeded yet, unchanged, or a new one with everything
  // counted up to now, running sessions included.
  live.fold();
  std::map<std::string, std::int64_t> traffic;
  std::string reportId;
  bool fresh = false;
  {
    std::lock_guard lock(pushMu_);
    if (!push_.pending) {
      push_.pending = userUsedTrafficKb.report();
      push_.pendingId = fmt::format("{}-{}", reportIdPrefix_, ++push_.reports);
      fresh = true;
    }
    traffic = push_.pending->traffic();
    reportId = push_.pendingId;
  }
  // Kept before it is sent: a report that reaches the service is sent again, with its ID, by the
  // next run, whatever happens to this one.
  if (fresh) saveState();
  const AppStat st = buildAppStat(std::move(traffic), settings);
  auto failed = [this] {
    std::lock_guard lock(pushMu_);
    ++push_.failures;
    lastFailure_ = std::chrono::steady_clock::now();
  };

  HttpRequest req;
  req.method = "POST";
  req.url = cfg->RegisterUrl;
  try {
    req.body = encodeReport(st);
  } catch (const std::exception& e) {
    FERRY_LOG("Error encoding request:", e.what());
    failed();
    co_return false;
  }
  req.headers.emplace_back("Content-Type", "application/json");
  // Sent as configured, also when the token is empty.
  req.headers.emplace_back("Authorization", cfg->RegisterToken);
  // The same for every send of this report: a service drops a report whose ID it has taken.
  req.headers.emplace_back("X-Report-Id", reportId);

  HttpClientOptions options;
  options.timeout = timings_.pushTimeout;
  if (deadline != std::chrono::steady_clock::time_point{}) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    options.timeout = std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(1), std::min<std::chrono::steady_clock::duration>(options.timeout, left));
  }
  options.maxBodyBytes = 16u << 20;
  // The call's parameters are built before the co_await statement (GCC 12 mishandles
  // temporaries that live across a suspension).
  auto exchange = httpRequest(std::move(req), std::move(options));
  Result<HttpResponse> res = co_await std::move(exchange);
  if (!res) {
    FERRY_LOG("Error registering:", res.error());
    failed();
    co_return false;
  }
  if (res->bodyError) {
    FERRY_LOG("Error decoding response:", res->bodyError);
    failed();
    co_return false;
  }
  auto available = decodeAvailable(res->body);
  if (!available) {
    FERRY_LOG("Error decoding response:", available.error());
    failed();
    co_return false;
  }

  std::vector<std::string> answer;
  answer.reserve(available->size());
  std::map<std::string, std::int64_t> amounts;  // KB, for the users given more than 0
  for (const auto& [uid, kb] : *available) {
    if (kb > 0) amounts.emplace(uid, kb);
    // The user ID is shortened as in the session records: logs are no place for whole IDs.
    const std::string masked = uid.substr(0, 8);
    log::defaultLogger().debug("user available traffic", {{"uid", masked}, {"available", kb}});
    answer.push_back(uid);
  }
  std::vector<std::string> keep = answer;
  for (const auto& uid : settings.userIds) keep.push_back(uid);
  {
    // Together, as the state file sees them: the report's bytes are taken off exactly when it
    // stops being the one to send again.
    std::lock_guard lock(pushMu_);
    std::map<std::string, UserRegistry::Directions> closed;
    userUsedTrafficKb.startNewPeriod(*push_.pending, keep, &closed);
    for (const auto& [uid, d] : closed) {
      UserRegistry::Directions& r = push_.reported[uid];
      r.up += d.up;
      r.down += d.down;
    }
    // A total is what the user had used when the answer came plus the amount (KB), so apps show
    // what is left; every answer sets them anew.
    push_.totals.clear();
    for (const auto& [uid, kb] : amounts) {
      const UserRegistry::Directions now = userUsedTrafficKb.directions(uid);
      std::int64_t used = now.up + now.down;
      if (auto r = push_.reported.find(uid); r != push_.reported.end()) used += r->second.up + r->second.down;
      constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
      push_.totals[uid] = kb > (kMax - used) / 1024 ? kMax : used + kb * 1024;
    }
    push_.pending.reset();
    push_.answer = std::move(answer);
    push_.failures = 0;
  }
  // The answer's amounts are the budgets from now on (EnforceAvailable).
  limits.setBudgets(*available);
  if (settings.endDroppedSessions) {
    endSessionsOf([this](const std::string& uid) { return IsUserNotAllowed(uid); }, NodeMetrics::Ending::Drop);
  }
  {
    std::lock_guard lock(saverMu_);
    saverDirty_ = true;
  }
  saverCv_.notify_all();
  outcome.success();
  co_return true;
}

// The push loop is two coroutines on the push strand: one ticks and pushes, the other waits on
// the stop queue and wakes the first by cancelling its timer. The wait on the queue is never
// cancelled: in Asio 1.81 cancelling a channel receive leaves the buffered channel refusing
// try_send, and the interrupt handler would then drop the signal.
struct App::PushLoopState {
  explicit PushLoopState(const asio::any_io_executor& ex) : timer(ex) {}
  enum class Wake { None, Signal, Closed };
  asio::steady_timer timer;
  Wake wake = Wake::None;
};

awaitable<void> App::watchStop(PushLoopState* st) {
  auto [ec, sig] = co_await exitSignal->channel().async_receive(nothrow);
  st->wake = ec ? PushLoopState::Wake::Closed : PushLoopState::Wake::Signal;
  st->timer.cancel();
  // The entry waits on the same queue and makes the stop: the signal is handed on to it.
  if (!ec) co_await exitSignal->channel().async_send(error_code{}, sig, nothrow);
}

awaitable<void> App::tickAndPush(PushLoopState* st) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(settings.pushInterval);
  auto tick = Clock::now() + period;
  while (st->wake == PushLoopState::Wake::None) {
    Clock::time_point due = tick;
    {
      std::lock_guard lock(pushMu_);
      if (push_.failures > 0) due = std::min(due, retryAt());
    }
    if (pushNow_.load()) due = Clock::now();
    st->timer.expires_at(due);
    co_await st->timer.async_wait(nothrow);
    if (st->wake != PushLoopState::Wake::None) break;
    const bool asked = pushNow_.exchange(false);
    if (Clock::now() < due && !asked) continue;  // woken to look again (a failure, a request)
    bool failing = false;
    {
      std::lock_guard lock(pushMu_);
      failing = push_.failures > 0;
    }
    const bool ok = co_await pushReport();
    // After an outage the report that finally went was read before it: what came since goes now.
    if (ok && failing) pushNow_ = true;
    // Ticks that fell due during the push are dropped, not made up one after another.
    const auto now = Clock::now();
    if (tick <= now) tick += ((now - tick) / period + 1) * period;
  }
  // The queue closed without a stop (FinishPush sets pushOnClose first): no final push.
  if (st->wake == PushLoopState::Wake::Closed && !pushOnClose()) co_return;
  // The stop. The final push waits for FinishPush, which comes once the sessions have ended and
  // been counted.
  while (!pushOnClose()) {
    st->timer.expires_at(Clock::time_point::max());
    co_await st->timer.async_wait(nothrow);
  }
  const Clock::time_point deadline = finalPushDeadline();
  bool resend = false;
  {
    std::lock_guard lock(pushMu_);
    resend = push_.pending.has_value();
  }
  // A report still waiting goes first, unchanged; then one with the rest, in the same budget.
  const bool ok = co_await pushReport(deadline);
  if (ok && resend && Clock::now() < deadline) co_await pushReport(deadline);
}

awaitable<void> App::pushLoopOnStrand() {
  TaskGuard task;
  PushLoopState st(co_await asio::this_coro::executor);
  wakePushLoop_ = [&st] { st.timer.cancel(); };
  using namespace asio::experimental::awaitable_operators;
  auto both = tickAndPush(&st) && watchStop(&st);
  try {
    co_await std::move(both);
  } catch (...) {
    wakePushLoop_ = nullptr;
    throw;
  }
  wakePushLoop_ = nullptr;
}

awaitable<void> App::loopPush() {
  if (cfg->RegisterUrl.empty()) {
    FERRY_LOG("Register url is empty, skip register, runs in standalone mode");
  }
  auto run = pushLoopOnStrand();
  co_await asio::co_spawn(pushStrand_, std::move(run), asio::use_awaitable);
}

}  // namespace ferry
