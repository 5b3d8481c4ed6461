#pragma once
// ferry's two logs.
//
// The line log writes one line per call: a prefix (date and time, and after SetupLogger also
// microseconds and the short source file:line), then the operands joined by single blanks.
// The levelled log writes records (level, message, key=value attributes) through the line log.
// Every line is written whole with one write(2), so lines never interleave and reach their
// output at once.
#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.hpp"

namespace ferry::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
const char* levelName(Level level);

// Line log settings. Before configure(): standard error, prefix "YYYY/MM/DD hh:mm:ss ".
// After configure(detailed=true): prefix "YYYY/MM/DD hh:mm:ss.uuuuuu file.cpp:123: ".
void setDetailedPrefix(bool detailed);
// Once setOutput returns, nothing more goes to the previous descriptor: it may be closed.
void setOutput(int fd);
int output();
void setMinLevel(Level level);
// JSON lines: each line is one object, {"time","level" (records only),"source","msg"} and a
// record's attributes as members, instead of the prefix and key=value text.
void setJson(bool json);
bool json();
Level minLevel();
bool enabled(Level level);

// Writes one line (a newline is added unless the text already ends with one).
void writeLine(const char* file, int line, std::string_view text);
[[noreturn]] void fatalLine(const char* file, int line, std::string_view text);

// Writes text on standard output as it is, unbuffered (listings and diagnostics).
void printStdout(std::string_view text);

template <class T>
std::string operandText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return fmt::format("{}", v);
  }
}

// Operands joined by single blanks.
template <class... A>
std::string operands(const A&... a) {
  std::string out;
  ((out += operandText(a), out += ' '), ...);
  if (!out.empty()) out.pop_back();
  return out;
}

// One key=value attribute of a record; the value is kept as text.
struct Attr {
  std::string key;
  std::string value;
  template <class T>
  Attr(std::string k, const T& v) : key(std::move(k)), value(operandText(v)) {}
};

// Appends " key=value" with the value quoted when it is empty or holds blanks, quotes, "=" or
// control characters.
void appendAttr(std::string& out, std::string_view key, std::string_view value);

// Where a log call is written. __builtin_FILE() and __builtin_LINE() in a default argument take
// the caller's file and line, in GCC and clang alike (std::source_location needs
// __builtin_source_location, which clang 14 lacks, to work with libstdc++ 12).
struct CallSite {
  const char* file;
  unsigned line;
  static constexpr CallSite here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept {
    return CallSite{file, line};
  }
};

class Logger {
 public:
  Logger() = default;
  // A logger that adds these attributes, in order, to every record.
  Logger with(std::initializer_list<Attr> attrs) const;

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs,
           CallSite loc) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {},
             CallSite loc = CallSite::here()) const {
    log(Level::Debug, msg, attrs, loc);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {},
            CallSite loc = CallSite::here()) const {
    log(Level::Info, msg, attrs, loc);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {},
            CallSite loc = CallSite::here()) const {
    log(Level::Warn, msg, attrs, loc);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {},
             CallSite loc = CallSite::here()) const {
    log(Level::Error, msg, attrs, loc);
  }

 private:
  std::string attrs_;      // preformatted " k=v k=v"
  std::string jsonAttrs_;  // the same as ',"k":"v","k":"v"'
};

// The process-wide levelled logger.
const Logger& defaultLogger();

}  // namespace ferry::log

// Line log: operands joined by blanks.
#define FERRY_LOG(...) ::ferry::log::writeLine(__FILE__, __LINE__, ::ferry::log::operands(__VA_ARGS__))
// Line log: a fmt format string.
#define FERRY_LOGF(...) ::ferry::log::writeLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
// Fatal forms: write the line, then end the process with status 1.
#define FERRY_FATAL(...) ::ferry::log::fatalLine(__FILE__, __LINE__, ::ferry::log::operands(__VA_ARGS__))
#define FERRY_FATALF(...) ::ferry::log::fatalLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
