#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace ferry::test {

Process::Process(std::vector<std::string> args, std::vector<std::string> env, std::string cwd) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
  if (!exited_) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  close(outFd_);
  close(errFd_);
}

void Process::signal(int sig) { kill(pid_, sig); }

bool Process::waitFor(const std::string& text, std::chrono::milliseconds within, bool fromErr) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    drain();
    if ((fromErr ? err_ : out_).find(text) != std::string::npos) return true;
    if (exited_) return false;
    pollOnce(10);
    reap();
  }
  return false;
}

int Process::wait(std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!exited_ && std::chrono::steady_clock::now() < until) {
    drain();
    reap();
    if (!exited_) pollOnce(10);
  }
  drain();
  return exited_ ? status_ : -1;
}

const std::string& Process::out() {
  drain();
  return out_;
}

const std::string& Process::err() {
  drain();
  return err_;
}

void Process::pollOnce(int ms) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  poll(fds, 2, ms);
}

void Process::drain() {
  char b[4096];
  for (;;) {
    ssize_t n = read(outFd_, b, sizeof b);
    if (n <= 0) break;
    out_.append(b, static_cast<size_t>(n));
  }
  for (;;) {
    ssize_t n = read(errFd_, b, sizeof b);
    if (n <= 0) break;
    err_.append(b, static_cast<size_t>(n));
  }
}

void Process::reap() {
  if (exited_) return;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
}

}  // namespace ferry::test
