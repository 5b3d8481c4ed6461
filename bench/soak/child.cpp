/*
 * Starts a program with posix_spawn and looks after it until it has been reaped, exchanging lines
 * over pipes or leaving its output to a log. spawn moves the pid and our pipe ends into a Child;
 * reading keeps bytes beyond the current line for the next call. A single function calls waitpid
 * and records the result once, and the other methods go by that record, so a pid that the system
 * may have given to another process is not signalled.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace ferry::soak {

Result<Child> Child::spawn(const std::vector<std::string>& argv, Io io, const std::string& logFile) {
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  // -1 marks an end that was not opened, as when the second pipe2 fails after the first succeeded.
  auto closeAll = [&] {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (io == Io::Pipes && (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)) {
    closeAll();
    return Error(fmt::format("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (io == Io::Pipes) {
    // The pipe ends are close-on-exec but their dup2 copies are not, so the child keeps just
    // descriptors 0 and 1.
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // Asio opens its sockets without close-on-exec: keep our listeners and sessions to ourselves,
  // or the child's descriptor count would carry ours.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // We ignore SIGPIPE (a holder that died must not take us with it); the child starts with the
  // default, as it would from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  const int rc = posix_spawn(&c.pid_, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    // posix_spawn reports through its return value. With pid_ back at -1 the destructor of c has
    // nothing to kill.
    c.pid_ = -1;
    return Error(fmt::format("start {}: {}", argv[0], std::strerror(rc)));
  }
  // Our copies of the child's ends must go: with outPipe[1] still open here, readLine would not
  // see the end of the output.
  if (io == Io::Pipes) {
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    c.in_ = inPipe[1];
    c.out_ = outPipe[0];
  }
  return c;
}

// Swapping hands the old child to o, whose destructor kills and reaps it. For the move constructor
// the old state is the empty default.
Child& Child::operator=(Child&& o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(in_, o.in_);
  std::swap(out_, o.out_);
  std::swap(buffered_, o.buffered_);
  std::swap(exited_, o.exited_);
  std::swap(status_, o.status_);
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void Child::reap(bool block) {
  if (pid_ <= 0 || exited_) return;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exited_ = true;
    // SIGKILL, number 9, gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
}

bool Child::running() {
  reap(false);
  return pid_ > 0 && !exited_;
}

void Child::signal(int sig) const {
  // Both tests matter: kill with pid -1 would reach every process we may signal.
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

bool Child::writeLine(std::string_view line) {
  if (in_ < 0) return false;
  std::string text(line);
  text.push_back('\n');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> Child::readLine(Clock::time_point deadline) {
  if (out_ < 0) return std::nullopt;
  for (;;) {
    // Comes before the deadline test, so a line already buffered is returned even when the time is
    // up.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // Slices of at most a second keep the cast to int in range however far away the deadline is.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 is the end of output; a last piece without a newline stays in buffered_ and is not
    // returned.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::closeStdin() {
  if (in_ >= 0) ::close(in_);
  // -1 prevents a second close of the number and makes writeLine return false.
  in_ = -1;
}

std::optional<int> Child::wait(Clock::duration within) {
  const auto until = Clock::now() + within;
  for (;;) {
    // Comes before the clock test, so a wait of zero still notices an exit.
    reap(false);
    if (exited_) return status_;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ferry::soak
