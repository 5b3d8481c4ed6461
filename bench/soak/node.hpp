#pragma once
// The node under soak: the built ferry executable with a configuration of its own in a
// temporary directory, its log there too.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "proc_sample.hpp"

namespace ferry::soak {

struct NodeSetup {
  std::string ferry;  // the executable
  std::string dir;    // config.toml, ferry.log and ferry.out go here
  std::vector<std::string> users;
  std::string registerUrl;
  int intervalSecond = 1;
};

class Node {
 public:
  // Writes the configuration, starts the node and waits until it accepts connections.
  static Result<Node> start(const NodeSetup& setup, Clock::duration within);

  pid_t pid() const { return child_.pid(); }
  std::uint16_t port() const { return port_; }
  bool running() { return child_.running(); }
  loadgen::ProcSample sample() const { return loadgen::sampleProcessTree(child_.pid()); }
  // From the status page: the task count ("GOROUTINE: N") and the heap in use ("MEMORY.Alloc");
  // nullopt when the page cannot be read.
  struct Status {
    std::int64_t tasks = 0;
    std::int64_t heapKb = 0;
  };
  std::optional<Status> status() const;
  // SIGINT (the node's stop signal: a last report, then a graceful stop); the exit status.
  std::optional<int> stop(Clock::duration within);
  // The lines of the node's log at ERROR level, and the first few of them.
  std::int64_t errorLines(std::vector<std::string>& firstFew) const;
  std::string logPath() const { return dir_ + "/ferry.log"; }

 private:
  Child child_;
  std::uint16_t port_ = 0;
  std::string dir_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
Result<std::uint16_t> freePort();

}  // namespace ferry::soak
