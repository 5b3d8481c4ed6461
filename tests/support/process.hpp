#pragma once
// Runs an executable (the built ferry, or a peer such as v2ray) as a child process with its own
// environment and working directory, collecting standard output and standard error.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ferry::test {

class Process {
 public:
  Process(std::vector<std::string> args, std::vector<std::string> env, std::string cwd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void signal(int sig);
  pid_t pid() const { return pid_; }
  // Waits until `text` has appeared on standard output (or error, with fromErr).
  bool waitFor(const std::string& text, std::chrono::milliseconds within, bool fromErr = false);
  // Waits for the exit; returns the status (128 + signal for a signal), or -1 on time-out.
  int wait(std::chrono::milliseconds within);
  const std::string& out();
  const std::string& err();

 private:
  void pollOnce(int ms);
  void drain();
  void reap();

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace ferry::test
