// The TOML configuration loader, fed through a file (a memfd, opened by its /proc path as the
// node opens its config file), then the settings made from what loaded. The integer rule of the
// settings is also checked on its own against std::from_chars.
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "entries.hpp"
#include "global/config.hpp"

namespace ferry::fuzz {
namespace {

int configFd = -1;

void init() {
  quietLogs();
  configFd = ::memfd_create("ferry-fuzz-config", MFD_CLOEXEC);
  if (configFd < 0) fail(__FILE__, __LINE__, "memfd_create failed");
}

// Go's strconv.Atoi on 32-bit int: an optional sign, then decimal digits only.
std::optional<int> plainInt(std::string_view text) {
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] >= '0' && digits[1] <= '9') digits.remove_prefix(1);
  if (digits.empty() || !((digits[0] >= '0' && digits[0] <= '9') || digits[0] == '-')) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

void checkInt(std::string_view text) {
  const Result<int> got = parseInt32(text);
  const std::optional<int> want = plainInt(text);
  FUZZ_CHECK(got.ok() == want.has_value(), "parseInt32(\"{}\") ok: {}", text, got.ok());
  if (got) FUZZ_CHECK(*got == *want, "parseInt32(\"{}\") = {}, not {}", text, *got, *want);
}

// No white space at either end (ASCII, or a Unicode White_Space character in UTF-8), no comma.
bool trimmed(const std::string& s) {
  static const std::vector<std::string> spaces = [] {
    std::vector<std::string> v = {" ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680",
                                  "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    for (char32_t c = 0x2000; c <= 0x200a; ++c) {
      v.push_back({'\xe2', '\x80', static_cast<char>(0x80 | (c & 0x3f))});
    }
    return v;
  }();
  if (s.empty() || s.find(',') != std::string::npos) return false;
  for (const auto& sp : spaces) {
    if (s.starts_with(sp) || s.ends_with(sp)) return false;
  }
  return true;
}

void settings(const Config& c) {
  for (const auto& f : kConfigFields) checkInt(c.*(f.member));
  const Settings s = makeSettings(c);
  FUZZ_CHECK(s.bufferSize >= 1 && s.bufferSize <= 16 * 1024 * 1024, "buffer size {} from \"{}\"", s.bufferSize,
             c.BufferSize);
  FUZZ_CHECK(s.pushInterval.count() >= 1, "push interval {} s", s.pushInterval.count());
  const auto port = parseInt32(c.AppPort);
  if (port) FUZZ_CHECK(s.listenPort == *port, "listen port {} from \"{}\"", s.listenPort, c.AppPort);
  // With no ListenAddress the node listens on every IPv4 address; with one, on it, at AppPort.
  if (c.ListenAddress.find_first_not_of(" \t\r\n") == std::string::npos) {
    FUZZ_CHECK(s.listenAddr == "0.0.0.0:" + c.AppPort, "listen address {}", s.listenAddr);
  } else {
    FUZZ_CHECK(s.listenAddr.ends_with(":" + c.AppPort), "listen address {} from \"{}\"", s.listenAddr,
               c.ListenAddress);
  }
  FUZZ_CHECK(s.logLevel == log::Level::Debug || s.logLevel == log::Level::Info || s.logLevel == log::Level::Warn ||
                 s.logLevel == log::Level::Error,
             "log level {}", static_cast<int>(s.logLevel));
  for (const auto& id : s.userIds) FUZZ_CHECK(trimmed(id), "user ID \"{}\"", id);
  for (const auto& host : s.subHostWithPort) {
    FUZZ_CHECK(!host.empty() && host.find(':') != std::string::npos && host.find(',') == std::string::npos,
               "share host \"{}\"", host);
  }
  FUZZ_CHECK(s.subLinkAddresses.size() == s.subHostWithPort.size(), "{} link addresses for {} hosts",
             s.subLinkAddresses.size(), s.subHostWithPort.size());
  // Each line names a value that could not be used, once.
  for (const auto& l : s.lines) FUZZ_CHECK(l.text.starts_with("failed to parse "), "line \"{}\"", l.text);
}

void one(Input in) {
  checkInt(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));

  FUZZ_CHECK(::ftruncate(configFd, 0) == 0, "ftruncate");
  FUZZ_CHECK(::pwrite(configFd, in.data(), in.size(), 0) == static_cast<ssize_t>(in.size()), "pwrite");
  const std::string path = "/proc/self/fd/" + std::to_string(configFd);
  Result<Config> loaded = loadFromToml(path);
  if (!loaded) {
    const std::string& msg = loaded.error().message();
    FUZZ_CHECK(msg.starts_with("failed to load config file:" + path + " toml: "), "error text {}", msg);
    return;
  }
  settings(*loaded);
}

}  // namespace

const Target kConfig{"config", init, one};

}  // namespace ferry::fuzz
