#include "global/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/json_text.hpp"
#include "platform/quote.hpp"
#include "platform/utf8.hpp"

namespace ferry::log {
namespace {

std::atomic<bool> gDetailed{false};
std::atomic<int> gFd{STDERR_FILENO};
std::atomic<int> gMinLevel{static_cast<int>(Level::Info)};
std::atomic<bool> gJson{false};
std::mutex gWriteMu;

// write may accept only part of the text, so the loop continues from where it stopped. Callers
// hold gWriteMu, which keeps those pieces together. An interrupted call is retried; any other
// error drops the rest without a report.
void writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string_view shortFile(const char* file) {
  std::string_view f(file);
  auto slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

void appendPrefix(std::string& out, const char* file, int line) {
  timespec ts{};
  // Taken before the write lock, so lines from different threads can appear slightly out of time
  // order.
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  char buf[64];
  int n;
  if (gDetailed.load(std::memory_order_relaxed)) {
    // Nanoseconds are cut to microseconds, not rounded: 1234567 ns prints as 001234.
    n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", t.tm_year + 1900,
                      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000);
    out.append(buf, static_cast<size_t>(n));
    out.append(shortFile(file));
    out.push_back(':');
    out.append(std::to_string(line));
    out.append(": ");
  } else {
    n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    out.append(buf, static_cast<size_t>(n));
  }
}

// {"time":"2006-01-02T15:04:05.000000+07:00"[,"level":...],"source":"file.cpp:12","msg":...
// without the closing brace.
void appendJsonHead(std::string& out, const char* file, int line, const char* level, std::string_view msg) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &t);  // +hhmm
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld%.3s:%.2s", t.tm_year + 1900,
                              t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000, zone,
                              zone + 3);
  out += "{\"time\":\"";
  out.append(buf, static_cast<size_t>(n));
  out += '"';
  if (level) {
    out += ",\"level\":\"";
    out += level;
    out += '"';
  }
  out += ",\"source\":";
  std::string source(shortFile(file));
  source += ':';
  source += std::to_string(line);
  appendJsonString(out, source);
  out += ",\"msg\":";
  appendJsonString(out, msg);
}

void appendJsonAttr(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  appendJsonString(out, key);
  out.push_back(':');
  appendJsonString(out, value);
}

void writeOut(std::string& out) {
  if (out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(gWriteMu);
  writeAll(gFd.load(std::memory_order_relaxed), out);
}

bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and pass the test for
    // blanks; the cast prevents that.
    const auto c = static_cast<unsigned char>(v[i]);
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t n = utf8Length(v, i, &cp);
      if (n == 0) return true;
      // The loop itself adds one, so a 3-byte character at index 4 moves i to 6 here and to 7 for
      // the next round.
      i += n - 1;
    }
  }
  return false;
}

}  // namespace

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

void setDetailedPrefix(bool detailed) { gDetailed.store(detailed); }
void setOutput(int fd) {
  // Under the write lock: once this returns, no line is still on its way to the previous
  // output, so the caller may close it (a write racing the close could land in whatever file
  // reuses the descriptor number).
  std::lock_guard lock(gWriteMu);
  gFd.store(fd);
}
int output() { return gFd.load(); }
void setMinLevel(Level level) { gMinLevel.store(static_cast<int>(level)); }
void setJson(bool json) { gJson.store(json); }
bool json() { return gJson.load(std::memory_order_relaxed); }
Level minLevel() { return static_cast<Level>(gMinLevel.load()); }
bool enabled(Level level) {
  return static_cast<int>(level) >= gMinLevel.load(std::memory_order_relaxed);
}

void writeLine(const char* file, int line, std::string_view text) {
  std::string out;
  out.reserve(64 + text.size());
  if (json()) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    appendJsonHead(out, file, line, nullptr, text);
    out += "}\n";
  } else {
    appendPrefix(out, file, line);
    out.append(text);
  }
  writeOut(out);
}

void fatalLine(const char* file, int line, std::string_view text) {
  writeLine(file, line, text);
  // Skips exit handlers and static destructors, which other running threads could trip over. The
  // line is already out, since it does not pass through a stdio buffer.
  std::_Exit(1);
}

void printStdout(std::string_view text) {
  // Shares the log's lock because the log may also be writing to standard output.
  std::lock_guard lock(gWriteMu);
  writeAll(STDOUT_FILENO, text);
}

void appendAttr(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(' ');
  out.append(key);
  out.push_back('=');
  if (needsQuoting(value)) {
    appendQuoted(out, value);
  } else {
    out.append(value);
  }
}

Logger Logger::with(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  for (const auto& a : attrs) {
    appendAttr(l.attrs_, a.key, a.value);
    appendJsonAttr(l.jsonAttrs_, a.key, a.value);
  }
  return l;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs,
                 CallSite loc) const {
  if (!enabled(level)) return;
  if (json()) {
    std::string out;
    out.reserve(96 + msg.size() + jsonAttrs_.size());
    appendJsonHead(out, loc.file, static_cast<int>(loc.line), levelName(level), msg);
    out += jsonAttrs_;
    for (const auto& a : attrs) appendJsonAttr(out, a.key, a.value);
    out += "}\n";
    writeOut(out);
    return;
  }
  std::string text;
  text.reserve(16 + msg.size() + attrs_.size());
  text.append(levelName(level));
  text.push_back(' ');
  text.append(msg);
  text.append(attrs_);
  for (const auto& a : attrs) appendAttr(text, a.key, a.value);
  writeLine(loc.file, static_cast<int>(loc.line), text);
}

const Logger& defaultLogger() {
  static const Logger logger;
  return logger;
}

}  // namespace ferry::log
