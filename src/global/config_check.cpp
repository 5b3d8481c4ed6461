#include "global/config_check.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <optional>
#include <toml++/toml.h>

#include "platform/client_address.hpp"

namespace ferry {
namespace {

// Compares without regard to ASCII case, so "appport" in a file matches AppPort. Bytes outside A-Z
// must be identical, and the locale plays no part.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isHex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// 8-4-4-4-12 hexadecimal digits.
bool isUuidText(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The four dashes sit at fixed offsets: 8 digits put the first at 8, then 4 more digits each
    // put the others at 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

bool hasUpper(std::string_view s) {
  for (char ch : s) {
    if (ch >= 'A' && ch <= 'Z') return true;
  }
  return false;
}

// A whole-number setting: empty (when allowed) means its default. `onBad` is what a value that
// does not parse or is out of range does.
struct NumberRule {
  std::string_view name;
  std::string Config::*member;
  long long lo, hi;
  bool emptyIsDefault;
  std::string_view onBad = "the default is used";
};

const NumberRule kNumbers[] = {
    {"AppPort", &Config::AppPort, 0, 65535, false, "the start fails: the node cannot listen on it"},
    {"IntervalSecond", &Config::IntervalSecond, 1, 2147483647, false},
    {"BufferSize", &Config::BufferSize, 1, 16 * 1024 * 1024, false},
    {"FirstMessageMaxBytes", &Config::FirstMessageMaxBytes, 1, 16 * 1024 * 1024, true},
    {"HeaderTimeoutSecond", &Config::HeaderTimeoutSecond, 0, 24 * 3600, true},
    {"PeerTimeoutSecond", &Config::PeerTimeoutSecond, 0, 24 * 3600, true},
    {"IdleTimeoutSecond", &Config::IdleTimeoutSecond, 0, 365 * 24 * 3600, true},
    {"PingIntervalSecond", &Config::PingIntervalSecond, 0, 24 * 3600, true},
    {"UdpIdleTimeoutSecond", &Config::UdpIdleTimeoutSecond, 1, 24 * 3600, true},
    {"MuxMaxSubConnections", &Config::MuxMaxSubConnections, 1, 4096, true},
    {"RequestHeadsMaxBytes", &Config::RequestHeadsMaxBytes, 64 * 1024, 2147483647, true},
    {"MaxSessionsPerUser", &Config::MaxSessionsPerUser, 0, 2147483647, true},
    {"MaxAddressesPerUser", &Config::MaxAddressesPerUser, 0, 2147483647, true},
    {"RateLimitKBps", &Config::RateLimitKBps, 0, 2147483647, true},
};

// A true/false setting, and what any other text means.
struct SwitchRule {
  std::string_view name;
  std::string Config::*member;
  std::string_view otherwise;
};

const SwitchRule kSwitches[] = {
    {"EnableDataUsageMetering", &Config::EnableDataUsageMetering, "metering is off"},
    {"EnableMux", &Config::EnableMux, "multiplexing is off"},
    {"UdpSessions", &Config::UdpSessions, "UDP sessions are off"},
    {"ListUsersAtStart", &Config::ListUsersAtStart, "the start lists the count only"},
    {"MetricsFullUserId", &Config::MetricsFullUserId, "metrics label users by the start of their ID"},
    {"LogClientAddress", &Config::LogClientAddress, "session records carry no client address"},
    {"EndDroppedSessions", &Config::EndDroppedSessions, "a dropped user's running sessions run on"},
    {"EnforceAvailable", &Config::EnforceAvailable, "the answer's amounts are only logged"},
};

// Keys whose absence from the file leaves a setting empty, and what that does.
std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// A key whose documented default simply applies is only a note.
struct MissingRule {
  std::string_view name;
  std::string_view effect;
  bool note = false;
};

const MissingRule kMissing[] = {
    {"AppPort", "the port does not parse: the node listens on a port the system picks"},
    {"RegisterUrl", "no registration service: the node runs stand-alone"},
    {"DebugLevel", "the log level is ERROR"},
    {"IntervalSecond", "the report period is the default, 3600 s", true},
    {"EnableDataUsageMetering", "traffic metering is off"},
    {"BufferSize", "the buffer size is the default, 8192 bytes", true},
};

// What is wrong with one piece of SubAddresses for a share link, or nothing.
std::optional<std::string> linkAddressProblem(std::string_view piece) {
  std::string_view rest = piece;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  if (rest.empty()) return std::nullopt;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    return fmt::format("scheme \"{}\" is neither http nor https: the link would not be a valid URI",
                       rest.substr(0, scheme));
  }
  if (const auto extra = rest.find_first_of("/?#@ \t"); extra != std::string_view::npos) {
    return fmt::format("\"{}\" after the host: a link address is host[:port] only (the path is the user's own)",
                       rest.substr(extra));
  }
  std::string_view host = rest, port;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::string("an IPv6 address without its closing bracket");
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 1);
    if (!port.empty() && port.front() != ':') return fmt::format("\"{}\" after the IPv6 address", port);
    if (!port.empty()) port.remove_prefix(1);
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return fmt::format("\"{}\" in brackets is not an IPv6 address", host);
  } else if (std::count(rest.begin(), rest.end(), ':') > 1) {
    return fmt::format("an IPv6 address needs brackets, as [{}]:443", rest);
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else {
    return std::nullopt;
  }
  if (host.empty()) return std::string("no host before the port");
  if (rest.find(':') != std::string_view::npos) {
    auto v = parseInt32(port);
    if (!v || *v < 1 || *v > 65535) return fmt::format("port \"{}\" is not 1..65535", port);
  }
  return std::nullopt;
}



// The port of "host:port" text, when there is one that parses.
std::optional<int> portOf(std::string_view address) {
  // Searching from the end keeps the colons of a bracketed IPv6 host out of the port: "[::1]:9100"
  // gives 9100. Text such as "localhost:" has no digits after the colon and gives no port.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto v = parseInt32(address.substr(colon + 1));
  if (!v || *v < 0 || *v > 65535) return std::nullopt;
  return *v;
}


}  // namespace

std::vector<std::string> configProblems(const std::string& path, const Settings& s, std::vector<std::string>* notes) {
  const Config& c = s.text;
  std::vector<std::string> out;
  std::vector<std::string_view> missing;
  auto fromFile = loadFromToml(path);
  if (!fromFile) {
    out.push_back(fmt::format("{}; the settings come from the environment", fromFile.error()));
  } else {
    // The same document again, for what the loader passes over in silence.
    toml::table table;
    try {
      table = toml::parse_file(path);
    } catch (const toml::parse_error&) {
    }
    for (const auto& [key, node] : table) {
      bool known = false;
      for (const auto& f : kConfigFields) known = known || equalFold(f.name, key.str());
      if (!known) out.push_back(fmt::format("unknown key \"{}\" in {}: ignored", key.str(), path));
    }
    for (const auto& m : kMissing) {
      bool present = false;
      for (const auto& [key, node] : table) present = present || equalFold(m.name, key.str());
      if (present) continue;
      missing.push_back(m.name);
      std::string text = fmt::format("key {} missing from {}: {}", m.name, path, m.effect);
      if (!m.note) {
        out.push_back(std::move(text));
      } else if (notes) {
        notes->push_back(std::move(text));
      }
    }
  }
  for (const std::string& id : s.userIds) {
    if (!isUuidText(id)) {
      out.push_back(fmt::format("user ID \"{}\" is not a UUID: no client can present it", id));
    } else if (hasUpper(id)) {
      out.push_back(fmt::format("user ID \"{}\" is not lower case: clients' IDs never match it", id));
    }
  }
  for (const auto& rule : kNumbers) {
    const std::string& text = c.*(rule.member);
    const bool saidMissing = std::find(missing.begin(), missing.end(), rule.name) != missing.end();
    if (text.empty() && (rule.emptyIsDefault || !fromFile || saidMissing)) continue;
    auto v = parseInt32(text);
    if (!v) {
      out.push_back(fmt::format("{} \"{}\" does not parse as a number: {}", rule.name, text, rule.onBad));
    } else if (*v < rule.lo || *v > rule.hi) {
      out.push_back(fmt::format("{} {} out of range {}..{}: {}", rule.name, *v, rule.lo, rule.hi, rule.onBad));
    }
  }
  for (const auto& rule : kSwitches) {
    const std::string& text = c.*(rule.member);
    if (text.empty() || equalFold(text, "true") || equalFold(text, "false")) continue;
    out.push_back(fmt::format("{} \"{}\" is neither \"true\" nor \"false\": {}", rule.name, text, rule.otherwise));
  }
  {
    std::string_view rest = c.SubAddresses;
    while (true) {
      const auto comma = rest.find(',');
      const std::string piece = trimmed(rest.substr(0, comma));
      if (auto why = linkAddressProblem(piece)) {
        out.push_back(fmt::format("SubAddresses \"{}\": {}", piece, *why));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (const std::string format = trimmed(c.LogFormat);
      !format.empty() && !equalFold(format, "text") && !equalFold(format, "json")) {
    out.push_back(fmt::format("LogFormat \"{}\" is neither \"text\" nor \"json\": the logs are text", format));
  }
  if (auto trusted = TrustedProxies::parse(c.TrustedProxies); !trusted) {
    out.push_back(fmt::format("TrustedProxies: {}: only loopback is trusted", trusted.error()));
  }
  const std::string listen = trimmed(c.ListenAddress);
  if (!listen.empty()) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(listen, ec);
    if (ec) out.push_back(fmt::format("ListenAddress \"{}\" is not an IP address", listen));
  }
  const std::string metrics = trimmed(c.MetricsAddress);
  if (!metrics.empty()) {
    const std::optional<int> mport = portOf(metrics);
    auto appPort = parseInt32(c.AppPort);
    if (!mport) {
      out.push_back(fmt::format("MetricsAddress \"{}\" has no port (host:port)", metrics));
    } else if (appPort && *mport != 0 && *mport == *appPort) {
      out.push_back(fmt::format("MetricsAddress \"{}\" is on the public port {}: refused", metrics, *appPort));
    }
  }
  return out;
}

std::string effectiveSettings(const Settings& s) {
  const Config& c = s.text;
  std::string out;
  auto line = [&](std::string_view name, const std::string& value) {
    out += fmt::format("{} = \"{}\"\n", name, value);
  };
  line("ListenAddr", s.listenAddr);
  line("SubAddresses", c.SubAddresses);
  for (const auto& a : s.subLinkAddresses) line("  link address", a.addrWithPort + (a.tls ? " (tls)" : " (plain)"));
  line("SubHost", c.SubHost);
  line("SubName", c.SubName);
  line("SubFingerprint", c.SubFingerprint);
  line("RegisterUrl", c.RegisterUrl);
  line("RegisterToken", c.RegisterToken.empty() ? "" : "(set)");
  // The check runs before every start of the service, into its journal: IDs are credentials, so
  // only their starts are shown, as in the session records.
  const std::vector<std::string>& ids = s.userIds;
  std::string users = fmt::format("{} user{}", ids.size(), ids.size() == 1 ? "" : "s");
  for (std::size_t i = 0; i < ids.size(); ++i) users += (i ? ", " : ": ") + ids[i].substr(0, 8) + "...";
  line("AllowUsers", users);
  line("LogFile", c.LogFile.empty() ? "(standard output)" : c.LogFile);
  line("DebugLevel", log::levelName(s.logLevel));
  line("EnableDataUsageMetering", s.usageMetering ? "true" : "false");
  line("MetricsAddress", trimmed(c.MetricsAddress).empty() ? "(off)" : trimmed(c.MetricsAddress));
  line("StateFile", c.StateFile.empty() ? "(none)" : c.StateFile);
  line("EnableMux", s.enableMux ? "true" : "false");
  line("UdpSessions", s.udpSessions ? "true" : "false");
  line("ListUsersAtStart", s.listUsersAtStart ? "true" : "false");
  line("MetricsToken", c.MetricsToken.empty() ? "" : "(set)");
  line("MetricsFullUserId", s.metricsFullUserId ? "true" : "false");
  line("LogClientAddress", s.logClientAddress ? "true" : "false");
  line("TrustedProxies", c.TrustedProxies);
  line("LogFormat", s.logJson ? "json" : "text");
  for (const auto& rule : kNumbers) {
    std::string value;
    for (const auto& f : kConfigFields) {
      if (f.name == rule.name) value = std::string(f.def);
    }
    auto v = parseInt32(c.*(rule.member));
    if (v && *v >= rule.lo && *v <= rule.hi) value = std::to_string(*v);
    line(rule.name, value);
  }
  return out;
}

int runConfigTest(const std::string& path) {
  // The settings' own lines are not shown: each value they are about is a problem below.
  const Settings s = makeSettings(loadConfig(path));
  std::vector<std::string> notes;
  const std::vector<std::string> problems = configProblems(path, s, &notes);
  std::string out = fmt::format("configuration {}:\n{}", path, effectiveSettings(s));
  for (const auto& n : notes) out += "note: " + n + "\n";
  if (problems.empty()) {
    out += "no problems\n";
  } else {
    out += fmt::format("{} problem(s):\n", problems.size());
    for (const auto& p : problems) out += "problem: " + p + "\n";
  }
  log::printStdout(out);
  return problems.empty() ? 0 : 1;
}

void warnConfigProblems(const std::string& path, const Settings& s) {
  // Shown whatever the configured level: a level of ERROR may itself be the problem.
  const log::Level level = s.logLevel;
  if (level > log::Level::Warn) log::setMinLevel(log::Level::Warn);
  for (const auto& p : configProblems(path, s)) log::defaultLogger().warn(p);
  log::setMinLevel(level);
}

}  // namespace ferry
