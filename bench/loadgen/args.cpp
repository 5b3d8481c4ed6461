/*
 * Turns the command line into an Options value or an error message, and holds the usage text.
 * parseArgs walks argv once: it splits arguments of the form --name=value, fetches values through
 * small lambdas and stores them in one Options object, with parseHostPort and parseNumber doing
 * the conversions. The first bad argument ends the walk. Checks that involve more than one option
 * wait until after the loop, so options may come in any order. An option given twice keeps its
 * last value.
 */
#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <cstdlib>
#include <string>
#include <string_view>

#include "run.hpp"

namespace ferry::loadgen {
namespace {

// Parses the whole of s as one number and fails if anything is left over, so 5s is not read as 5.
// Integers go through from_chars, which takes no leading blank or plus sign and fails when the
// value does not fit T: 70000 for a 16-bit port is refused instead of wrapping to 4464.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  if constexpr (std::is_floating_point_v<T>) {
    char* end = nullptr;
    // strtod needs a terminated string, which a string_view does not promise.
    std::string copy(s);
    double v = std::strtod(copy.c_str(), &end);
    // strtod accepts the word nan, and NaN compares false with everything, so !(v >= 0) refuses it
    // where v < 0 would let it through. For 1.5x, end stops at the x.
    if (copy.empty() || *end != '\0' || !(v >= 0)) return false;
    out = static_cast<T>(v);
    return true;
  } else {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
  }
}

// Splits at the last colon because an IPv6 address has colons of its own: [::1]:8443 gives port
// 8443 and host [::1], which then loses its brackets and becomes ::1. Only the port is checked
// here; the host text is passed on as given.
Result<std::pair<std::string, std::uint16_t>> parseHostPort(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return Error(fmt::format("{:?} is not host:port", s));
  std::string host(s.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  if (!parseNumber(s.substr(colon + 1), port) || port == 0) return Error(fmt::format("{:?} has no valid port", s));
  return std::pair{host, port};
}

}  // namespace

// The defaults and limits quoted here are plain text, so a change to one in the code has to be
// repeated by hand.
const char* usageText() {
  return R"(usage: ferry-loadgen --mode MODE --server HOST:PORT [options]

Drives a VLESS-over-WebSocket node (or, with --raw, a plain TCP relay) from loopback against a
built-in destination, and prints one JSON line (stdout) and one summary line (stderr).

modes:
  up        N sessions send as fast as they can for D seconds (MB/s reaching the destination)
  down      the destination sends to N sessions as fast as it can (MB/s reaching the client)
  echo      N sessions ping-pong one message at a time (round trips/s, p50/p99 latency)
  connect   N loops of: new WebSocket + header with one message + its echo + close (sessions/s)
  udp       N loops of: new WebSocket + UDP header with one framed datagram + the reply
  idle      K sessions opened and held: server memory per session, and release after closing

options:
  --server HOST:PORT     the node, or the relay with --raw (loopback)
  --path PATH            WebSocket path (default /ws)
  --uuid UUID            VLESS user ID (required without --raw)
  --early-data           send the VLESS header in Sec-WebSocket-Protocol (base64url)
  --raw                  plain TCP through a relay that forwards to --target-port
  --socks5               plain TCP through a SOCKS5 proxy at --server (a CONNECT to the destination)
  --target-host ADDR     built-in destination address (default 127.0.0.1; ::1 works)
  --target-port PORT     built-in destination port (default: any; required with --raw)
  --sessions N           sessions or parallel loops (default: up/down 16, echo 1, connect/udp 32, idle 1000)
  --duration S           measured seconds (default 5)
  --warmup S             seconds before the window opens (default 0.5)
  --chunk BYTES          message size for up/down (default 16384)
  --message BYTES        message size for echo/connect/udp/idle (default 64)
  --threads N            load generator threads (default: CPUs in the affinity mask)
  --server-pid PID       sample this process tree's CPU time, memory and descriptors
  --label TEXT           name of the server in the output
  --timeout S            bound on each open and each single exchange (default 5)
  --drain-timeout S      wait for the last bytes after the window (default 10)
  --settle S             idle: wait before each memory sample (default 1)
  --open-parallel N      idle: sessions opened at once (default 64)
  --udp-targets N        udp: distinct destination ports (default: one per parallel loop)
  --max-ops N            bound on round trips or sessions per run (default 50000000)
  --max-failures N       connect/udp: failed exchanges tolerated, still reported (default 0)

exit status: 0 figures stand, 1 the run failed (the JSON line says why), 2 bad arguments
)";
}

Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  bool haveMode = false;
  bool haveServer = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    bool inlineValue = false;
    // Only the first = splits, so --path=/a=b gives the value /a=b. inlineValue is kept apart from
    // value so that --label= means an empty value and not a missing one.
    if (auto eq = arg.find('='); eq != std::string_view::npos && arg.rfind("--", 0) == 0) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    // A switch takes no value at all: --raw=false is an error rather than being read as --raw.
    auto flag = [&](bool& out) -> Result<bool> {
      if (inlineValue) return Error(fmt::format("{} takes no value", arg));
      out = true;
      return true;
    };
    // Advancing i makes the loop step over the value. The following argument is taken whatever it
    // looks like, so --label --raw sets the label to --raw.
    auto next = [&]() -> Result<std::string> {
      if (inlineValue) return value;
      if (i + 1 >= argc) return Error(fmt::format("{} needs a value", arg));
      return std::string(argv[++i]);
    };
    auto bad = [&](const std::string& v) { return Error(fmt::format("bad value {:?} for {}", v, arg)); };
// A macro and not a lambda because it has to return from parseArgs itself. It declares v, so it
// can appear only once per scope.
#define FERRY_NEXT()                     \
  auto v = next();                       \
  if (!v) return v.error();

    if (arg == "--mode") {
      FERRY_NEXT();
      static const std::pair<const char*, Mode> modes[] = {{"up", Mode::Up},           {"down", Mode::Down},
                                                           {"echo", Mode::Echo},       {"connect", Mode::Connect},
                                                           {"udp", Mode::Udp},         {"idle", Mode::Idle}};
      bool found = false;
      // The match is exact, including case: Up is a bad value.
      for (auto& [name, m] : modes) {
        if (*v == name) {
          o.mode = m;
          found = true;
        }
      }
      if (!found) return bad(*v);
      haveMode = true;
    } else if (arg == "--server") {
      FERRY_NEXT();
      auto hp = parseHostPort(*v);
      if (!hp) return hp.error();
      o.serverHost = hp->first;
      o.serverPort = hp->second;
      haveServer = true;
    } else if (arg == "--path") {
      FERRY_NEXT();
      if (v->empty() || v->front() != '/') return bad(*v);
      o.path = *v;
    } else if (arg == "--uuid") {
      FERRY_NEXT();
      o.uuid = *v;
    } else if (arg == "--early-data") {
      auto r = flag(o.earlyData);
      if (!r) return r.error();
    } else if (arg == "--raw") {
      auto r = flag(o.raw);
      if (!r) return r.error();
    } else if (arg == "--socks5") {
      auto r = flag(o.socks5);
      if (!r) return r.error();
    } else if (arg == "--target-host") {
      FERRY_NEXT();
      o.targetHost = *v;
    } else if (arg == "--label") {
      FERRY_NEXT();
      o.label = *v;
    } else {
      // Pairs a numeric option with a setter that parses into o and then checks the range. A
      // setter may already have changed o when its range check fails; that has no effect because
      // parseArgs returns the error and drops o.
      struct Num {
        const char* name;
        std::function<bool(const std::string&)> set;
      };
      // Entries without a range test accept 0, as in --warmup 0. Upper bounds are inclusive:
      // --chunk takes up to 16u << 20, which is 16777216, and refuses 16777217.
      const Num nums[] = {
          {"--target-port", [&](const std::string& s) { return parseNumber(s, o.targetPort); }},
          {"--sessions", [&](const std::string& s) { return parseNumber(s, o.sessions) && o.sessions > 0; }},
          {"--duration", [&](const std::string& s) { return parseNumber(s, o.durationS) && o.durationS > 0; }},
          {"--warmup", [&](const std::string& s) { return parseNumber(s, o.warmupS); }},
          {"--timeout", [&](const std::string& s) { return parseNumber(s, o.timeoutS) && o.timeoutS > 0; }},
          {"--drain-timeout", [&](const std::string& s) { return parseNumber(s, o.drainTimeoutS); }},
          {"--settle", [&](const std::string& s) { return parseNumber(s, o.settleS); }},
          {"--chunk", [&](const std::string& s) { return parseNumber(s, o.chunk) && o.chunk > 0 && o.chunk <= (16u << 20); }},
          {"--message", [&](const std::string& s) { return parseNumber(s, o.message) && o.message > 0 && o.message <= 65000; }},
          {"--threads", [&](const std::string& s) { return parseNumber(s, o.threads) && o.threads > 0 && o.threads <= 1024; }},
          {"--udp-targets", [&](const std::string& s) { return parseNumber(s, o.udpTargets) && o.udpTargets > 0; }},
          {"--open-parallel", [&](const std::string& s) { return parseNumber(s, o.openParallel) && o.openParallel > 0; }},
          {"--max-ops", [&](const std::string& s) { return parseNumber(s, o.maxOps) && o.maxOps > 0; }},
          {"--max-failures", [&](const std::string& s) { return parseNumber(s, o.maxFailures); }},
          {"--server-pid", [&](const std::string& s) { return parseNumber(s, o.serverPid) && o.serverPid > 0; }},
      };
      bool matched = false;
      for (const auto& n : nums) {
        if (arg == n.name) {
          FERRY_NEXT();
          if (!n.set(*v)) return bad(*v);
          matched = true;
          break;
        }
      }
      // A stray word without dashes ends up here too.
      if (!matched) return Error(fmt::format("unknown argument {:?}", arg));
    }
#undef FERRY_NEXT
  }
  // The mode itself cannot show whether it was given, so a separate bool records that.
  if (!haveMode) return Error("--mode is required");
  if (o.socks5 && o.raw) return Error("--socks5 and --raw are different transports; give one");
  // This lists the modes that work, so a newly added Mode is refused with --socks5 until it is
  // named here. The --raw check further down lists the refused ones instead and would let a new
  // Mode through.
  if (o.socks5 && o.mode != Mode::Up && o.mode != Mode::Down && o.mode != Mode::Echo && o.mode != Mode::Connect)
    return Error("--socks5 supports up, down, echo and connect");
  if (o.socks5 && o.earlyData) return Error("--early-data needs VLESS (not --socks5)");
  if (o.socks5) return o;
  if (!haveServer) return Error("--server is required");
  if (!o.raw && o.uuid.empty()) return Error("--uuid is required (or --raw)");
  // The relay's forwarding address is fixed beforehand, so the destination has to listen on
  // exactly that port; 0 would leave the choice open and the relay could not find it.
  if (o.raw && o.targetPort == 0) return Error("--raw needs --target-port (the port the relay forwards to)");
  if (o.raw && (o.mode == Mode::Udp || o.mode == Mode::Idle)) return Error("--raw supports up, down, echo and connect");
  if (o.raw && o.earlyData) return Error("--early-data needs VLESS (not --raw)");
  return o;
}

}  // namespace ferry::loadgen
