#pragma once
// One measured run of the load generator: options in, one report out.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "json_line.hpp"
#include "platform/error.hpp"

namespace ferry::loadgen {

enum class Mode { Up, Down, Echo, Connect, Udp, Idle };

struct Options {
  Mode mode = Mode::Up;
  bool raw = false;        // plain TCP to a relay that forwards to the target port
  bool socks5 = false;     // plain TCP through a SOCKS5 proxy (CONNECT to the target; implies raw)
  bool earlyData = false;  // VLESS header in Sec-WebSocket-Protocol
  std::string serverHost = "127.0.0.1";
  std::uint16_t serverPort = 0;
  std::string path = "/ws";
  std::string uuid;
  std::string targetHost = "127.0.0.1";
  std::uint16_t targetPort = 0;  // 0: any (VLESS names it in the header); fixed with --raw
  int sessions = 0;              // 0: the mode's default
  double durationS = 5;
  double warmupS = 0.5;
  double timeoutS = 5;  // bound on each open, handshake and single exchange
  double drainTimeoutS = 10;
  double settleS = 1;  // idle: wait before sampling memory
  std::size_t chunk = 16 * 1024;
  std::size_t message = 64;
  int threads = 0;  // 0: the CPUs of this process's affinity mask
  int openParallel = 64;
  int udpTargets = 0;  // udp: distinct destination ports (0: one per parallel loop)
  std::int64_t maxOps = 50'000'000;
  std::int64_t maxFailures = 0;  // connect/udp: failed exchanges tolerated (reported either way)  // bound on round trips / sessions of a run
  pid_t serverPid = 0;
  std::string label;
};

const char* modeName(Mode m);
int defaultSessions(Mode m);

struct Report {
  bool ok = false;
  JsonLine json;      // the machine-readable line
  std::string human;         // the one-line summary
};

// Runs the whole measurement; it always ends by itself (every wait is bounded).
Report runLoad(const Options& opts);

// Parses the command line; an error explains the first bad argument.
Result<Options> parseArgs(int argc, char** argv);
const char* usageText();

}  // namespace ferry::loadgen
