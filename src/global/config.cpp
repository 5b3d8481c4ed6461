#include "global/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <toml++/toml.h>

#include "build_settings.hpp"

namespace ferry {

const std::array<ConfigField, 40> kConfigFields{{
    {"SubAddresses", "sub addresses", "", &Config::SubAddresses},
    {"AppPort", "app port", "80", &Config::AppPort},
    {"RegisterUrl", "register url", FERRY_REGISTER_URL, &Config::RegisterUrl},
    {"RegisterToken", "register token", "", &Config::RegisterToken},
    {"AllowUsers", "allow users UUID", "", &Config::AllowUsers},
    {"LogFile", "log file path", "", &Config::LogFile},
    {"DebugLevel", "debug level", "DEBUG", &Config::DebugLevel},
    {"IntervalSecond", "interval second", "3600", &Config::IntervalSecond},
    {"GitHash", "git hash", "", &Config::GitHash},
    {"BuildTime", "build time", "", &Config::BuildTime},
    {"RunAt", "run at", "", &Config::RunAt},
    {"EnableDataUsageMetering", "enable data usage metering", "true", &Config::EnableDataUsageMetering},
    {"BufferSize", "buffer size in bytes", "8192", &Config::BufferSize},
    {"FirstMessageMaxBytes", "largest message before admission in bytes", "65536", &Config::FirstMessageMaxBytes},
    {"HeaderTimeoutSecond", "seconds to wait for the vless header, 0 off", "30", &Config::HeaderTimeoutSecond},
    {"PeerTimeoutSecond", "seconds a peer may leave data unacknowledged, 0 off", "300", &Config::PeerTimeoutSecond},
    {"IdleTimeoutSecond", "seconds a session may pass without bytes, 0 off", "0", &Config::IdleTimeoutSecond},
    {"EnableMux", "enable mux.cool and xudp sessions", "false", &Config::EnableMux},
    {"UdpSessions", "enable long-lived udp sessions", "false", &Config::UdpSessions},
    {"UdpIdleTimeoutSecond", "seconds a udp session may pass without packets", "60", &Config::UdpIdleTimeoutSecond},
    {"MuxMaxSubConnections", "sub-connections per mux session", "128", &Config::MuxMaxSubConnections},
    {"SubHost", "host and sni of share links, empty none", "", &Config::SubHost},
    {"SubName", "name of share links, empty host:port", "", &Config::SubName},
    {"SubFingerprint", "tls fingerprint of share links, empty none", "", &Config::SubFingerprint},
    {"ListenAddress", "address to listen on", "0.0.0.0", &Config::ListenAddress},
    {"PingIntervalSecond", "seconds a quiet session waits for a ping, 0 off", "0", &Config::PingIntervalSecond},
    {"MetricsAddress", "host:port of the metrics listener, empty off", "", &Config::MetricsAddress},
    {"ListUsersAtStart", "print every user's links at start", "true", &Config::ListUsersAtStart},
    {"MetricsToken", "bearer token for /metrics, empty none", "", &Config::MetricsToken},
    {"MetricsFullUserId", "label metrics with the whole user id", "false", &Config::MetricsFullUserId},
    {"LogClientAddress", "add the client address to session records", "false", &Config::LogClientAddress},
    {"TrustedProxies", "addresses whose x-forwarded-for is believed", "", &Config::TrustedProxies},
    {"LogFormat", "text or json", "text", &Config::LogFormat},
    {"RequestHeadsMaxBytes", "bytes all requests not yet upgraded may hold", "67108864", &Config::RequestHeadsMaxBytes},
    {"StateFile", "file keeping unreported traffic across restarts, empty none", kStateFileDefault, &Config::StateFile},
    {"EndDroppedSessions", "end a user's running sessions when a push drops them", "false", &Config::EndDroppedSessions},
    {"MaxSessionsPerUser", "sessions one user may have open at once, 0 none", "0", &Config::MaxSessionsPerUser},
    {"MaxAddressesPerUser", "client addresses one user may have sessions from at once, 0 none", "0", &Config::MaxAddressesPerUser},
    {"EnforceAvailable", "the answer's amount is a budget of KB until the next answer", "false", &Config::EnforceAvailable},
    {"RateLimitKBps", "each user's KB per second each way over all their sessions, 0 none", "0", &Config::RateLimitKBps},
}};

std::string_view buildGitHash() { return FERRY_GIT_HASH; }
std::string_view buildTime() { return FERRY_BUILD_TIME; }
// Uses the same macro as the default in the RegisterUrl row, so the two agree.
std::string_view registerUrlDefault() { return FERRY_REGISTER_URL; }
std::string_view sourceTreeUrl() { return FERRY_SOURCE_TREE_URL; }

namespace {

// Fallbacks for text that does not parse. They repeat as numbers what the table holds as text: 80,
// 8192 and 3600.
constexpr int kDefaultPort = 80;
constexpr int kDefaultBufferSize = 8192;
constexpr int kMaxBufferSize = 16 * 1024 * 1024;
constexpr int kDefaultIntervalSecond = 3600;

// Plain range arithmetic instead of std::tolower: the result does not depend on the locale, and
// bytes of multi-byte characters, which may be negative as char, pass through unchanged.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = asciiLower(c);
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = asciiUpper(c);
  return out;
}

// Compares byte by byte and folds only A to Z, so non-ASCII letters that differ in case count as
// different.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Length of the white-space character at s[i] (ASCII or a Unicode space in UTF-8), or 0.
size_t spaceAt(std::string_view s, size_t i) {
  // Reads bytes as unsigned, since a signed char would never equal constants such as 0xC2. The
  // caller must pass i below s.size(), because the first byte is read without a check.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  size_t left = s.size() - i;
  if (c == 0xC2 && left >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  // The remaining spaces all take three bytes, so a shorter tail cannot hold one, and the two
  // reads below stay inside the view.
  if (left < 3) return 0;
  unsigned c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                   // U+1680
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;                                                             // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                   // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                   // U+3000
  return 0;
}

// Length of the white-space character that ends s, or 0.
size_t spaceBefore(std::string_view s) {
  // Tries each possible length from the end and accepts one only if the space fills it exactly.
  // For a text ending in C2 A0, length 1 sees A0 alone and gives 0, then length 2 sees the pair
  // and matches.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    size_t start = s.size() - len;
    if (spaceAt(s, start) == len) return len;
  }
  return 0;
}

// Returns a view into the caller's text, which must outlive it. Text made only of white space
// gives an empty view, as the first loop consumes it all.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = spaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// Keeps empty pieces: "a,,b" gives three parts and an empty text gives one empty part, so callers
// drop blanks themselves. The parts are views into s and live no longer than its characters.
std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto comma = s.find(',');
    // Without a comma, find gives npos and substr takes the whole rest, so the last piece is
    // stored before the loop ends.
    parts.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return parts;
}

// The text in double quotes, with control characters, quotes, backslashes and stray bytes
// escaped, so an error names the exact input it refused.
std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // Inside the switch, continue goes to the next byte of the for loop and so skips the output
      // steps further down.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Keep a well-formed multi-byte UTF-8 sequence as it is.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // The length choice above also gives 3 for lead bytes from 0xF5 up, which UTF-8 does not use;
    // the test against 0xF5 sends those to the hex form. The size test keeps a sequence cut off at
    // the end of the text from being read past it.
    bool wellFormed = len > 0 && c < 0xF5 && i + len <= s.size();
    for (size_t k = 1; wellFormed && k < len; ++k) {
      wellFormed = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (wellFormed) {
      out.append(s.substr(i, len));
      // The loop's own increment adds the last byte of the sequence.
      i += len - 1;
      continue;
    }
    // Two hex digits, high half first: byte 0x1B becomes \x1b.
    out += "\\x";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  out.push_back('"');
  return out;
}

// An errno text in the lower-case form used throughout ferry's messages.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = asciiLower(text[0]);
  return text;
}

// Reads until end of file instead of asking for the size first, so it also works where the size is
// not known ahead. An empty file gives an empty string, not an error. The descriptor is closed on
// both ways out of the loop.
Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, errnoText(errno)));
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself and so hide the reason for the failed read.
      int err = errno;
      ::close(fd);
      return Error(fmt::format("read {}: {}", path, errnoText(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

const char* tomlTypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "local date";
    case toml::node_type::time: return "local time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: break;
  }
  return "none";
}

// The field a top-level key selects: the exact name, else the first name equal ignoring case.
const ConfigField* fieldForKey(std::string_view key, bool& exact) {
  const ConfigField* folded = nullptr;
  // A folded match is only remembered, not returned, because a later row may still match exactly.
  // Matching ignores case but not underscores: "appport" selects AppPort, while "app_port" selects
  // nothing.
  for (const auto& f : kConfigFields) {
    if (f.name == key) {
      exact = true;
      return &f;
    }
    if (!folded && equalFoldAscii(f.name, key)) folded = &f;
  }
  exact = false;
  return folded;
}

// Fills `out` from the document's top-level keys; any non-string value of a selected field fails.
Error decodeToml(std::string_view doc, const std::string& path, Config& out) {
  toml::table table;
  try {
    table = toml::parse(doc, std::string_view(path));
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Error(fmt::format("toml: line {} column {}: {}", at.line, at.column, e.description()));
  }
  // A key the file leaves out stays empty, as in the environment's absence of a default, except
  // the state file: a node keeps its unreported traffic unless the file says otherwise (empty).
  out.StateFile = std::string(kStateFileDefault);
  // Exact keys are applied after case-folded ones, so an exact key wins over a look-alike.
  std::vector<std::pair<const ConfigField*, std::string>> folded, exact;
  for (const auto& [key, node] : table) {
    bool isExact = false;
    const ConfigField* f = fieldForKey(key.str(), isExact);
    if (!f) continue;
    const auto* s = node.as_string();
    if (!s) {
      return Error(fmt::format("toml: line {}: {} value for key {}: field {} takes only a string",
                               node.source().begin.line, tomlTypeName(node.type()), quote(key.str()),
                               f->name));
    }
    (isExact ? exact : folded).emplace_back(f, s->get());
  }
  for (auto* list : {&folded, &exact}) {
    for (auto& [f, value] : *list) out.*(f->member) = std::move(value);
  }
  return Error();
}

std::string localTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

void stampBuild(Config& c) {
  c.GitHash = std::string(buildGitHash());
  c.BuildTime = std::string(buildTime());
  c.RunAt = localTimeText();
}


}  // namespace

// Takes an optional sign and then decimal digits only; empty text, a lone sign, spaces and
// trailing characters are syntax errors. All characters are checked before any arithmetic, so a
// long number with a stray letter is reported as bad syntax, not as out of range.
Result<int> parseInt32(std::string_view text) {
  auto syntaxError = [&] { return Error(fmt::format("strconv.Atoi: parsing {}: invalid syntax", quote(text))); };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntaxError();
  for (char c : digits) {
    if (c < '0' || c > '9') return syntaxError();
  }
  // Accumulate as a negative number so INT32_MIN fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t v = 0;
  for (char c : digits) {
    // The range is tested after each digit, so v is at least -2147483648 before the multiplication
    // and the 64-bit value cannot overflow, however long the text is.
    v = v * 10 - (c - '0');
    if (v < kMin) {
      return Error(fmt::format("strconv.Atoi: parsing {}: value out of range", quote(text)));
    }
  }
  if (!negative) {
    // "2147483648" gets through the loop, because its negative form is exactly the minimum, and is
    // refused here; "-2147483648" skips this branch and is accepted.
    if (-v > kMax) return Error(fmt::format("strconv.Atoi: parsing {}: value out of range", quote(text)));
    v = -v;
  }
  return static_cast<int>(v);
}

std::string snakeCase(std::string_view camel) {
  // Only ASCII capitals are split, so walking bytes treats multi-byte characters as opaque.
  std::string out;
  out.reserve(camel.size() + 8);
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      // No underscore before the first character: "AppPort" becomes "app_port". Each capital
      // starts a new word, so a run of capitals is split letter by letter.
      if (!out.empty()) out.push_back('_');
      out.push_back(asciiLower(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string snakeCaseUpper(std::string_view camel) { return toUpper(snakeCase(camel)); }

std::string osEnvWithDefault(const std::string& key, std::string_view desc, std::string_view def) {
  const char* v = std::getenv(key.c_str());
  // A variable that is set but empty counts as unset and gets the default.
  if (v && *v) return v;
  log::printStdout(fmt::format("{} <{}> 默认:  {}\n", key, desc, def));
  return std::string(def);
}

Config loadEnv() {
  Config c;
  for (const auto& f : kConfigFields) {
    c.*(f.member) = osEnvWithDefault(snakeCaseUpper(f.name), f.desc, f.def);
  }
  return c;
}

Result<Config> loadFromToml(const std::string& file) {
  // Fields the file does not name keep the values a fresh Config has; the defaults in the field
  // table are not applied on this path.
  Config c;
  auto wrap = [&](Error inner) {
    // The text is built first because the next line moves inner away.
    std::string text = fmt::format("failed to load config file:{} {}", file, inner);
    return Error::wrap(std::move(text), std::move(inner));
  };
  auto doc = readWholeFile(file);
  if (!doc) return wrap(doc.error());
  if (Error err = decodeToml(*doc, file, c)) return wrap(std::move(err));
  return c;
}

Config loadConfig(const std::string& tomlFilePath) {
  auto fromFile = loadFromToml(tomlFilePath);
  Config c;
  if (fromFile) {
    c = std::move(fromFile).value();
  } else {
    // Any failure ends here, be it a missing file, bad syntax or a single value of the wrong type.
    // Nothing from the file is kept then, and every field comes from the environment or the table.
    log::printStdout(fmt::format("{} {}\n", tomlFilePath, fromFile.error()));
    log::printStdout("unable to load config file form config.toml file, use env instead\n");
    c = loadEnv();
  }
  // Runs after either source, so GitHash, BuildTime and RunAt set in the file or the environment
  // are overwritten.
  stampBuild(c);
  return c;
}

int SetupLogger(const Settings& s) {
  const Config& c = s.text;
  log::setDetailedPrefix(true);
  log::setJson(s.logJson);
  log::setMinLevel(s.logLevel);
  int fd = STDOUT_FILENO;
  if (!c.LogFile.empty()) {
    int f = ::open(c.LogFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (f < 0) {
      std::string err = fmt::format("open {}: {}", c.LogFile, errnoText(errno));
      FERRY_LOG("Failed to open log file:", err, c.LogFile);
    } else {
      fd = f;
    }
  }
  log::setOutput(fd);
  return fd;
}

int ReopenLogFile(const Settings& s, int fd) {
  const Config& c = s.text;
  if (c.LogFile.empty()) return fd;
  int f = ::open(c.LogFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (f < 0) {
    std::string err = fmt::format("open {}: {}", c.LogFile, errnoText(errno));
    FERRY_LOG("Failed to reopen log file:", err, c.LogFile);
    return fd;
  }
  log::setOutput(f);
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO) ::close(fd);
  return f;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: "::1" and "80" give "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

constexpr int kDaySeconds = 24 * 3600;
constexpr int kInt32Max = std::numeric_limits<std::int32_t>::max();

bool isTrue(std::string_view text) { return toLower(text) == "true"; }

// The host:port texts of SubAddresses: each piece trimmed, an http:// or https:// prefix taken
// off (and whether it was https), empty pieces dropped, ":443" added without a colon.
std::vector<LinkAddress> subAddresses(std::string_view list) {
  std::vector<LinkAddress> out;
  for (auto piece : splitComma(list)) {
    auto host = trimSpace(piece);
    bool https = false;
    if (host.starts_with("https://")) {
      host.remove_prefix(8);
      https = true;
    }
    if (host.starts_with("http://")) host.remove_prefix(7);
    if (host.empty()) continue;
    std::string h(host);
    if (h.find(':') == std::string::npos) h += ":443";
    out.push_back({std::move(h), https});
  }
  return out;
}

// Parses the settings and keeps one line for each value it cannot use.
class SettingsParser {
 public:
  explicit SettingsParser(std::vector<SettingLine>& lines) : lines_(lines) {}

  // An integer that must parse; otherwise `fallback`, and the line "<what> <error>".
  int integer(std::string_view text, std::string_view what, int fallback, log::CallSite where = log::CallSite::here()) {
    auto v = parseInt32(text);
    if (v) return *v;
    keep(where, log::operands(what, v.error()));
    return fallback;
  }

  // A setting of whole seconds or bytes in [lo, hi]; empty means the default. A value that does
  // not parse, or lies outside the range, gives the default and one line.
  int bounded(std::string_view text, std::string_view what, int def, int lo, int hi,
              log::CallSite where = log::CallSite::here()) {
    if (text.empty()) return def;
    auto v = parseInt32(text);
    if (!v) {
      keep(where, log::operands(fmt::format("failed to parse {}:", what), v.error()));
      return def;
    }
    if (*v < lo || *v > hi) {
      keep(where, log::operands(fmt::format("failed to parse {}:", what),
                                fmt::format("{} {} out of range {}..{}", what, *v, lo, hi)));
      return def;
    }
    return *v;
  }

  void keep(log::CallSite where, std::string text) { lines_.push_back({where, std::move(text)}); }

 private:
  std::vector<SettingLine>& lines_;
};

}  // namespace

Settings makeSettings(Config text) {
  Settings s;
  s.text = std::move(text);
  const Config& c = s.text;
  SettingsParser parse(s.lines);

  s.listenPort = parse.integer(c.AppPort, "failed to parse port:", kDefaultPort);
  {
    const std::string_view host = trimSpace(c.ListenAddress);
    s.listenAddr = joinHostPort(host.empty() ? std::string_view("0.0.0.0") : host, c.AppPort);
  }
  for (auto piece : splitComma(c.AllowUsers)) {
    auto id = trimSpace(piece);
    if (!id.empty()) s.userIds.emplace_back(id);
  }
  {
    const std::string level = toUpper(c.DebugLevel);
    s.logLevel = level == "DEBUG" ? log::Level::Debug
                 : level == "INFO" ? log::Level::Info
                 : level == "WARN" ? log::Level::Warn
                                   : log::Level::Error;
  }
  {
    const int interval = parse.integer(c.IntervalSecond, "failed to parse interval second:", kDefaultIntervalSecond);
    s.pushInterval = interval < 1 ? std::chrono::hours(1) : std::chrono::seconds(interval);
  }
  s.usageMetering = isTrue(c.EnableDataUsageMetering);
  {
    // The size goes straight into buffer allocations and WebSocket limits: refuse what cannot work.
    const int v = parse.integer(c.BufferSize, "failed to parse buffer size:", kDefaultBufferSize);
    s.bufferSize = v;
    if (v < 1 || v > kMaxBufferSize) {
      parse.keep(log::CallSite::here(), log::operands("failed to parse buffer size:",
                                                      fmt::format("buffer size {} out of range 1..{}", v, kMaxBufferSize)));
      s.bufferSize = kDefaultBufferSize;
    }
  }
  s.firstMessageMax = static_cast<std::size_t>(
      parse.bounded(c.FirstMessageMaxBytes, "first message max bytes", 64 * 1024, 1, kMaxBufferSize));
  s.headerTimeout = std::chrono::seconds(parse.bounded(c.HeaderTimeoutSecond, "header timeout second", 30, 0, kDaySeconds));
  s.peerTimeout = std::chrono::seconds(parse.bounded(c.PeerTimeoutSecond, "peer timeout second", 300, 0, kDaySeconds));
  s.idleTimeout =
      std::chrono::seconds(parse.bounded(c.IdleTimeoutSecond, "idle timeout second", 0, 0, 365 * kDaySeconds));
  s.enableMux = isTrue(c.EnableMux);
  s.udpSessions = isTrue(c.UdpSessions);
  s.udpIdleTimeout =
      std::chrono::seconds(parse.bounded(c.UdpIdleTimeoutSecond, "udp idle timeout second", 60, 1, kDaySeconds));
  s.muxMaxSubConnections = parse.bounded(c.MuxMaxSubConnections, "mux max sub connections", 128, 1, 4096);
  for (LinkAddress& a : subAddresses(c.SubAddresses)) {
    s.subHostWithPort.push_back(a.addrWithPort);
    a.tls = a.tls || a.addrWithPort.ends_with(":443");
    s.subLinkAddresses.push_back(std::move(a));
  }
  s.pingInterval = std::chrono::seconds(parse.bounded(c.PingIntervalSecond, "ping interval second", 0, 0, kDaySeconds));
  {
    // MetricsAddress on the public port is refused at the start; a port that does not parse is
    // left to the listen.
    const std::string_view addr = c.MetricsAddress;
    const auto colon = addr.rfind(':');
    auto mport = parseInt32(colon == std::string_view::npos ? std::string_view() : addr.substr(colon + 1));
    auto pport = parseInt32(c.AppPort);
    s.metricsOnAppPort = !addr.empty() && mport && pport && *mport != 0 && *mport == *pport;
  }
  s.listUsersAtStart = c.ListUsersAtStart.empty() || isTrue(c.ListUsersAtStart);
  s.metricsFullUserId = isTrue(c.MetricsFullUserId);
  s.logClientAddress = isTrue(c.LogClientAddress);
  // A list that does not parse trusts loopback only (-test and the start's WARN say so).
  if (auto trusted = TrustedProxies::parse(c.TrustedProxies)) s.trustedProxies = std::move(*trusted);
  s.logJson = toLower(trimSpace(c.LogFormat)) == "json";
  s.requestHeadsMax = static_cast<std::size_t>(
      parse.bounded(c.RequestHeadsMaxBytes, "request heads max bytes", 64 * 1024 * 1024, 64 * 1024, kInt32Max));
  s.endDroppedSessions = isTrue(c.EndDroppedSessions);
  s.maxSessionsPerUser = parse.bounded(c.MaxSessionsPerUser, "max sessions per user", 0, 0, kInt32Max);
  s.maxAddressesPerUser = parse.bounded(c.MaxAddressesPerUser, "max addresses per user", 0, 0, kInt32Max);
  s.enforceAvailable = isTrue(c.EnforceAvailable);
  s.rateLimitBytesPerSecond = std::int64_t{1024} * parse.bounded(c.RateLimitKBps, "rate limit KBps", 0, 0, kInt32Max);
  return s;
}

void logSettingLines(const Settings& s) {
  for (const SettingLine& l : s.lines) log::writeLine(l.where.file, static_cast<int>(l.where.line), l.text);
}

}  // namespace ferry
