#pragma once
// The node's configuration: text fields, loaded once at start-up from a TOML file or
// the environment, then read-only. Typed settings come from the accessors, with fallbacks.
#include <cstdint>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "global/logger.hpp"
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

  int ListenPort() const;
  std::string ListenAddr() const;
  int GetBufferSize() const;
  int PushIntervalSecond() const;
  std::chrono::seconds PushInterval() const;
  log::Level LogLevel() const;
  std::vector<std::string> UserIDS() const;
  std::vector<std::string> SubHostWithPort() const;
  bool EnableUsageMetering() const;
  // The largest message a client may send before its header admitted it (1 B to 16 MiB).
  std::size_t FirstMessageMax() const;
  // How long after the upgrade the header may take; zero: no limit.
  std::chrono::seconds HeaderTimeout() const;
  // How long a peer may leave data unacknowledged (or keep a zero window) before its session
  // ends; zero: no limit. Also paces the keep-alive probes of an idle connection.
  std::chrono::seconds PeerTimeout() const;
  // How long a session may pass without a byte either way; zero: no limit.
  std::chrono::seconds IdleTimeout() const;
  // Command 3 carries Mux.Cool (and XUDP) sub-connections; off: it is refused as before.
  bool MuxEnabled() const;
  // Command 2 is a stream of length-prefixed packets both ways; off: one request, one reply.
  bool UdpSessionsEnabled() const;
  // How long a UDP session or UDP sub-connection may pass without a packet either way (1 s to 1 day).
  std::chrono::seconds UdpIdleTimeout() const;
  // Sub-connections one multiplexed session may hold at once (1 to 4096).
  int MuxMaxSubConnectionCount() const;

  // Public addresses for share links, with whether each link uses TLS: an address given with
  // https:// always does; one without a scheme does when its port is 443 (added when absent).
  struct LinkAddress {
    std::string addrWithPort;
    bool tls = false;
  };
  std::vector<LinkAddress> SubLinkAddresses() const;
  // The host the HTTP front binds: ListenAddress, 0.0.0.0 when empty.
  std::string ListenHost() const;
  // How long a session may be quiet before the node pings its client; zero: never.
  std::chrono::seconds PingInterval() const;
  // Whether the start lists every user's links (empty: true); false prints the count only.
  bool ListUsersAtStartEnabled() const;
  // Whether metrics label users by their whole ID instead of its first characters.
  bool MetricsWholeUserId() const;
  // Whether session records carry the client's address.
  bool LogClientAddressEnabled() const;
  // Whether the logs are one JSON object a line (LogFormat = "json").
  bool LogJson() const;
  // Whether a push that drops a user ends that user's running sessions.
  bool EndDroppedSessionsEnabled() const;
  // Whether the answer's amounts are budgets that refuse and end sessions once used up.
  bool EnforceAvailableEnabled() const;
  // Sessions one user may have open at once, and client addresses they may come from; 0: no limit.
  int MaxSessionsPerUserCount() const;
  int MaxAddressesPerUserCount() const;
  // Each user's bytes per second each way over all their sessions; 0: no limit.
  std::int64_t RateLimitBytesPerSecond() const;
  // What all connections not yet upgraded may hold for their requests together (64 KiB to 2 GiB).
  std::size_t RequestHeadsMax() const;
};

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

// The process-wide record: loaded by the first call, returned unchanged afterwards.
const Config& Cfg(const std::string& tomlFilePath);

// Points both logs at their configured prefix, level and output; returns the output fd
// (the log file, or 1 for standard output). The caller closes it at exit.
int SetupLogger(const Config& c);

// Opens LogFile again (after a rotation moved it away) and points both logs at the new file;
// the previous descriptor is closed. Returns the output fd; on failure, one line and the logs
// stay where they were. Without LogFile, nothing happens.
int ReopenLogFile(const Config& c, int fd);

// What the first Cfg call does, without keeping the result: the file, else the environment
// (with the two fallback lines), then GitHash, BuildTime and RunAt stamped from the build and clock.
Config loadConfig(const std::string& tomlFilePath);

Result<Config> loadFromToml(const std::string& file);
Config loadEnv();
std::string osEnvWithDefault(const std::string& key, std::string_view desc, std::string_view def);
std::string snakeCase(std::string_view camel);
std::string snakeCaseUpper(std::string_view camel);

// The integer rule of the accessors: optional sign, one or more digits, signed 32-bit range.
Result<int> parseInt32(std::string_view text);

}  // namespace ferry
