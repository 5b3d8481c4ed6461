// ferry-soak: holds, churns and streams sessions through a ferry node on loopback and checks
// that it gives everything back (see driver.hpp); with --holder, one of its holder processes.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "driver.hpp"
#include "holder.hpp"

int main(int argc, char** argv) {
  using namespace ferry::soak;
  // Thousands of sockets on each side; the node inherits the limit from us.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // A holder that died must show up as a missing report, not end us with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  bool holder = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(soakUsage(), stdout);
      return 0;
    }
    if (a == "--holder") holder = true;
  }
  std::string error;
  if (holder) {
    HolderArgs a;
    if (!parseHolderArgs(argc, argv, a, error)) {
      std::fprintf(stderr, "ferry-soak holder: %s\n", error.c_str());
      return 2;
    }
    return runHolder(a);
  }
  SoakOptions o;
  if (!parseSoakArgs(argc, argv, o, error)) {
    std::fprintf(stderr, "ferry-soak: %s\n\n%s", error.c_str(), soakUsage());
    return 2;
  }
  std::error_code ec;
  o.self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || o.self.empty()) o.self = argv[0];
  return runSoak(o);
}
