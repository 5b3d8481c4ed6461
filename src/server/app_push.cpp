// The node report push: the snapshot goes to the registration service as JSON, and the service's
// answer (user ID -> KB still available) becomes, with the configured users, the admitted set.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <exception>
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
  auto done = asio::co_spawn(ioc_, pushReport(), asio::use_future);
  try {
    done.get();
  } catch (const std::exception& e) {
    FERRY_LOG("Error registering:", e.what());
  }
}

void App::PushNow() {
  asio::co_spawn(ioc_, pushReport(), logIfThrown("Error registering:", [](std::string_view t) { FERRY_LOG(t); }));
}

awaitable<void> App::pushReport() {
  if (cfg->RegisterUrl.empty()) co_return;
  TaskGuard task;
  PushOutcome outcome(metrics);

  const TrafficReport report = userUsedTrafficKb.report();
  const AppStat st = buildAppStat(report.traffic(), *cfg);

  HttpRequest req;
  req.method = "POST";
  req.url = cfg->RegisterUrl;
  try {
    req.body = encodeReport(st);
  } catch (const std::exception& e) {
    FERRY_LOG("Error encoding request:", e.what());
    co_return;
  }
  req.headers.emplace_back("Content-Type", "application/json");
  // Sent as configured, also when the token is empty.
  req.headers.emplace_back("Authorization", cfg->RegisterToken);

  HttpClientOptions options;
  options.timeout = timings_.pushTimeout;
  options.maxBodyBytes = 16u << 20;
  // The call's parameters are built before the co_await statement (GCC 12 mishandles
  // temporaries that live across a suspension).
  auto exchange = httpRequest(std::move(req), std::move(options));
  Result<HttpResponse> res = co_await std::move(exchange);
  if (!res) {
    FERRY_LOG("Error registering:", res.error());
    co_return;
  }
  if (res->bodyError) {
    FERRY_LOG("Error decoding response:", res->bodyError);
    co_return;
  }
  auto available = decodeAvailable(res->body);
  if (!available) {
    FERRY_LOG("Error decoding response:", available.error());
    co_return;
  }

  std::vector<std::string> keep;
  keep.reserve(available->size());
  for (const auto& [uid, kb] : *available) {
    // The user ID is shortened as in the session records: logs are no place for whole IDs.
    const std::string masked = uid.substr(0, 8);
    log::defaultLogger().debug("user available traffic", {{"uid", masked}, {"available", kb}});
    keep.push_back(uid);
  }
  for (auto& uid : cfg->UserIDS()) keep.push_back(std::move(uid));
  userUsedTrafficKb.startNewPeriod(report, keep);
  outcome.success();
}

namespace {

// The push loop is two coroutines on one strand: one ticks and pushes, the other waits on the
// stop queue and wakes the first by cancelling its timer. The wait on the queue is never
// cancelled: in Asio 1.81 cancelling a channel receive leaves the buffered channel refusing
// try_send, and the interrupt handler would then drop the signal.
struct LoopState {
  explicit LoopState(const asio::any_io_executor& ex) : timer(ex) {}
  enum class Wake { None, Signal, Closed };
  asio::steady_timer timer;
  Wake wake = Wake::None;
  int signal = 0;
};

awaitable<void> watchStop(App* app, LoopState* st) {
  auto [ec, sig] = co_await app->exitSignal->channel().async_receive(nothrow);
  st->wake = ec ? LoopState::Wake::Closed : LoopState::Wake::Signal;
  st->signal = sig;
  st->timer.cancel();
}

awaitable<void> tickAndPush(App* app, LoopState* st) {
  const auto period = app->cfg->PushInterval();
  auto next = std::chrono::steady_clock::now() + period;
  while (st->wake == LoopState::Wake::None) {
    st->timer.expires_at(next);
    co_await st->timer.async_wait(nothrow);
    if (st->wake != LoopState::Wake::None) break;
    co_await app->pushReport();
    // Ticks that fell due during the push are dropped, not made up one after another.
    const auto now = std::chrono::steady_clock::now();
    next += period;
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
  if (st->wake == LoopState::Wake::Closed) {
    // Closed by the stop (FinishPush) after the entry took the signal: the final push is ours.
    if (app->pushOnClose()) co_await app->pushReport();
    co_return;
  }
  // The entry waits on the same queue: hand the signal on before the last push.
  auto [putEc] = co_await app->exitSignal->channel().async_send(error_code{}, st->signal, nothrow);
  if (putEc) co_return;
  co_await app->pushReport();
}

awaitable<void> pushLoopOnStrand(App* app) {
  TaskGuard task;
  LoopState st(co_await asio::this_coro::executor);
  using namespace asio::experimental::awaitable_operators;
  auto both = tickAndPush(app, &st) && watchStop(app, &st);
  co_await std::move(both);
}

}  // namespace

awaitable<void> App::loopPush() {
  if (cfg->RegisterUrl.empty()) {
    FERRY_LOG("Register url is empty, skip register, runs in standalone mode");
  }
  auto strand = asio::make_strand(ioc_);
  auto run = pushLoopOnStrand(this);
  co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

}  // namespace ferry
