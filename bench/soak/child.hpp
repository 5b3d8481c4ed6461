#pragma once
// A child process of the soak: the node (output to a log file) or a holder (lines over pipes).
// Every wait is bounded; a child still running when its object goes is killed and reaped.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace ferry::soak {

using Clock = std::chrono::steady_clock;

class Child {
 public:
  enum class Io {
    LogFile,  // stdout and stderr appended to a file, no stdin
    Pipes,    // stdin and stdout are pipes to us, stderr is ours
  };

  // Starts argv[0] (a path) with the environment of this process. Descriptors of ours other
  // than the three standard ones are not passed on.
  static Result<Child> spawn(const std::vector<std::string>& argv, Io io, const std::string& logFile = {});

  Child() = default;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig) const;

  // Pipes: one line to the child's stdin (a newline is added); false once the child is gone.
  bool writeLine(std::string_view line);
  // Pipes: the next line of the child's stdout without its newline; nullopt at the deadline or
  // at the end of its output.
  std::optional<std::string> readLine(Clock::time_point deadline);
  void closeStdin();

  // The exit status (128 + signal number for a signal), or nullopt if still running after `within`.
  std::optional<int> wait(Clock::duration within);

 private:
  void reap(bool block);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace ferry::soak
