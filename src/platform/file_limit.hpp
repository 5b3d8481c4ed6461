#pragma once
// The limit on open files: a relayed session holds two, so the soft limit a process inherits
// (1024 on a stock system) would cap a node near 500 sessions.
#include <sys/resource.h>

#include <cstdint>

namespace ferry {

struct FileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Raises the soft limit to the hard limit, as Go programs do by themselves; returns the limits
// in force afterwards.
inline FileLimit raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return {static_cast<std::uint64_t>(rl.rlim_cur), static_cast<std::uint64_t>(rl.rlim_max)};
}

}  // namespace ferry
