#pragma once
// The node's configuration: text fields, loaded once at start-up from a TOML file or the
// environment, and the typed settings made from them once (makeSettings), which the node runs
// with. Nothing parses the text after that.
#include <cstdint>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "global/logger.hpp"
#include "platform/client_address.hpp"
#include "platform/error.hpp"

namespace ferry {

struct Config {
  std::string SubAddresses;
  std::string AppPort;
  std::string RegisterUrl;
  std::string RegisterToken;
  std::string AllowUsers;
  std::string LogFile;
  std::string DebugLevel;
  std::string IntervalSecond;
  std::string GitHash;
  std::string BuildTime;
  std::string RunAt;
  std::string EnableDataUsageMetering;
  std::string BufferSize;
  // Bounds for the open internet; empty means the default.
  std::string FirstMessageMaxBytes;
  std::string HeaderTimeoutSecond;
  std::string PeerTimeoutSecond;
  std::string IdleTimeoutSecond;
  // Multiplexed sessions and long-lived UDP sessions; off unless turned on.
  std::string EnableMux;
  std::string UdpSessions;
  std::string UdpIdleTimeoutSecond;
  std::string MuxMaxSubConnections;
  // Deployment: links that match the front, where to listen, keep-alive pings, monitoring.
  // Empty keeps the behaviour without them.
  std::string SubHost;
  std::string SubName;
  std::string SubFingerprint;
  std::string ListenAddress;
  std::string PingIntervalSecond;
  std::string MetricsAddress;
  // Operations: what the start-up listing, the metrics and the logs show, and the memory
  // connections may hold before their upgrade.
  std::string ListUsersAtStart;
  std::string MetricsToken;
  std::string MetricsFullUserId;
  std::string LogClientAddress;
  std::string TrustedProxies;
  std::string LogFormat;
  std::string RequestHeadsMaxBytes;
  // Metering: where unreported traffic survives a restart.
  std::string StateFile;
  // Paid services: what a user may hold, and what a dropped or spent user keeps. Off unless set.
  std::string EndDroppedSessions;
  std::string MaxSessionsPerUser;
  std::string MaxAddressesPerUser;
  std::string RateLimitKBps;
  std::string EnforceAvailable;
};

// A public address for share links, with whether its links use TLS: an address given with
// https:// always does; one without a scheme does when its port is 443 (added when absent).
struct LinkAddress {
  std::string addrWithPort;
  bool tls = false;
};

// A line of the line log that making the settings has to write (a value it could not use, and
// the fallback it took), kept until the logs are set up: their own settings come from the same
// text.
struct SettingLine {
  log::CallSite where;
  std::string text;
};

// The settings the node runs with, every one parsed from the loaded text by makeSettings, once.
// Each App holds its own copy, read-only.
struct Settings {
  // The text as loaded: what -test shows, and the texts used as they are (URLs, tokens, names,
  // paths, the build stamps).
  Config text;

  // AppPort as a number, for the start-up listing; 80 when it does not parse.
  int listenPort = 80;
  // Where the HTTP front listens: "host:AppPort", the host ListenAddress trimmed (0.0.0.0 when
  // empty, an IPv6 one in brackets), the port text as it is.
  std::string listenAddr;
  // BufferSize (1 B to 16 MiB; 8192 otherwise).
  int bufferSize = 8192;
  // The push period: IntervalSecond (3600 when it does not parse); below 1 s, one hour.
  std::chrono::seconds pushInterval{3600};
  // DebugLevel in any letter case; anything else is ERROR.
  log::Level logLevel = log::Level::Error;
  // Whether the logs are one JSON object a line (LogFormat = "json").
  bool logJson = false;
  // AllowUsers split at commas, each piece trimmed, empty ones dropped; order and repeats kept.
  std::vector<std::string> userIds;
  // SubAddresses as host:port texts for the report (":443" added when there is no colon), and as
  // link addresses.
  std::vector<std::string> subHostWithPort;
  std::vector<LinkAddress> subLinkAddresses;
  bool usageMetering = false;
  // The largest message a client may send before its header admitted it (1 B to 16 MiB).
  std::size_t firstMessageMax = 64 * 1024;
  // How long after the upgrade the header may take; zero: no limit.
  std::chrono::seconds headerTimeout{30};
  // How long a peer may leave data unacknowledged (or keep a zero window) before its session
  // ends; zero: no limit. Also paces the keep-alive probes of an idle connection.
  std::chrono::seconds peerTimeout{300};
  // How long a session may pass without a byte either way; zero: no limit.
  std::chrono::seconds idleTimeout{0};
  // Command 3 carries Mux.Cool (and XUDP) sub-connections; off: it is refused as before.
  bool enableMux = false;
  // Command 2 is a stream of length-prefixed packets both ways; off: one request, one reply.
  bool udpSessions = false;
  // How long a UDP session or UDP sub-connection may pass without a packet either way (1 s to 1 day).
  std::chrono::seconds udpIdleTimeout{60};
  // Sub-connections one multiplexed session may hold at once (1 to 4096).
  int muxMaxSubConnections = 128;
  // How long a session may be quiet before the node pings its client; zero: never.
  std::chrono::seconds pingInterval{0};
  // Whether the start lists every user's links (empty: true); false prints the count only.
  bool listUsersAtStart = true;
  // Whether metrics label users by their whole ID instead of its first characters.
  bool metricsFullUserId = false;
  // Whether session records carry the client's address.
  bool logClientAddress = false;
  // Whose forwarding headers name the client; a list that does not parse trusts loopback only.
  TrustedProxies trustedProxies;
  // Whether MetricsAddress names AppPort (not 0) as its port: the start refuses it.
  bool metricsOnAppPort = false;
  // What all connections not yet upgraded may hold for their requests together (64 KiB to 2 GiB).
  std::size_t requestHeadsMax = 64 * 1024 * 1024;
  // Whether a push that drops a user ends that user's running sessions.
  bool endDroppedSessions = false;
  // Whether the answer's amounts are budgets that refuse and end sessions once used up.
  bool enforceAvailable = false;
  // Sessions one user may have open at once, and client addresses they may come from; 0: no limit.
  int maxSessionsPerUser = 0;
  int maxAddressesPerUser = 0;
  // Each user's bytes per second each way over all their sessions; 0: no limit.
  std::int64_t rateLimitBytesPerSecond = 0;

  // One line for each value that did not parse or lay outside its range, in the order of the
  // fields; written by logSettingLines.
  std::vector<SettingLine> lines;
};

// The settings from the loaded text. Writes nothing: the lines wait in `lines`.
Settings makeSettings(Config text);

// Writes the lines makeSettings kept on the line log, each once.
void logSettingLines(const Settings& s);

// Host and port as one "host:port" text, with brackets around an IPv6 host.
std::string joinHostPort(std::string_view host, std::string_view port);

// One row of the field table: the loaders walk it in declaration order.
struct ConfigField {
  std::string_view name;
  std::string_view desc;
  std::string_view def;
  std::string Config::*member;
};
extern const std::array<ConfigField, 40> kConfigFields;
// StateFile's default, also for a configuration file that leaves the key out.
inline constexpr const char* kStateFileDefault = "ferry-state.json";

// Build settings.
std::string_view buildGitHash();
std::string_view buildTime();
std::string_view registerUrlDefault();
std::string_view sourceTreeUrl();

// Points both logs at their configured prefix, level and output; returns the output fd
// (the log file, or 1 for standard output). The caller closes it at exit.
int SetupLogger(const Settings& s);

// Opens LogFile again (after a rotation moved it away) and points both logs at the new file;
// the previous descriptor is closed. Returns the output fd; on failure, one line and the logs
// stay where they were. Without LogFile, nothing happens.
int ReopenLogFile(const Settings& s, int fd);

// The configuration text: the file, else the environment (with the two fallback lines), then
// GitHash, BuildTime and RunAt stamped from the build and the clock. The entry calls it once.
Config loadConfig(const std::string& tomlFilePath);

Result<Config> loadFromToml(const std::string& file);
Config loadEnv();
std::string osEnvWithDefault(const std::string& key, std::string_view desc, std::string_view def);
std::string snakeCase(std::string_view camel);
std::string snakeCaseUpper(std::string_view camel);

// The integer rule of the settings: optional sign, one or more digits, signed 32-bit range.
Result<int> parseInt32(std::string_view text);

}  // namespace ferry
