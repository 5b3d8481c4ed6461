// ferry-loadgen: the load generator behind bench/compare.
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdio>
#include <string_view>

#include "run.hpp"

int main(int argc, char** argv) {
  using namespace ferry::loadgen;
  // Help is looked for before parsing, so it works without --mode and next to bad arguments.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h" || a == "-help") {
      fmt::print("{}", usageText());
      return 0;
    }
  }
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    fmt::print(stderr, "ferry-loadgen: {}\n\n{}", opts.error(), usageText());
    return 2;
  }
  // Idle runs hold thousands of sockets on both ends.
  rlimit lim{};
  // A process may raise its soft limit up to the hard one without privileges. If that fails, the
  // run goes on with the old limit.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // A failed run still prints both lines; only the exit status differs.
  Report r = runLoad(*opts);
  fmt::print("{}\n", r.json.str());
  fmt::print(stderr, "{}\n", r.human);
  std::fflush(stdout);
  return r.ok ? 0 : 1;
}
