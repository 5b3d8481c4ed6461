#include "support/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ferry::test {

TempFile::TempFile() {
  char path[] = "/tmp/ferry-capture-XXXXXX";
  fd_ = ::mkstemp(path);
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(path);
}

TempFile::~TempFile() { ::close(fd_); }

std::string TempFile::text() const {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  std::fflush(nullptr);
  saved_ = ::dup(fd_);
  ::dup2(file_.fd(), fd_);
}

std::string FdCapture::take() {
  restore();
  return file_.text();
}

void FdCapture::restore() {
  if (saved_ < 0) return;
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
}

LogCapture::LogCapture() : savedFd_(log::output()) { log::setOutput(file_.fd()); }

LogCapture::LogCapture(log::Level min) : savedFd_(log::output()), savedMin_(log::minLevel()) {
  log::setOutput(file_.fd());
  log::setMinLevel(min);
}

LogCapture::~LogCapture() {
  log::setOutput(savedFd_);
  if (savedMin_) log::setMinLevel(*savedMin_);
}

std::size_t LogCapture::count(std::string_view needle) const {
  const std::string t = text();
  std::size_t n = 0;
  for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
  return n;
}

std::string LogCapture::takeNew() {
  std::string all = text();
  std::string fresh = all.substr(std::min(seen_, all.size()));
  seen_ = all.size();
  return fresh;
}

bool LogCapture::waitFor(std::string_view s, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (contains(s)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return contains(s);
}

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/ferry-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::file(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

EnvGuard::EnvGuard(const std::string& key, std::optional<std::string> value) {
  if (value) {
    set(key, *value);
  } else {
    unset(key);
  }
}

void EnvGuard::restore() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  saved_.clear();
}

void EnvGuard::set(const std::string& key, const std::string& value) {
  save(key);
  ::setenv(key.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& key) {
  save(key);
  ::unsetenv(key.c_str());
}

void EnvGuard::save(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  saved_.emplace_back(key, v ? std::optional<std::string>(v) : std::nullopt);
}

TzGuard::TzGuard(const std::string& tz) {
  env_.set("TZ", tz);
  ::tzset();
}

TzGuard::~TzGuard() {
  env_.restore();
  ::tzset();
}

}  // namespace ferry::test
