#pragma once
// What a test captures and the process state it changes for a while: output written to a file
// descriptor, the line log, scratch directories, environment variables and the time zone.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "global/logger.hpp"

namespace ferry::test {

// An unlinked temporary file: whatever is written to fd() can be read back whole.
class TempFile {
 public:
  TempFile();
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  std::string text() const;

 private:
  int fd_ = -1;
};

// Sends everything written to `fd` into a temporary file until take() (or destruction).
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture() { restore(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  std::string take();

 private:
  void restore();
  int fd_;
  TempFile file_;
  int saved_ = -1;
};

// Everything the line log (and so the levelled log) writes while it lives. Given a level, the
// log's minimum level is set to it for that time; otherwise it is left as it is.
class LogCapture {
 public:
  LogCapture();
  explicit LogCapture(log::Level min);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return file_.text(); }
  bool contains(std::string_view s) const { return text().find(s) != std::string::npos; }
  std::size_t count(std::string_view needle) const;
  // Text written since the previous call.
  std::string takeNew();
  // Waits until the log holds `s` (a connection's lines may follow what the test sees).
  bool waitFor(std::string_view s, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  TempFile file_;
  int savedFd_;
  std::optional<log::Level> savedMin_;
  std::size_t seen_ = 0;
};

// A fresh directory removed with its contents at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Writes `content` to `name` in the directory; gives the file's path.
  std::string file(const std::string& name, const std::string& content) const;
  std::string path(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& dir() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::string& path);

// Sets or clears environment variables and puts the old values back at the end.
class EnvGuard {
 public:
  EnvGuard() = default;
  // One variable set (or, with nullopt, removed) for the life of the object.
  EnvGuard(const std::string& key, std::optional<std::string> value);
  ~EnvGuard() { restore(); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void restore();
  void set(const std::string& key, const std::string& value);
  void unset(const std::string& key);

 private:
  void save(const std::string& key);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs the test in another time zone (a POSIX TZ text, so no zone files are needed).
class TzGuard {
 public:
  explicit TzGuard(const std::string& tz);
  ~TzGuard();

 private:
  EnvGuard env_;
};

}  // namespace ferry::test
