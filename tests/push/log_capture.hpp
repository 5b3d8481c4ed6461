#pragma once
// Sends the line log (and, with it, the levelled log at DEBUG) into a temporary file for the
// life of the object.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "global/logger.hpp"

namespace ferry::test {

class LogCapture {
 public:
  LogCapture() : savedFd_(log::output()), savedLevel_(log::minLevel()) {
    char path[] = "/tmp/ferry-log-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    log::setOutput(fd_);
    log::setMinLevel(log::Level::Debug);
  }
  ~LogCapture() {
    log::setOutput(savedFd_);
    log::setMinLevel(savedLevel_);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  std::size_t count(std::string_view needle) const {
    const std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  int savedFd_;
  log::Level savedLevel_;
};

}  // namespace ferry::test
