#pragma once
// CPU time, resident memory and open descriptors of a server process and all its descendants
// (socat forks one child per connection, so the tree is what costs).
#include <sys/types.h>

#include <cstdint>

namespace ferry::loadgen {

struct ProcSample {
  bool ok = false;          // the root process existed when sampled
  double cpuSeconds = 0;    // user+system of the tree, including reaped children
  std::int64_t rssKb = 0;   // VmRSS summed over the tree
  int fds = 0;              // open descriptors summed over the tree
  int processes = 0;        // root and live descendants
};

ProcSample sampleProcessTree(pid_t root);

// CPU seconds (user+system) this process has used so far.
double selfCpuSeconds();

}  // namespace ferry::loadgen
