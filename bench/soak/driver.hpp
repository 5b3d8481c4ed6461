#pragma once
// The soak: starts a ferry node on loopback with a fake registration service, puts it through
// held, churned and streamed sessions, and checks that it gives back what the load took and
// counts each user's traffic right. One JSON line on stdout; progress and a summary on stderr.
#include <cstdint>
#include <string>

namespace ferry::soak {

struct SoakOptions {
  std::string ferry;  // the node's executable
  std::string self;   // this executable (the holders run it)
  std::int64_t held = 9000;
  int holders = 3;
  double holdS = 3;
  std::int64_t churn = 100000;
  int churnParallel = 128;
  int streams = 500;
  std::int64_t streamBytes = 4'000'000;
  std::size_t chunk = 16 * 1024;
  int users = 4;
  int rounds = 1;
  double tolerance = 0.10;
  bool rssCheck = true;
  double settleS = 20;  // how long the node may take to give back, after each round
  double maxS = 900;    // the whole run; past it everything started is killed
  int threads = 0;      // 0: the CPUs of this process's affinity mask
  std::string out;      // also write the JSON line here
  bool keep = false;    // keep the temporary directory (config, logs)
};

const char* soakUsage();
// Parses the command line; false with `error` set on a bad argument.
bool parseSoakArgs(int argc, char** argv, SoakOptions& o, std::string& error);
// Exit status: 0 every check passed, 1 a check failed, 3 the run did not finish in time.
int runSoak(const SoakOptions& o);

}  // namespace ferry::soak
