#include "global/config_check.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <optional>
#include <toml++/toml.h>

namespace ferry {
namespace {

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

// A whole-number setting: empty (when allowed) means its default.
struct NumberRule {
  std::string_view name;
  std::string Config::*member;
  long long lo, hi;
  bool emptyIsDefault;
};

const NumberRule kNumbers[] = {
    {"AppPort", &Config::AppPort, 0, 65535, false},
    {"IntervalSecond", &Config::IntervalSecond, 1, 2147483647, false},
    {"BufferSize", &Config::BufferSize, 1, 16 * 1024 * 1024, false},
    {"FirstMessageMaxBytes", &Config::FirstMessageMaxBytes, 1, 16 * 1024 * 1024, true},
    {"HeaderTimeoutSecond", &Config::HeaderTimeoutSecond, 0, 24 * 3600, true},
    {"PeerTimeoutSecond", &Config::PeerTimeoutSecond, 0, 24 * 3600, true},
    {"IdleTimeoutSecond", &Config::IdleTimeoutSecond, 0, 365 * 24 * 3600, true},
    {"PingIntervalSecond", &Config::PingIntervalSecond, 0, 24 * 3600, true},
    {"UdpIdleTimeoutSecond", &Config::UdpIdleTimeoutSecond, 1, 24 * 3600, true},
    {"MuxMaxSubConnections", &Config::MuxMaxSubConnections, 1, 4096, true},
};

// Keys whose absence from the file leaves a setting empty, and what that does.
struct MissingRule {
  std::string_view name;
  std::string_view effect;
};

const MissingRule kMissing[] = {
    {"AppPort", "the port does not parse: the node listens on a port the system picks"},
    {"RegisterUrl", "no registration service: the node runs stand-alone"},
    {"DebugLevel", "the log level is ERROR"},
    {"IntervalSecond", "the report period does not parse: 3600 s"},
    {"EnableDataUsageMetering", "traffic metering is off"},
    {"BufferSize", "the buffer size does not parse: 8192 bytes"},
};

// The port of "host:port" text, when there is one that parses.
std::optional<int> portOf(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto v = parseInt32(address.substr(colon + 1));
  if (!v || *v < 0 || *v > 65535) return std::nullopt;
  return *v;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::vector<std::string> configProblems(const std::string& path, const Config& c) {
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
      if (!present) missing.push_back(m.name);
      if (!present) out.push_back(fmt::format("key {} missing from {}: {}", m.name, path, m.effect));
    }
  }
  for (const std::string& id : c.UserIDS()) {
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
      out.push_back(fmt::format("{} \"{}\" does not parse as a number: the default is used", rule.name, text));
    } else if (*v < rule.lo || *v > rule.hi) {
      out.push_back(fmt::format("{} {} out of range {}..{}: the default is used", rule.name, *v, rule.lo, rule.hi));
    }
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

std::string effectiveSettings(const Config& c) {
  std::string out;
  auto line = [&](std::string_view name, const std::string& value) {
    out += fmt::format("{} = \"{}\"\n", name, value);
  };
  line("ListenAddr", c.ListenAddr());
  line("SubAddresses", c.SubAddresses);
  for (const auto& a : c.SubLinkAddresses()) line("  link address", a.addrWithPort + (a.tls ? " (tls)" : " (plain)"));
  line("SubHost", c.SubHost);
  line("SubName", c.SubName);
  line("SubFingerprint", c.SubFingerprint);
  line("RegisterUrl", c.RegisterUrl);
  line("RegisterToken", c.RegisterToken.empty() ? "" : "(set)");
  std::string users;
  for (const auto& id : c.UserIDS()) users += (users.empty() ? "" : ",") + id;
  line("AllowUsers", users);
  line("LogFile", c.LogFile.empty() ? "(standard output)" : c.LogFile);
  line("DebugLevel", log::levelName(c.LogLevel()));
  line("EnableDataUsageMetering", c.EnableUsageMetering() ? "true" : "false");
  line("MetricsAddress", trimmed(c.MetricsAddress).empty() ? "(off)" : trimmed(c.MetricsAddress));
  line("StateFile", c.StateFile.empty() ? "(none)" : c.StateFile);
  line("EnableMux", c.MuxEnabled() ? "true" : "false");
  line("UdpSessions", c.UdpSessionsEnabled() ? "true" : "false");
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
  const Config c = loadConfig(path);
  const std::vector<std::string> problems = configProblems(path, c);
  std::string out = fmt::format("configuration {}:\n{}", path, effectiveSettings(c));
  if (problems.empty()) {
    out += "no problems\n";
  } else {
    out += fmt::format("{} problem(s):\n", problems.size());
    for (const auto& p : problems) out += "problem: " + p + "\n";
  }
  log::printStdout(out);
  return problems.empty() ? 0 : 1;
}

void warnConfigProblems(const std::string& path, const Config& c) {
  // Shown whatever the configured level: a level of ERROR may itself be the problem.
  const log::Level level = c.LogLevel();
  if (level > log::Level::Warn) log::setMinLevel(log::Level::Warn);
  for (const auto& p : configProblems(path, c)) log::defaultLogger().warn(p);
  log::setMinLevel(level);
}

}  // namespace ferry
